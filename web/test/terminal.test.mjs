// Terminal tabs are named by the shell's title, cleaned, and fall back to the number.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tabLabel, kTitleLength } from '../src/models/terminal.ts';

test('a terminal tab shows the shell\'s title, else its number', () => {
  const cases = [
    ['1', undefined, '1'],
    ['1', '', '1'],
    ['2', '   \u0007 ', '2'],
    ['1', 'user@host: ~/work', 'user@host: ~/work'],
    ['1', 'vim\u001b\tmain.c', 'vim main.c'],
  ];
  for (const [name, title, want] of cases) assert.equal(tabLabel(name, title), want, JSON.stringify(title));
  // A long title keeps its end (the current folder), within the limit.
  const long = tabLabel('1', `user@host: /home/user/projects/${'x'.repeat(40)}/src`);
  assert.equal(long.length, kTitleLength);
  assert.ok(long.startsWith('…') && long.endsWith('x/src'));
});
