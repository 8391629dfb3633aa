// The workbench's keyboard and layout: go-to-file and the command palette, the status bar (cursor, language,
// git branch), the tree moved with the arrow keys and following the active tab, the sidebar resized from its
// splitter and kept across a reload; screenshots of the main screens in the dark and the light theme.
const editorText = () => [...document.querySelectorAll('.editor-area .cm-line')].map((line) => line.textContent).join('\n');

export default async function (t) {
  const { host, assert, waitFor, click, type, screenshot, sleep } = t;
  const key = (name) => host.invoke('e2e_key', { text: name });
  const ctrl = (name, shift = false) => host.invoke('e2e_menu_key', { key: name, shift });
  const palette = async (query) => {
    await ctrl('p', true);
    await waitFor('the command palette', () => t.$('.palette[data-mode="commands"]:not([hidden])'));
    await type(query);
    await waitFor(`"${query}" in the palette`, () => t.$('.palette-item.chosen'));
    await type('\n');
    await waitFor('the palette to close', () => t.$('.palette').hidden);
  };
  const phase = await host.invoke('e2e_memo');
  if (phase && phase.phase === 'reloaded') return afterReload(t, phase);

  await waitFor('the workbench', () => t.$('.app .topbar'));
  const root = await waitFor('the approved folder', () => t.$('.folder')?.dataset.path);
  await click('.folder .folder-open');
  await waitFor('the tree', () => t.$(`.tree-row[data-path="${root}/file10.txt"]`));
  await waitFor('the git branch', () => t.$('.status-git:not([hidden])')?.textContent === 'feature-x');

  // Go to file: Ctrl+P, part of the name, Enter. The tree follows the tab.
  await ctrl('p');
  await waitFor('go to file', () => t.$('.palette[data-mode="files"]:not([hidden])'));
  await type('fil10');
  await waitFor('file10.txt first', () => t.$('.palette-item.chosen')?.dataset.id === `${root}/file10.txt`);
  await type('\n');
  await waitFor('file10.txt open', () => t.$(`.editor-area .tab.active[data-path="${root}/file10.txt"]`) && editorText() === 'ten\n');
  await waitFor('the tree following the tab', () => t.$(`.tree-row.selected[data-path="${root}/file10.txt"]`));
  await waitFor('the cursor in the status bar', () => t.$('.status-cursor').textContent === 'Ln 1, Col 1' && t.$('.status-language').textContent === 'Plain text');
  await type('x');
  await waitFor('the column moving', () => t.$('.status-cursor').textContent === 'Ln 1, Col 2');

  // The tree with the keyboard: up to src, open it, into it, open main.js.
  await palette('focus file tree');
  await waitFor('the tree focused', () => document.activeElement === t.$('.tree'));
  await key('Up');
  await key('Up');
  await waitFor('src selected', () => t.$(`.tree-row.selected[data-path="${root}/src"]`));
  await key('Right');
  await waitFor('src open', () => t.$(`.tree-row[data-path="${root}/src"]`)?.getAttribute('aria-expanded') === 'true' && t.$(`.tree-row[data-path="${root}/src/main.js"]`));
  await key('Right');
  await waitFor('main.js selected', () => t.$(`.tree-row.selected[data-path="${root}/src/main.js"]`));
  await key('Return');
  await waitFor('main.js open', () => t.$(`.editor-area .tab.active[data-path="${root}/src/main.js"]`) && t.$('.status-language').textContent === 'JavaScript');

  // The sidebar's splitter with the arrow keys: wider by three steps.
  const sidebar = t.$('.sidebar');
  const before = sidebar.getBoundingClientRect().width;
  await palette('resize sidebar');
  await waitFor('the splitter focused', () => document.activeElement === t.$('.splitter-sidebar'));
  for (let i = 0; i < 3; i += 1) await key('Right');
  await waitFor('a wider sidebar', () => Math.round(sidebar.getBoundingClientRect().width - before) === 48);

  // A terminal, so the screenshots show one.
  await click('.new-terminal');
  await waitFor('the terminal', () => t.$('.terminal-tabs .tab.active'));
  await sleep(300);
  await type('echo themed-$((2*21))\n');
  await waitFor('the echo', () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')].some((row) => row.textContent.startsWith('themed-42')), 15000);
  // Ctrl+R and Ctrl+N in the terminal go to the shell, not to the window's Reload and New Task: bash starts
  // its history search.
  const rows = () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')];
  window.__notReloaded = true;
  await ctrl('r');
  await waitFor("bash's history search after Ctrl+R", () => rows().some((row) => row.textContent.includes('(reverse-i-search)')), 15000);
  await ctrl('g'); // leaves the search
  await ctrl('n');
  await type('\necho keys-$((3*3))\n');

  await waitFor('the shell after Ctrl+R and Ctrl+N', () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')].some((row) => row.textContent.startsWith('keys-9')), 15000);
  assert(window.__notReloaded && document.querySelectorAll('.terminal-tabs .tab').length === 1, 'the keys reached the shell only');
  await click(`.editor-area .tab[data-path="${root}/src/main.js"] .tab-label`);

  for (const theme of ['dark', 'light']) {
    await palette(`theme ${theme}`);
    await waitFor(`the ${theme} theme`, () => document.documentElement.dataset.theme === theme);
    await sleep(200);
    await screenshot(`${theme}-workbench`);
    await ctrl('p', true);
    await waitFor('the command palette', () => t.$('.palette:not([hidden])'));
    await type('term');
    await sleep(100);
    await screenshot(`${theme}-palette`);
    await type('\x1b');
    await waitFor('the palette to close', () => t.$('.palette').hidden);
  }

  // Some hundreds of lines of scrollback (less than the host keeps) in a terminal of fewer rows than the emulator
  // has before it is fitted: after the reload the terminal shows them again and then follows the shell.
  t.$('.terminal-screen:not([hidden]) .xterm-helper-textarea').focus();
  await type('seq -f "scrollback line %g" 1 800\n');
  await waitFor('the long output', () => rows().some((row) => row.textContent.startsWith('scrollback line 800')), 15000);
  await host.invoke('e2e_memo', { value: { phase: 'reloaded', root, width: Math.round(sidebar.getBoundingClientRect().width) } });
  await host.invoke('e2e_answer_dialog', { text: 'Leave' }); // file10.txt has an unsaved "x"
  await host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' });
  return undefined;
}

async function afterReload(t, { root, width }) {
  const { waitFor, sleep, type } = t;
  // The sizes, the open folders and the tabs of the workspace come back.
  await waitFor('the workspace again', () => t.$(`.folder.active[data-path="${root}"]`));
  await waitFor('the sidebar width kept', () => Math.round(t.$('.sidebar').getBoundingClientRect().width) === width);
  await waitFor('src still open', () => t.$(`.tree-row[data-path="${root}/src/main.js"]`));
  await waitFor('the tabs again', () => t.$(`.editor-area .tab.active[data-path="${root}/src/main.js"]`) && t.$(`.editor-area .tab.dirty[data-path="${root}/file10.txt"]`));

  // The terminal is attached again with its scrollback, and what the shell prints next is on the screen.
  const rows = () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')];
  await waitFor('the scrollback again', () => window.__kestrinWorkbench.panels.terminal.api.active()?.term.buffer.active.length > 800, 15000);
  await sleep(300);
  t.$('.terminal-screen:not([hidden]) .xterm-helper-textarea').focus();
  await type('echo after-reload-$((5*5))\n');
  await waitFor('the output after the reload on the screen', () => rows().some((row) => row.textContent.startsWith('after-reload-25')), 15000)
    .catch((error) => {
      const buffer = window.__kestrinWorkbench.panels.terminal.api.active().term.buffer.active;
      throw new Error(`${error.message}; the terminal shows line ${buffer.viewportY} of ${buffer.baseY}`);
    });
  return 'go to file, palette, status bar, tree keys, splitter, themes, layout kept';
}
