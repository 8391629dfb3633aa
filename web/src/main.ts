// The Kestrin workbench: approved folders and their files, a code editor, terminals, local runs and the MCP
// file, all through the host bridge.
import '@xterm/xterm/css/xterm.css';
import './styles.css';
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
const statusWorkspace = h('span.status-workspace', {}, 'No workspace');
const statusbar = h('footer.statusbar', {}, statusWorkspace, h('div.spacer'),
  h('span.muted', {}, `${config.environment} · ${config.appVersion} · ${config.os}-${config.arch}`));
const app = h('div.app', {}, topbar, sidebar, editorArea, panel, statusbar, notices);

mountNotices(notices);

async function openWorkspace(root: string | null): Promise<void> {
  if (!root) {
    editor.flushMemory();
    state.workspace = null;
    rememberWorkspace(null);
    emit('workspace', null);
    statusWorkspace.textContent = 'No workspace';
    return;
  }
  try {
    const workspace = await invoke('local_workspace_open', { root });
    editor.flushMemory();
    state.workspace = workspace;
    rememberWorkspace(workspace);
    emit('workspace', workspace);
    statusWorkspace.textContent = workspace.root;
    await editor.restore(loadMemory(workspace.root));
  } catch (error) {
    notifyError(`Could not open ${root}`, error);
  }
}

const editor = mountEditor(editorArea, {
  tabsChanged: (root, memory) => updateMemory(root, memory),
  cursorChanged: () => {},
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
(window as unknown as Record<string, unknown>).__kestrinWorkbench = { editor, panels, showPanel, openWorkspace, account, tree, terminals, xterm: loadTerminalEmulator };
