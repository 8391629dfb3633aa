// A user's session in the workbench: add a folder through the folder picker, edit and save a file, meet a
// conflict when the file changes underneath, run a command in a terminal, stop a flood with Ctrl-C, see a file
// created on disk appear in the tree, reload and find the terminal's output again.
const terminalText = () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')]
  .map((row) => row.textContent).join('\n');
const editorText = () => {
  const content = document.querySelector('.editor-area .cm-content');
  return content ? [...content.querySelectorAll('.cm-line')].map((line) => line.textContent).join('\n') : '';
};

export default async function (t) {
  const { host, assert, waitFor, click, type, ctrl, screenshot, sleep } = t;
  const phase = await host.invoke('e2e_memo');
  if (phase && phase.phase === 'reloaded') return afterReload(t, phase.root);
  if (phase && phase.phase === 'switched') return afterSwitch(t, phase.root);

  await waitFor('the workbench', () => t.$('.app .topbar'));
  // The folder picker: the page asks the host, the host shows GTK's chooser, the user picks "work".
  await click('.folders .section-head button', 'the Add folder button');
  const root = await waitFor('the folder chooser', async () => host.invoke('e2e_answer_picker', { path: 'work' }));
  await waitFor('the folder in the list', () => t.$(`.folder.active[data-path="${root}"]`));
  await waitFor('the tree', () => t.$(`.tree-row[data-path="${root}/hello.txt"]`));
  const heavy = await waitFor('the heavy folder', () => t.$(`.tree-row.heavy[data-path="${root}/node_modules"]`));
  assert(heavy.getAttribute('aria-expanded') === 'false', 'heavy folders are shown folded');
  const names = [...document.querySelectorAll('.tree > .tree-row')].map((row) => row.querySelector('.name').textContent);
  const order = ['node_modules', 'src', 'file2.txt', 'file10.txt', 'hello.txt', 'picture.png'];
  assert(JSON.stringify(names.filter((name) => order.includes(name))) === JSON.stringify(order), `tree order: ${names}`);
  await screenshot('workbench-folder');

  // Edit and save: the text reaches the disk.
  await click(`.tree-row[data-path="${root}/hello.txt"]`);
  await waitFor('the file in the editor', () => editorText().includes('hello world'));
  await ctrl('End');
  await type('\nedited by hand');
  await waitFor('the typed text', () => editorText().includes('edited by hand'));
  assert(t.$('.editor-area .tab.active.dirty'), 'an edited file is marked');
  await ctrl('s');
  await waitFor('the saved file', async () => (await host.invoke('e2e_disk_read', { path: 'work/hello.txt' })) === 'hello world\nedited by hand');
  await waitFor('the clean tab', () => !t.$('.editor-area .tab.active.dirty'));

  // Another program changes the file while it has unsaved edits: saving shows the conflict.
  await type(' and more');
  await waitFor('the second edit', () => editorText().includes('and more'));
  await host.invoke('e2e_disk_write', { path: 'work/hello.txt', text: 'changed underneath\n' });
  await sleep(400);
  await ctrl('s');
  const banner = await waitFor('the conflict', () => { const b = t.$('.editor-area .banner'); return b && !b.hidden && b; });
  assert(banner.textContent.includes('changed on disk'), `conflict text: ${banner.textContent}`);
  assert((await host.invoke('e2e_disk_read', { path: 'work/hello.txt' })) === 'changed underneath\n', 'the conflict wrote nothing');
  await screenshot('editor-conflict');
  await click('.editor-area .conflict-overwrite');
  await waitFor('the overwrite', async () => (await host.invoke('e2e_disk_read', { path: 'work/hello.txt' })) === 'hello world\nedited by hand and more');
  await waitFor('the banner to go', () => t.$('.editor-area .banner').hidden);

  // A binary file is shown as such.
  await click(`.tree-row[data-path="${root}/picture.png"]`);
  await waitFor('the binary placeholder', () => { const p = t.$('.file-placeholder'); return p && !p.hidden && p.textContent.includes('Binary file'); });

  // Download: the bytes land in the Downloads folder of the user; a second download never replaces the first.
  const picture = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82];
  const savedAs = async (name) => {
    await click('.file-placeholder .download');
    await waitFor(`the notice of ${name}`, () => [...document.querySelectorAll('.notice')]
      .some((n) => n.textContent.includes(`Downloaded picture.png (16 B) to `) && n.textContent.includes(`/Downloads/${name}`)));
    const bytes = await host.invoke('e2e_disk_read', { path: `Downloads/${name}` });
    assert(JSON.stringify(bytes) === JSON.stringify(picture), `${name} holds ${JSON.stringify(bytes)}`);
  };
  await savedAs('picture.png');
  for (const notice of document.querySelectorAll('.notice')) notice.remove();
  // A download link to anything but the page's own blobs saves nothing and leaves the page where it is.
  const foreign = Object.assign(document.createElement('a'), { href: 'data:text/plain,not-saved', download: 'foreign.txt' });
  document.body.append(foreign);
  foreign.click();
  foreign.remove();
  await savedAs('picture (1).png');
  assert((await host.invoke('e2e_disk_read', { path: 'Downloads/foreign.txt' })) === null, 'a data: link saved nothing');
  assert(t.$('.app .topbar'), 'the page is still there');

  // Files dropped on a folder of the tree are uploaded into it.
  const transfer = new DataTransfer();
  transfer.items.add(new File([new Uint8Array([0, 1, 2, 255])], 'dropped.bin'));
  const target = t.$(`.tree-row[data-path="${root}/src"]`);
  for (const type of ['dragenter', 'dragover', 'drop']) {
    target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }
  await waitFor('the uploaded file', async () => JSON.stringify(await host.invoke('e2e_disk_read', { path: 'work/src/dropped.bin' })) === '[0,1,2,255]');

  // The MCP server file: edit, save to disk; a change on disk since loading shows the conflict.
  await click('.panel-tab[data-panel="mcp"]');
  await waitFor('the MCP file', () => t.$('.mcp-path')?.textContent.includes('mcp.json'));
  assert(t.$('.mcp-path').textContent.includes('not created yet'), 'no MCP file yet');
  await click('.mcp-bar button.primary', 'the MCP Save button');
  await waitFor('the MCP file on disk', async () => (await host.invoke('e2e_disk_read', { path: '.kestrin/mcp.json' })) === '{\n  "mcpServers": {}\n}\n');
  await host.invoke('e2e_disk_write', { path: '.kestrin/mcp.json', text: '{"mcpServers": {"x": {}}}\n' });
  await click('.mcp-bar button.primary', 'the MCP Save button');
  await waitFor('the MCP conflict', () => { const b = t.$('.panel-mcp .banner'); return b && !b.hidden; });
  await screenshot('mcp-conflict');
  await click('.panel-mcp .banner button', 'Load the new version');
  await waitFor('the new MCP text', () => t.$('.mcp-editor .cm-content').textContent.includes('"x"'));
  await click('.panel-tab[data-panel="terminal"]');

  // A terminal: type a command, see its output rendered by the emulator.
  await click('.new-terminal');
  await waitFor('the terminal tab', () => t.$('.terminal-tabs .tab.active'));
  await sleep(300);
  await type('echo e2e-$((6*7))\n');
  await waitFor('the echo output', () => /^e2e-42\s*$/m.test(terminalText()), 15000);
  await screenshot('terminal');

  // A flood stops at once on Ctrl-C, and the shell answers again.
  await type('yes flood\n');
  await waitFor('the flood', () => terminalText().includes('flood\nflood'));
  await ctrl('c');
  await type('echo after-$((1+2))\n');
  await waitFor('the shell after Ctrl-C', () => /^after-3\s*$/m.test(terminalText()), 15000);

  // A file created by another program shows up in the tree.
  await host.invoke('e2e_disk_write', { path: 'work/created-on-disk.txt', text: 'new\n' });
  await waitFor('the new file in the tree', () => t.$(`.tree-row[data-path="${root}/created-on-disk.txt"]`), 5000);

  await type('echo before-reload\n');
  await waitFor('the last output', () => /^before-reload\s*$/m.test(terminalText()));

  // An edit left unsaved: the reload asks first (answered "Leave"), and the text comes back as a draft.
  await click(`.tree-row[data-path="${root}/file2.txt"]`);
  await waitFor('file2.txt in the editor', () => t.$(`.editor-area .tab.active[data-path="${root}/file2.txt"]`) && editorText().startsWith('two'));
  await ctrl('End');
  await type('draft line');
  await waitFor('the draft typed', () => editorText().includes('draft line') && t.$('.editor-area .tab.active.dirty'));
  await host.invoke('e2e_memo', { value: { phase: 'reloaded', root } });
  await host.invoke('e2e_answer_dialog', { text: 'Leave' });
  await host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' });
  return undefined;
}

async function afterReload(t, root) {
  const { assert, waitFor, screenshot, click, type, sleep } = t;
  await waitFor('the workspace again', () => t.$(`.folder.active[data-path="${root}"]`));
  await waitFor('the terminal again', () => t.$('.terminal-tabs .tab.active'));
  // The host keeps the last 256 KiB of output, which the flood filled: what came after it is there again.
  await waitFor('the scrollback', () => /^after-3\s*$/m.test(terminalText()) && /^before-reload\s*$/m.test(terminalText()), 10000);
  assert(document.querySelectorAll('.terminal-tabs .tab').length === 1, 'one terminal after the reload');
  await screenshot('terminal-after-reload');
  assert((await t.host.invoke('e2e_dialogs_answered')).some((label) => label.includes('Leave')), 'the reload asked before dropping unsaved text');
  // The terminal lives on after the scrollback: what it prints now reaches the page too.
  await click('.terminal-tabs .tab.active', 'the terminal tab');
  await sleep(200);
  await type('echo after-reload-$((6*7))\n');
  await waitFor('output after the reload', () => /^after-reload-42\s*$/m.test(terminalText()), 15000);

  // The unsaved edit is back, still unsaved, in the tab that was active; the disk never saw it.
  await waitFor('the draft again', () => t.$(`.editor-area .tab.active.dirty[data-path="${root}/file2.txt"]`) && editorText() === 'two\ndraft line');
  assert(t.$(`.editor-area .tab[data-path="${root}/hello.txt"]`), 'the other open tab is back too');
  assert((await t.host.invoke('e2e_disk_read', { path: 'work/file2.txt' })) === 'two\n', 'the draft was not written');

  // Sign Out (signed out already) ends the terminal and the host's watch: the page says so and watches again.
  await t.host.invoke('e2e_menu_click', { submenu: 'Kestrin', item: 'Sign Out' });
  await waitFor('what sign-out ended', () => [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes('1 terminal ended by sign-out')));
  await waitFor('the ended terminal', () => t.$('.terminal-tabs .tab.ended'));
  await t.host.invoke('e2e_disk_write', { path: 'work/after-sign-out.txt', text: 'x\n' });
  await waitFor('a file made after the sign-out in the tree', () => t.$(`.tree-row[data-path="${root}/after-sign-out.txt"]`), 5000);

  // The ended terminal starts again from its tab; the shell's title names the tab.
  await click('.terminal-tabs .tab.ended .tab-restart', 'the restart button');
  await waitFor('the restarted terminal', () => t.$('.terminal-tabs .tab.active:not(.ended)') && document.querySelectorAll('.terminal-tabs .tab').length === 1);
  await sleep(300);
  await type("printf '\\033]0;%s\\007' build-shell\n");
  await waitFor('the title on the tab', () => t.$('.terminal-tabs .tab.active .tab-label')?.textContent === 'build-shell');

  // Switching the environment: with an unsaved file it asks first (answered OK); the host recreates the window.
  await t.host.invoke('e2e_memo', { value: { phase: 'switched', root } });
  await t.host.invoke('e2e_answer_dialog', { text: 'OK' });
  const select = t.$('.topbar select.environment');
  select.value = 'staging';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return undefined;
}

async function afterSwitch(t, root) {
  const { assert, waitFor } = t;
  await waitFor('the staging badge', () => t.$('.env-badge[data-env="staging"]'));
  await waitFor('what the switch ended', () => [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes('1 terminal ended by the environment switch')));
  assert(t.$('.topbar select.environment').value === 'staging', 'the environment list shows the new choice');
  // The folder stays approved; the switch ended the terminals of the previous environment.
  await waitFor('the workspace again', () => t.$(`.folder.active[data-path="${root}"]`));
  await waitFor('the terminal list', () => !t.$('.terminal-tabs .tab') && t.$('.terminal-empty:not([hidden])'));
  // Asked once (the confirmation), not again as the page went.
  const answered = await t.host.invoke('e2e_dialogs_answered');
  assert(answered.filter((label) => label.includes('OK')).length === 1 && answered.filter((label) => label.includes('Leave')).length === 1,
    `the dialogs answered: ${answered}`);
  await waitFor('the draft after the switch', () => t.$(`.editor-area .tab.dirty[data-path="${root}/file2.txt"]`));
  return 'folder, editor, conflict, download, upload, MCP file, terminal, Ctrl-C, watcher, reload, environment switch';
}
