// Every syntax colour of both themes reads at 4.5:1 or better on the editor's background and on its active
// line; the interface's text colours too on the surfaces they are drawn on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { themes, kTokens, contrast } from '../src/models/theme.ts';

test('the contrast ratio is computed as WCAG defines it', () => {
  assert.equal(contrast('#000000', '#ffffff'), 21);
  assert.equal(contrast('#777777', '#777777'), 1);
  assert.ok(Math.abs(contrast('#767676', '#ffffff') - 4.54) < 0.01);
  assert.throws(() => contrast('red', '#ffffff'));
});

test('syntax colours reach 4.5:1 on the editor background and the active line', () => {
  const problems = [];
  for (const theme of Object.values(themes)) {
    for (const token of kTokens) {
      for (const surface of ['background', 'activeLine']) {
        const ratio = contrast(theme.syntax[token], theme.editor[surface]);
        if (ratio < 4.5) problems.push(`${theme.name} ${token} on ${surface}: ${ratio.toFixed(2)}`);
      }
    }
    for (const [name, colour] of [['foreground', theme.editor.foreground], ['gutter', theme.editor.gutter]]) {
      const ratio = contrast(colour, theme.editor.background);
      if (ratio < 4.5) problems.push(`${theme.name} editor ${name}: ${ratio.toFixed(2)}`);
    }
  }
  assert.deepEqual(problems, []);
});

test('interface text reaches 4.5:1 on the surfaces it is drawn on', () => {
  const problems = [];
  for (const theme of Object.values(themes)) {
    const { ui } = theme;
    const pairs = [
      ['text', 'bg'], ['text', 'panel'], ['text', 'raised'], ['text', 'selectedRow'], ['muted', 'panel'], ['muted', 'bg'],
      ['danger', 'panel'], ['danger', 'raised'], ['warn', 'warnBg'], ['accentText', 'accent'], ['text', 'hover'],
    ];
    for (const [fore, back] of pairs) {
      const ratio = contrast(ui[fore], ui[back]);
      if (ratio < 4.5) problems.push(`${theme.name} ${fore} on ${back}: ${ratio.toFixed(2)}`);
    }
    const terminal = contrast(theme.terminal.foreground, theme.terminal.background);
    if (terminal < 4.5) problems.push(`${theme.name} terminal: ${terminal.toFixed(2)}`);
  }
  assert.deepEqual(problems, []);
});
