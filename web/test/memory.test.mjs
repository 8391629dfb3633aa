// What the workbench keeps of a workspace: drafts come back as drafts, or with the conflict banner when the file
// changed on disk meanwhile; damaged stored values do not reach the editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { restoreDraft, rememberTabs, parseMemory, tabAfterClose, clampSize } from '../src/models/memory.ts';

test('a kept draft opens as a draft, as a conflict, or not at all', () => {
  const draft = { text: 'edited', etag: 'e1' };
  const cases = [
    { name: 'no draft', draft: undefined, disk: { text: 'x', etag: 'e1' }, want: { kind: 'clean' } },
    { name: 'file unchanged since the edits began', draft, disk: { text: 'original', etag: 'e1' }, want: { kind: 'draft', text: 'edited' } },
    { name: 'file changed on disk meanwhile', draft, disk: { text: 'other', etag: 'e2' }, want: { kind: 'conflict', text: 'edited', diskEtag: 'e2' } },
    { name: 'file now holds the draft (saved elsewhere)', draft, disk: { text: 'edited', etag: 'e3' }, want: { kind: 'clean' } },
    { name: 'file deleted meanwhile', draft, disk: null, want: { kind: 'conflict', text: 'edited', diskEtag: '' } },
  ];
  for (const { name, draft: kept, disk, want } of cases) assert.deepEqual(restoreDraft(kept, disk), want, name);
});

test('only tabs with unsaved text leave a draft', () => {
  const tabs = [
    { path: '/w/a', text: 'a2', saved: 'a1', etag: 'ea', conflictEtag: null },
    { path: '/w/b', text: 'b', saved: 'b', etag: 'eb', conflictEtag: null },
    { path: '/w/c.png', text: null, saved: '', etag: '', conflictEtag: null },
  ];
  assert.deepEqual(rememberTabs(tabs, '/w/b'), { tabs: ['/w/a', '/w/b', '/w/c.png'], active: '/w/b', drafts: { '/w/a': { text: 'a2', etag: 'ea' } } });
});

test('a damaged memory is read as far as it is sound', () => {
  assert.deepEqual(parseMemory('nonsense'), { tabs: [], active: null, drafts: {}, expanded: [] });
  assert.deepEqual(parseMemory({ tabs: ['/w/a', 3], active: 7, drafts: { '/w/a': { text: 'x', etag: 'e' }, '/w/b': { text: 1 } }, expanded: null, layout: { sidebar: '9' } }),
    { tabs: ['/w/a'], active: null, drafts: { '/w/a': { text: 'x', etag: 'e' } }, expanded: [] });
  assert.deepEqual(parseMemory({ layout: { sidebar: 250, panel: 180 } }).layout, { sidebar: 250, panel: 180 });
});

test('closing the active tab shows its neighbour; sizes stay in bounds', () => {
  const tabs = ['/a', '/b', '/c'];
  assert.equal(tabAfterClose(tabs, '/b', '/b'), '/c');
  assert.equal(tabAfterClose(tabs, '/c', '/c'), '/b');
  assert.equal(tabAfterClose(tabs, '/a', '/c'), '/c');
  assert.equal(tabAfterClose(['/a'], '/a', '/a'), null);
  assert.equal(clampSize(50, 160, 600), 160);
  assert.equal(clampSize(900, 160, 600), 600);
  assert.equal(clampSize(NaN, 160, 600), 160);
  assert.equal(clampSize(400, 160, 100), 160); // a window too small for both bounds: the minimum
});
