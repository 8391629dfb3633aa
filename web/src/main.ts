// The Kestrin workbench: approved folders and their files, a code editor, terminals, local runs and the MCP
// file, all through the host bridge.
import '@xterm/xterm/css/xterm.css';
import './styles.css';
import { chooseTheme } from './theme.js';
import { h } from './dom.js';
import { config, invoke, listen } from './bridge.js';
import { state, emit, on, rememberWorkspace, rememberedWorkspace, loadMemory, updateMemory, rememberEnding, takeEnding } from './store.js';
import { mountNotices, notify, notifyError } from './notices.js';
import { mountAccount } from './account.js';
import { mountFolders } from './folders.js';
import { mountTree } from './tree.js';
import { mountEditor } from './editor.js';
import { mountTerminals } from './terminals.js';
import { mountRuntime } from './runtime.js';
import { mountMcp } from './mcp.js';
import { installErrorReporting } from './errors.js';
import { loadTerminalEmulator } from './lazy.js';
import { endedSummary } from './models/ended.js';
import { mountLayout } from './layout.js';
import { mountPalette, type PaletteItem } from './palette.js';
import { basename } from './models/paths.js';
import type { Entry } from './commands.js';

installErrorReporting();

const topbar = h('header.topbar', {}, h('span.brand', {}, 'Kestrin'), h('span.env-badge', { dataset: { env: config.environment } }, config.environment), h('div.spacer'));
const folderSection = h('section.folders');
const treeSection = h('section.explorer');
const sidebar = h('aside.sidebar', {}, folderSection, treeSection);
const editorArea = h('main.editor-area');
const panelTabs = h('div.panel-tabs', { role: 'tablist' });
const panelBody = h('div.panel-body');
const panel = h('section.panel', {}, panelTabs, panelBody);
const notices = h('div.notices', { 'aria-live': 'polite' });
const statusWorkspace = h('span.status-workspace.status-item', {}, 'No workspace');
const statusGit = h('span.status-git.status-item', { title: 'Git branch', hidden: true });
const statusCursor = h('span.status-cursor.status-item', { title: 'Line:column' });
const statusLanguage = h('span.status-language.status-item');
const statusbar = h('footer.statusbar', {}, statusWorkspace, statusGit, h('div.spacer'), statusCursor, statusLanguage,
  h('span.status-item', {}, `${config.environment} · ${config.appVersion} · ${config.os}-${config.arch}`));
const app = h('div.app', {}, topbar, sidebar, editorArea, panel, statusbar, notices);
const palette = mountPalette(app);
const layout = mountLayout(app, sidebar, panel, (sizes) => { if (state.workspace) updateMemory(state.workspace.root, { layout: sizes }); });

mountNotices(notices);

async function openWorkspace(root: string | null): Promise<void> {
  if (!root) {
    editor.flushMemory();
    state.workspace = null;
    rememberWorkspace(null);
    emit('workspace', null);
    statusWorkspace.textContent = 'No workspace';
    layout.restore(undefined);
    showBranch();
    return;
  }
  try {
    const workspace = await invoke('local_workspace_open', { root });
    editor.flushMemory();
    state.workspace = workspace;
    rememberWorkspace(workspace);
    emit('workspace', workspace);
    statusWorkspace.textContent = workspace.root;
    const memory = loadMemory(workspace.root);
    layout.restore(memory.layout);
    showBranch();
    await editor.restore(memory);
  } catch (error) {
    notifyError(`Could not open ${root}`, error);
  }
}

const editor = mountEditor(editorArea, {
  tabsChanged: (root, memory) => updateMemory(root, memory),
  cursorChanged: (info) => {
    statusCursor.textContent = info ? `Ln ${info.line}, Col ${info.column}` : '';
    statusLanguage.textContent = info ? info.language : '';
  },
});
const folders = mountFolders(folderSection, { openWorkspace });
const tree = mountTree(treeSection, {
  openFile: (path) => editor.open(path),
  expandedAtStart: (root) => loadMemory(root).expanded,
  expandedChanged: (root, expanded) => updateMemory(root, { expanded }),
});

type PanelApi = { shown?(): void } & object;
const panels: Record<string, { element: HTMLElement; tab: HTMLElement; api: PanelApi }> = {};
function addPanel<T extends object>(id: string, label: string, mount: (element: HTMLElement) => T): T {
  const element = h(`div.panel-page.panel-${id}`, { hidden: true });
  panelBody.append(element);
  const tab = h('button.panel-tab', { role: 'tab', dataset: { panel: id }, onclick: () => showPanel(id) }, label);
  panelTabs.append(tab);
  const api = mount(element);
  panels[id] = { element, tab, api: api as PanelApi };
  return api;
}
function showPanel(id: string): void {
  for (const [name, entry] of Object.entries(panels)) {
    entry.element.hidden = name !== id;
    entry.tab.classList.toggle('active', name === id);
    entry.tab.setAttribute('aria-selected', String(name === id));
  }
  panels[id].api.shown?.();
  emit('panel-shown', id);
}
const terminals = addPanel('terminal', 'Terminal', mountTerminals);
const runtime = addPanel('runtime', 'Local run', mountRuntime);
addPanel('mcp', 'MCP servers', mountMcp);
showPanel('terminal');

// An environment switch asked about unsaved files already: the page going away then asks nothing more.
let leavingConfirmed = false;
const account = mountAccount(topbar, {
  beforeSwitch: () => {
    const dirty = editor.dirtyCount();
    if (dirty && !confirm(`${dirty === 1 ? '1 file has' : `${dirty} files have`} unsaved changes. Switch the environment anyway? `
      + 'The changes are kept and come back when this folder opens again.')) return false;
    editor.flushMemory();
    rememberEnding(endedSummary(terminals.liveCount(), 'the environment switch'));
    leavingConfirmed = true;
    return true;
  },
  // The host refused the switch: this page stays, and asks again next time.
  switchFailed: () => {
    leavingConfirmed = false;
    rememberEnding(null);
  },
  // The host ended every terminal and stopped every watch: watch again, and say what ended.
  signedOut: () => {
    tree.rewatch();
    // The terminals' exit messages come just before the event; a moment later they have all arrived.
    window.setTimeout(() => {
      const said = endedSummary(terminals.takeEndedByHost(), 'sign-out');
      if (said) notify(said);
    }, 250);
  },
});

listen('kestrin://menu-command', (command) => {
  if (command === 'save') editor.save();
  else if (command === 'open-folder') folders.pickFolder();
  else if (command === 'new-task') {
    if (runtime.available) {
      showPanel('runtime');
      runtime.start();
    } else {
      showPanel('terminal');
      terminals.create();
    }
  }
});
listen('kestrin://open-thread', (threadId) => {
  notify(`Thread ${threadId} needs your attention`, 'info', runtime.available ? [['Show', () => showPanel('runtime')]] : []);
});

// The branch of the workspace's repository, from .git/HEAD (read again when the watcher reports git changes).
let branchTicket = 0;
async function showBranch(): Promise<void> {
  const ticket = ++branchTicket;
  const root = state.workspace ? state.workspace.root : null;
  let branch = '';
  if (root) {
    try {
      const head = await invoke('local_fs_read', { root, path: `${root}/.git/HEAD` });
      if ('text' in head) {
        const text = head.text.trim();
        branch = text.startsWith('ref: refs/heads/') ? text.slice('ref: refs/heads/'.length) : text.slice(0, 8);
      }
    } catch (error) {
      // No repository (or not one with a .git folder) is the usual case, not a failure worth a notice.
      if (!['not_found', 'not_a_directory'].includes(String((error as { code?: string })?.code))) console.warn('Could not read .git/HEAD', error);
    }
  }
  if (ticket !== branchTicket) return;
  statusGit.textContent = branch;
  statusGit.hidden = !branch;
}
on('git-changed', () => showBranch());

// Every action of the workbench, for the command palette (and the keys shown beside them).
let listing: Entry[] = [];
on('tree-listing', (entries) => { listing = entries; });

function actions(): PaletteItem[] {
  const workspace = !!state.workspace;
  const all: (PaletteItem & { when?: boolean })[] = [
    { id: 'go-to-file', label: 'Go to File…', keys: 'Ctrl+P', run: goToFile, when: workspace },
    { id: 'save', label: 'File: Save', keys: 'Ctrl+S', run: () => editor.save(), when: !!editor.activePath() },
    { id: 'close-tab', label: 'File: Close Tab', run: () => editor.close(), when: !!editor.activePath() },
    { id: 'next-tab', label: 'File: Next Tab', keys: 'Ctrl+PageDown', run: () => editor.cycle(1) },
    { id: 'previous-tab', label: 'File: Previous Tab', keys: 'Ctrl+PageUp', run: () => editor.cycle(-1) },
    { id: 'reload-file', label: 'File: Reload from Disk', run: () => editor.reloadActive(), when: !!editor.activePath() },
    { id: 'open-folder', label: 'Folders: Add Folder…', run: () => folders.pickFolder() },
    { id: 'new-file', label: 'Explorer: New File', run: () => tree.startCreate('file'), when: workspace },
    { id: 'new-folder', label: 'Explorer: New Folder', run: () => tree.startCreate('directory'), when: workspace },
    { id: 'refresh', label: 'Explorer: Refresh', run: () => tree.resync(), when: workspace },
    { id: 'focus-tree', label: 'Explorer: Focus the File Tree', run: () => tree.focus(), when: workspace },
    { id: 'reveal', label: 'Explorer: Show the Active File', run: () => { const path = editor.activePath(); if (path) tree.reveal(path); }, when: !!editor.activePath() },
    { id: 'focus-editor', label: 'Editor: Focus', run: () => editor.focus() },
    { id: 'new-terminal', label: 'Terminal: New Terminal', run: () => { showPanel('terminal'); terminals.create(); }, when: workspace },
    { id: 'restart-terminal', label: 'Terminal: Restart', run: () => { showPanel('terminal'); terminals.restart(); }, when: workspace },
    { id: 'close-terminal', label: 'Terminal: Close', run: () => terminals.close() },
    { id: 'copy', label: 'Terminal: Copy Selection', keys: 'Ctrl+Shift+C', run: () => terminals.copy() },
    { id: 'paste', label: 'Terminal: Paste', keys: 'Ctrl+Shift+V', run: () => terminals.paste() },
    { id: 'show-terminal', label: 'View: Terminal Panel', run: () => showPanel('terminal') },
    { id: 'show-runtime', label: 'View: Local Run Panel', run: () => showPanel('runtime') },
    { id: 'show-mcp', label: 'View: MCP Servers Panel', run: () => showPanel('mcp') },
    { id: 'resize-sidebar', label: 'View: Resize the Sidebar (arrow keys)', run: () => layout.focus('sidebar') },
    { id: 'resize-panel', label: 'View: Resize the Panel (arrow keys)', run: () => layout.focus('panel') },
    { id: 'reset-layout', label: 'View: Reset Sidebar and Panel Sizes', run: () => layout.reset() },
    { id: 'theme-dark', label: 'Theme: Dark', run: () => chooseTheme('dark') },
    { id: 'theme-light', label: 'Theme: Light', run: () => chooseTheme('light') },
    { id: 'theme-system', label: 'Theme: Follow the Desktop', run: () => chooseTheme('system') },
    { id: 'sign-in', label: 'Account: Sign In', run: () => account.signIn(), when: state.auth.status !== 'signed-in' },
    { id: 'sign-out', label: 'Account: Sign Out', run: () => account.signOut(), when: state.auth.status === 'signed-in' || state.auth.status === 'signing-in' },
  ];
  return all.filter((item) => item.when !== false);
}

function commandPalette(): void {
  palette.open('commands', actions(), 'Type a command');
}

function goToFile(): void {
  const root = state.workspace ? state.workspace.root : '';
  const files = listing.filter((entry) => entry.type === 'file').map((entry) => ({
    id: entry.path,
    label: basename(entry.path),
    detail: entry.path.slice(root.length + 1, entry.path.length - basename(entry.path).length - 1) || undefined,
    run: () => editor.open(entry.path),
  }));
  palette.open('files', files, files.length ? 'Go to a file by name' : 'Open a folder first');
}

// The workbench's own keys, for keys nothing inside the page took (the terminal and the editor take theirs first).
window.addEventListener('keydown', (event) => {
  if (event.defaultPrevented || !event.ctrlKey || event.altKey || event.metaKey) return;
  const key = event.key.toLowerCase();
  if (key === 'p' && event.shiftKey) commandPalette();
  else if (key === 'p') goToFile();
  else if (event.key === 'PageDown' && !event.shiftKey) editor.cycle(1);
  else if (event.key === 'PageUp' && !event.shiftKey) editor.cycle(-1);
  else return;
  event.preventDefault();
});

// Unsaved text is kept as a draft either way; the question keeps the user from losing track of it.
window.addEventListener('beforeunload', (event) => {
  editor.flushMemory();
  if (editor.dirtyCount() && !leavingConfirmed) {
    event.preventDefault();
    event.returnValue = '';
  }
});
window.addEventListener('pagehide', () => editor.flushMemory());

document.getElementById('root')?.replaceChildren(app);

// What the previous page ended on its way out (an environment switch).
const ended = takeEnding();
if (ended) notify(ended);
// The tree follows the active tab.
on('active-file', (path) => { if (path) tree.reveal(path); });

// Back to the folder this window had open before a reload, if it is still approved.
const remembered = rememberedWorkspace();
if (remembered) {
  invoke('local_folders_list').then((list) => {
    if (list.some((folder) => folder.path === remembered.root)) openWorkspace(remembered.root);
    else rememberWorkspace(null);
  }, (error) => notifyError('Could not list the approved folders', error));
}

// For diagnostics and the measurements of the test build.
(window as unknown as Record<string, unknown>).__kestrinWorkbench = { editor, panels, showPanel, openWorkspace, account, tree, terminals, palette, chooseTheme, xterm: loadTerminalEmulator };
