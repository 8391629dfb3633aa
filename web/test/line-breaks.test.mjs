// A file's line breaks survive the editor: what it holds unedited is the file's text, byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EditorState } from '@codemirror/state';
import { uniformLineSeparator } from '../src/models/line-breaks.ts';

test('the line separator of a text', () => {
  const cases = [
    ['', null],
    ['one line', null],
    ['a\nb\n', null],
    ['a\r\nb\r\n', '\r\n'],
    ['a\r\nb', '\r\n'],
    ['a\r\nb\nc', null], // mixed: split on every break
    ['a\rb\r\nc', null],
  ];
  for (const [text, want] of cases) assert.equal(uniformLineSeparator(text), want, JSON.stringify(text));
});

test('an editor given the separator gives back the text it was given', () => {
  for (const text of ['a\r\nb\r\n', 'x\r\n\r\ny', 'a\nb\n']) {
    const separator = uniformLineSeparator(text);
    const state = EditorState.create({ doc: text, extensions: separator ? [EditorState.lineSeparator.of(separator)] : [] });
    assert.equal(state.sliceDoc(), text);
    assert.equal(state.doc.lines, text.split(separator ?? '\n').length);
  }
});
