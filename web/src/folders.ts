// Approved folders: pick, list, change the approval mode, reveal, forget, and open one as the workspace.
import { h, clear } from './dom.js';
import { invoke } from './bridge.js';
import type { Folder } from './commands.js';
import { state, emit, on } from './store.js';
import { notifyError } from './notices.js';

export function mountFolders(container: HTMLElement, { openWorkspace }: { openWorkspace: (root: string | null) => Promise<void> }) {
  const list = h('ul.folder-list', { 'aria-label': 'Approved folders' });
  const add = h('button.small', { title: 'Approve a folder', onclick: () => pickFolder() }, '+ Add folder');
  container.append(h('div.section-head', {}, h('h2', {}, 'Folders'), add), list);

  async function refresh(): Promise<void> {
    try {
      state.folders = await invoke('local_folders_list');
    } catch (error) {
      notifyError('Could not list the approved folders', error);
      state.folders = [];
    }
    render();
    emit('folders', state.folders);
  }

  function render(): void {
    if (!state.folders.length) {
      clear(list, h('li.empty', {}, 'No folders yet. Add one to work in it.'));
      return;
    }
    clear(list, state.folders.map((folder) => {
      const active = state.workspace && state.workspace.root === folder.path;
      const mode: HTMLSelectElement = h('select.mode', {
        title: 'Approval mode',
        'aria-label': `Approval mode of ${folder.name}`,
        onchange: async () => {
          try {
            await invoke('local_folder_set_approval', { path: folder.path, mode: mode.value });
          } catch (error) {
            notifyError('Could not change the approval mode', error);
          }
          refresh();
        },
      }, ['manual', 'auto'].map((value) => h('option', { value, selected: folder.approvalMode === value }, value)));
      return h(`li.folder${active ? '.active' : ''}`, { dataset: { path: folder.path } },
        h('button.folder-open', { title: folder.path, onclick: () => openWorkspace(folder.path) },
          h('span.folder-name', {}, folder.name || folder.path), h('span.folder-path', {}, folder.path)),
        h('div.folder-actions', {},
          mode,
          h('button.icon', { title: 'Show in file manager', 'aria-label': 'Reveal', onclick: () => reveal(folder.path) }, '↗'),
          h('button.icon', { title: 'Forget this folder', 'aria-label': 'Forget', onclick: () => forget(folder) }, '✕')));
    }));
  }

  async function reveal(path: string): Promise<void> {
    try {
      await invoke('local_folder_reveal', { path });
    } catch (error) {
      notifyError('Could not show the folder', error);
    }
  }

  async function forget(folder: Folder): Promise<void> {
    if (!confirm(`Forget ${folder.path}? Files stay on disk.`)) return;
    try {
      await invoke('local_folder_forget', { path: folder.path });
    } catch (error) {
      notifyError('Could not forget the folder', error);
    }
    if (state.workspace && state.workspace.root === folder.path) openWorkspace(null);
    refresh();
  }

  /** Shows the system folder picker; an approved folder is opened as the workspace. */
  async function pickFolder(): Promise<void> {
    add.disabled = true;
    try {
      const folder = await invoke('local_folder_pick');
      await refresh();
      if (folder) await openWorkspace(folder.path);
    } catch (error) {
      notifyError('Could not add the folder', error);
    } finally {
      add.disabled = false;
    }
  }

  on('workspace', render);
  refresh();
  return { refresh, pickFolder };
}
