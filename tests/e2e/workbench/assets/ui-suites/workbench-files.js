// Files made, renamed and deleted in the tree as a user does it: the names are typed into the tree, the
// results are on disk, and the host's refusals are shown where the name was typed.
export default async function (t) {
  const { host, assert, waitFor, click, type, ctrl, screenshot } = t;
  const disk = (path) => host.invoke('e2e_disk_read', { path });
  const row = (path) => t.$(`.tree-row[data-path="${path}"]`);
  const editError = () => t.$('.tree-row.editing .tree-edit-error')?.textContent || '';
  const typeName = async (text) => {
    await waitFor('the name field', () => document.activeElement === t.$('.tree-row.editing .tree-name'));
    await type(text);
  };

  const [folder] = await host.invoke('local_folders_list');
  const root = folder.path;
  await click(`.folder[data-path="${root}"] .folder-open`, 'the approved folder');
  await waitFor('the tree', () => row(`${root}/hello.txt`));

  // A new file in the workspace folder opens in the editor.
  await click('.tree-tools .new-file', 'the New file button');
  await typeName('notes.md\n');
  await waitFor('the new file on disk', async () => (await disk('work/notes.md')) === '');
  await waitFor('the new file in the tree', () => row(`${root}/notes.md`));
  await waitFor('the new file in the editor', () => t.$(`.editor-area .tab.active[data-path="${root}/notes.md"]`));

  // A taken name is refused before anything reaches the disk; Escape leaves the tree as it was.
  await click('.tree-tools .new-file', 'the New file button');
  await typeName('hello.txt\n');
  await waitFor('the taken-name message', () => editError() === 'hello.txt already exists');
  assert((await disk('work/hello.txt')) === 'hello world', 'the existing file is untouched');
  await type('\u001b');
  await waitFor('the name field to go', () => !t.$('.tree-row.editing'));

  // A new folder inside the selected folder, then a file inside that one.
  await click(`.tree-row[data-path="${root}/src"]`);
  await waitFor('the folder open', () => row(`${root}/src/main.js`));
  await click('.tree-tools .new-folder', 'the New folder button');
  await typeName('lib\n');
  await waitFor('the new folder in the tree', () => t.$(`.tree-row.directory[data-path="${root}/src/lib"]`));
  await click(`.tree-row[data-path="${root}/src/lib"]`);
  await click('.tree-tools .new-file', 'the New file button');
  await typeName('util.js\n');
  await waitFor('the file in the new folder', async () => (await disk('work/src/lib/util.js')) === '');

  // Rename: the file moves on disk and its open editor follows the new name.
  await click(`.tree-row[data-path="${root}/notes.md"] .rename`, 'Rename notes.md');
  await typeName('todo\n'); // the name without its extension is selected, so typing replaces it
  await waitFor('the renamed file on disk', async () => (await disk('work/todo.md')) === '' && (await disk('work/notes.md')) === null);
  await waitFor('the renamed row', () => row(`${root}/todo.md`) && !row(`${root}/notes.md`));
  await waitFor('the editor tab renamed', () => t.$(`.editor-area .tab[data-path="${root}/todo.md"]`));

  // The host's refusal is shown at the name: a name longer than the file system allows.
  await click(`.tree-row[data-path="${root}/todo.md"] .rename`, 'Rename todo.md');
  await typeName(`${'x'.repeat(300)}\n`);
  await waitFor('the refusal', () => /too long/i.test(editError()));
  await screenshot('tree-rename-refused');
  assert((await disk('work/todo.md')) === '', 'the file is where it was');
  await type('\u001b');

  // Delete asks first; Cancel keeps the file, Delete removes it.
  await click(`.tree-row[data-path="${root}/file2.txt"] .delete`, 'Delete file2.txt');
  const confirmation = await waitFor('the confirmation', () => t.$('.tree-confirm'));
  assert(confirmation.textContent.includes('Delete file2.txt?'), `confirmation: ${confirmation.textContent}`);
  await screenshot('tree-delete-confirm');
  await click('.tree-confirm .cancel-delete', 'Cancel');
  assert((await disk('work/file2.txt')) === 'two\n', 'Cancel deletes nothing');
  await click(`.tree-row[data-path="${root}/file2.txt"] .delete`, 'Delete file2.txt');
  await click('.tree-confirm .confirm-delete', 'Delete');
  await waitFor('the file gone', async () => (await disk('work/file2.txt')) === null && !row(`${root}/file2.txt`));

  // A folder goes with everything in it.
  await click(`.tree-row[data-path="${root}/src/lib"] .delete`, 'Delete lib');
  await waitFor('the folder confirmation', () => t.$('.tree-confirm')?.textContent.includes('the folder lib and everything in it'));
  await click('.tree-confirm .confirm-delete', 'Delete');
  await waitFor('the folder gone', async () => (await disk('work/src/lib/util.js')) === null && !row(`${root}/src/lib`));
  assert((await disk('work/src/main.js')) === 'export const answer = 42;\n', 'the rest of src stays');

  // Deleting what another program removed already shows the host's error (in a folded folder, which the
  // watcher leaves alone, so the row is still there to click).
  await click(`.tree-row[data-path="${root}/node_modules"]`);
  await click(`.tree-row[data-path="${root}/node_modules/left-pad"]`);
  await waitFor('the folded file', () => row(`${root}/node_modules/left-pad/index.js`));
  await host.invoke('e2e_disk_remove', { path: 'work/node_modules/left-pad/index.js' });
  await click(`.tree-row[data-path="${root}/node_modules/left-pad/index.js"] .delete`, 'Delete index.js');
  await click('.tree-confirm .confirm-delete', 'Delete');
  await waitFor('the error notice', () => [...document.querySelectorAll('.notice.error')].some((n) => n.textContent.includes('Could not delete index.js')));
  await waitFor('the tree to catch up', () => !row(`${root}/node_modules/left-pad/index.js`));
  // A file with Windows line breaks keeps them: unedited it is not marked as changed, and saved after an edit
  // its lines still end in "\r\n".
  await host.invoke('e2e_disk_write', { path: 'work/windows.txt', text: 'one\r\ntwo\r\n' });
  await waitFor('windows.txt in the tree', () => row(`${root}/windows.txt`));
  await click(`.tree-row[data-path="${root}/windows.txt"]`);
  await waitFor('windows.txt in the editor', () => t.$(`.editor-area .tab.active[data-path="${root}/windows.txt"]`)
    && t.$('.editor-area .cm-content')?.textContent.includes('two'));
  assert(!t.$('.editor-area .tab.active.dirty'), 'an unedited file is not marked as changed');
  await ctrl('End');
  await type('three');
  await waitFor('the edit marked', () => t.$('.editor-area .tab.active.dirty'));
  await ctrl('s');
  await waitFor('the saved file', async () => (await disk('work/windows.txt')) === 'one\r\ntwo\r\nthree');

  // A download that cannot be saved (something else is in the way of the Downloads folder) says so.
  await host.invoke('e2e_disk_write', { path: 'Downloads', text: 'a file where the folder would be' });
  await click(`.tree-row[data-path="${root}/picture.png"]`);
  await click('.file-placeholder .download');
  await waitFor('the download error', () => [...document.querySelectorAll('.notice.error')]
    .some((n) => n.textContent.includes('Could not download picture.png: Cannot save into the Downloads folder')));
  assert((await disk('Downloads')) === 'a file where the folder would be', 'what was in the way stays');
  return 'new file, new folder, rename, delete, refusals, failed download';
}
