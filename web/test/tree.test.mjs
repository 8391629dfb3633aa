// The explorer's model: which listed folders a batch of watcher events sends back to the host, and the keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TreeModel, moveSelection } from '../src/models/tree.ts';

const file = (path) => ({ name: path.slice(path.lastIndexOf('/') + 1), path, type: 'file' });
const folder = (path) => ({ ...file(path), type: 'directory' });

// /w with src/ (listed, open), src/lib/ (listed), docs/ (not listed), a.txt.
function workspace() {
  const tree = new TreeModel('/w');
  tree.node('/w').entries = [folder('/w/docs'), folder('/w/src'), file('/w/a.txt')];
  tree.node('/w/src').entries = [folder('/w/src/lib'), file('/w/src/main.js')];
  tree.node('/w/src/lib').entries = [file('/w/src/lib/x.js')];
  return tree;
}

test('watcher events name the listed folders to list again', () => {
  const cases = [
    { name: 'a new file at the top', events: [{ kind: 'create', path: '/w/new.txt' }], relist: ['/w'], listed: ['/w', '/w/src', '/w/src/lib'] },
    { name: 'a change inside an unlisted folder', events: [{ kind: 'modify', path: '/w/docs/x.md' }], relist: [], listed: ['/w', '/w/src', '/w/src/lib'] },
    { name: 'several files of one folder, once', events: [{ kind: 'create', path: '/w/src/a' }, { kind: 'create', path: '/w/src/b' }], relist: ['/w/src'], listed: ['/w', '/w/src', '/w/src/lib'] },
    { name: 'a rename across folders lists both ends', events: [{ kind: 'rename', path: '/w/src/moved.js', from: '/w/a.txt' }], relist: ['/w', '/w/src'], listed: ['/w', '/w/src', '/w/src/lib'] },
    { name: 'a listed folder deleted is forgotten with its subfolders', events: [{ kind: 'delete', path: '/w/src' }], relist: ['/w'], listed: ['/w'] },
    { name: 'a listed folder renamed away is forgotten', events: [{ kind: 'rename', path: '/w/source', from: '/w/src' }], relist: ['/w'], listed: ['/w'] },
    { name: 'a change to a listed folder itself', events: [{ kind: 'modify', path: '/w/src/lib' }], relist: ['/w/src', '/w/src/lib'], listed: ['/w', '/w/src', '/w/src/lib'] },
    { name: 'the events of a deleted folder\'s files do not list it again', events: [{ kind: 'delete', path: '/w/src/lib/x.js' }, { kind: 'delete', path: '/w/src/lib' }], relist: ['/w/src'], listed: ['/w', '/w/src'] },
  ];
  for (const { name, events, relist, listed } of cases) {
    const tree = workspace();
    assert.deepEqual([...tree.foldersToRelist(events)].sort(), relist, name);
    assert.deepEqual([...tree.nodes.keys()].sort(), listed, name);
  }
});

test('the visible rows follow the open folders, and the arrow keys move through them', () => {
  const tree = workspace();
  tree.nodes.get('/w/src/lib').expanded = false;
  const rows = tree.visibleRows();
  assert.deepEqual(rows.map((row) => `${row.depth}:${row.entry.path}`),
    ['0:/w/docs', '0:/w/src', '1:/w/src/lib', '1:/w/src/main.js', '0:/w/a.txt']);
  const open = (path) => !!tree.nodes.get(path)?.expanded;
  const index = (path) => rows.findIndex((row) => row.entry.path === path);
  const cases = [
    ['/w/docs', 'ArrowDown', '/w/src'],
    ['/w/a.txt', 'ArrowDown', '/w/a.txt'],
    ['/w/docs', 'ArrowUp', '/w/docs'],
    [null, 'ArrowUp', '/w/docs'],
    [null, 'ArrowDown', '/w/docs'],
    ['/w/src/main.js', 'ArrowLeft', '/w/src'],
    ['/w/src/lib', 'ArrowLeft', '/w/src'], // a closed folder goes to its parent
    ['/w/src', 'ArrowLeft', '/w/src'], // an open folder stays (the view closes it)
    ['/w/docs', 'End', '/w/a.txt'],
    ['/w/a.txt', 'Home', '/w/docs'],
  ];
  for (const [from, key, to] of cases) {
    const next = moveSelection(rows, from ? index(from) : -1, key, open);
    assert.equal(rows[next].entry.path, to, `${key} from ${from}`);
  }
  assert.equal(moveSelection([], -1, 'ArrowDown', open), -1);
});

test('revealing a file names the folders to open, outermost first', () => {
  const tree = workspace();
  assert.deepEqual(tree.ancestors('/w/src/lib/x.js'), ['/w/src', '/w/src/lib']);
  assert.deepEqual(tree.ancestors('/w/a.txt'), []);
  assert.deepEqual(tree.ancestors('/other/a.txt'), []);
  assert.deepEqual(tree.ancestors('/wx/a.txt'), []);
  tree.nodes.get('/w/src/lib').expanded = false;
  assert.deepEqual(tree.expandedFolders().sort(), ['/w/src']);
});
