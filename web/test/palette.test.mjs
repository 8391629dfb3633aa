// The palette's matching: characters in order, case ignored, and the better match first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { match, rank } from '../src/models/palette.ts';

test('a query matches its characters in order', () => {
  const cases = [
    ['sv', 'Save', true],
    ['SAVE', 'save file', true],
    ['evas', 'Save', false],
    ['', 'anything', true],
    ['new term', 'New terminal', true],
    ['mainjs', 'src/main.js', true],
    ['xyz', 'src/main.js', false],
  ];
  for (const [query, text, matches] of cases) assert.equal(match(query, text) !== null, matches, `${query} in ${text}`);
});

test('better matches rank first', () => {
  const cases = [
    // word starts beat letters inside words
    { query: 'nt', items: ['Print', 'New terminal'], first: 'New terminal' },
    // the file name beats a folder of the same letters
    { query: 'main', items: ['main/readme.md', 'src/main.js'], first: 'src/main.js' },
    // a consecutive run beats scattered letters
    { query: 'tree', items: ['toggle the reel', 'src/tree.ts'], first: 'src/tree.ts' },
    // equal matches: the shorter name
    { query: 'save', items: ['Save all files', 'Save'], first: 'Save' },
    // camel-case humps count as word starts
    { query: 'cE', items: ['codec', 'codeEditor.ts'], first: 'codeEditor.ts' },
  ];
  for (const { query, items, first } of cases) assert.equal(rank(query, items, (item) => item)[0].item, first, query);
  assert.equal(rank('a', ['a', 'b', 'ab', 'ba'], (item) => item, 2).length, 2);
});
