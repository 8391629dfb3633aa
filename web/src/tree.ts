// The workspace explorer: a folder tree loaded one folder and one page at a time, kept current by the
// host's watcher. Heavy folders (dependencies, build output) are shown folded until asked for. The state lives
// in models/tree.ts; this is its view and its calls to the host.
import { h, clear, dirname, formatBytes } from './dom.js';
import { invoke, channel, upload, errorText, errorCode, logFailure } from './bridge.js';
import type { ChannelHandle, Entry } from './commands.js';
import { emit, on } from './store.js';
import { notify, notifyError } from './notices.js';
import { TreeModel, moveSelection, type WatchEvent } from './models/tree.js';

interface Editing {
  kind: 'file' | 'directory' | 'rename';
  folder: string;
  entry?: Entry;
  input: HTMLInputElement;
  error: string;
  busy?: boolean;
}

export interface TreeOptions {
  openFile(path: string): void;
  /** The folders to open again when a workspace opens (kept from the last visit). */
  expandedAtStart(root: string): string[];
  /** Told whenever the set of open folders changes. */
  expandedChanged(root: string, folders: string[]): void;
}

export function mountTree(container: HTMLElement, options: TreeOptions) {
  const { openFile } = options;
  const title = h('h2.workspace-title', {}, 'No workspace');
  const refreshButton = h('button.icon', { title: 'Refresh', 'aria-label': 'Refresh', onclick: () => resync() }, '⟳');
  const newFileButton = h('button.icon.new-file', { title: 'New file', 'aria-label': 'New file', onclick: () => startCreate('file') }, '+');
  const newFolderButton = h('button.icon.new-folder', { title: 'New folder', 'aria-label': 'New folder', onclick: () => startCreate('directory') }, '⊞');
  const rows = h('div.tree', { role: 'tree', tabindex: 0, 'aria-label': 'Files' });
  const hint = h('p.muted.tree-hint', {}, 'Open a folder to browse its files.');
  container.append(h('div.section-head', {}, title, h('div.tree-tools', {}, newFileButton, newFolderButton, refreshButton)), hint, rows);

  let model: TreeModel | null = null;
  let watch: { id: string; events: ChannelHandle } | null = null;
  let selected: string | null = null;
  let pending: WatchEvent[] = [];
  let flushTimer = 0;
  // The name being typed for a new entry or a rename, and the entry waiting for the delete confirmation.
  let editing: Editing | null = null;
  let confirming: Entry | null = null;

  async function load(path: string, pages = 1): Promise<void> {
    const tree = model;
    if (!tree) return;
    const node = tree.node(path);
    node.loading = true;
    let entries: Entry[] = [];
    let cursor: string | undefined;
    let truncated = false;
    let fetched = 0;
    try {
      do {
        const page = await invoke('local_fs_tree', { root: tree.root, path, depth: 1, ...(cursor ? { cursor } : {}) });
        entries = entries.concat(page.entries);
        cursor = page.cursor;
        truncated = !!page.truncated;
        fetched += 1;
      } while (cursor && fetched < pages);
      Object.assign(node, { entries, cursor, truncated, pages: fetched, error: null });
    } catch (error) {
      if (errorCode(error) === 'not_found' && path !== tree.root) tree.forget(path);
      else node.error = error;
    }
    node.loading = false;
    if (tree !== model) return;
    render();
    emit('tree-listing', tree.listedEntries());
  }

  async function more(path: string): Promise<void> {
    const tree = model;
    const node = tree?.nodes.get(path);
    if (!tree || !node || !node.cursor) return;
    let page;
    try {
      page = await invoke('local_fs_tree', { root: tree.root, path, depth: 1, cursor: node.cursor });
    } catch (error) {
      notifyError('Could not list more files', error);
      return;
    }
    node.entries = node.entries.concat(page.entries);
    node.cursor = page.cursor;
    node.pages += 1;
    render();
    emit('tree-listing', tree.listedEntries());
  }

  function expandedChanged(): void {
    if (model) options.expandedChanged(model.root, model.expandedFolders());
  }

  function toggle(entry: Entry, open?: boolean): void {
    if (!model) return;
    const node = model.nodes.get(entry.path);
    if (node) {
      node.expanded = open ?? !node.expanded;
      render();
    } else if (open !== false) {
      load(entry.path);
    }
    expandedChanged();
  }

  const indent = (depth: number) => `padding-left:${depth * 14 + 8}px`;

  function render(): void {
    if (!model) {
      hint.hidden = false;
      clear(rows);
      return;
    }
    const tree = model;
    hint.hidden = true;
    const out: HTMLElement[] = [];
    const walk = (path: string, depth: number) => {
      const node = tree.nodes.get(path);
      if (!node || !node.expanded) return;
      if (node.error) out.push(h('div.tree-row.error-text', { style: indent(depth) }, `Cannot list: ${errorText(node.error)}`));
      if (editing && editing.kind !== 'rename' && editing.folder === path) out.push(editRow(editing, depth));
      for (const entry of node.entries) {
        const isDir = entry.type === 'directory';
        if (editing && editing.kind === 'rename' && editing.entry?.path === entry.path) {
          out.push(editRow(editing, depth));
          continue;
        }
        const open = isDir && !!tree.nodes.get(entry.path)?.expanded;
        const row = h(`div.tree-row.${entry.type}${entry.heavy ? '.heavy' : ''}${selected === entry.path ? '.selected' : ''}`, {
          role: 'treeitem',
          id: rowId(entry.path),
          'aria-selected': String(selected === entry.path),
          'aria-expanded': isDir ? String(open) : undefined,
          title: entry.type === 'file' ? `${entry.path}\n${formatBytes(entry.size)}` : entry.path,
          dataset: { path: entry.path, type: entry.type },
          style: indent(depth),
          onclick: () => {
            selected = entry.path;
            if (isDir) toggle(entry);
            else openFile(entry.path);
            render();
          },
        },
        h('span.twisty', {}, isDir ? (open ? '▾' : '▸') : ''),
        h('span.name', {}, entry.name),
        entry.heavy ? h('span.badge', { title: 'Not watched; opened on request' }, 'folded') : null,
        entry.type === 'symlink' ? h('span.badge', { title: entry.target || '' }, '→') : null,
        h('span.row-actions', {},
          h('button.icon.rename', { title: 'Rename', 'aria-label': `Rename ${entry.name}`, tabindex: -1, onclick: (event: Event) => { event.stopPropagation(); startRename(entry); } }, '✎'),
          h('button.icon.delete', { title: 'Delete', 'aria-label': `Delete ${entry.name}`, tabindex: -1, onclick: (event: Event) => { event.stopPropagation(); askDelete(entry); } }, '✕')));
        out.push(row);
        if (confirming && confirming.path === entry.path) out.push(confirmRow(entry, depth));
        if (open) walk(entry.path, depth + 1);
      }
      if (node.cursor) {
        out.push(h('button.tree-more', { style: `margin-left:${depth * 14 + 22}px`, onclick: () => more(path) }, 'Show more…'));
      }
      if (node.truncated && path === tree.root) out.push(h('div.tree-row.muted', {}, 'Listing stopped at 20,000 entries'));
    };
    // Re-rendering moves the name field; it keeps its focus and what the user had selected in it (a watcher
    // update can arrive between the field's selection and the user's typing).
    const typing = editing && document.activeElement === editing.input ? editing : null;
    const selection = typing ? [typing.input.selectionStart ?? 0, typing.input.selectionEnd ?? 0] as const : null;
    walk(tree.root, 0);
    clear(rows, out);
    if (selected && tree.find(selected)) rows.setAttribute('aria-activedescendant', rowId(selected));
    else rows.removeAttribute('aria-activedescendant');
    if (typing && selection) {
      typing.input.focus();
      typing.input.setSelectionRange(selection[0], selection[1]);
    }
  }

  function rowId(path: string): string {
    return `tree-row-${encodeURIComponent(path).replace(/%/g, '_')}`;
  }

  // Arrow keys move the selection, Right/Left open and close folders, Enter opens a file, F2 renames, Delete asks.
  rows.addEventListener('keydown', (event: KeyboardEvent) => {
    if (!model || event.target !== rows || event.ctrlKey || event.altKey || event.metaKey) return;
    const tree = model;
    const visible = tree.visibleRows();
    const current = visible.findIndex((row) => row.entry.path === selected);
    const entry = current >= 0 ? visible[current].entry : null;
    const isOpen = (path: string) => !!tree.nodes.get(path)?.expanded;
    let handled = true;
    if (event.key === 'ArrowRight' && entry && entry.type === 'directory') {
      if (!isOpen(entry.path)) toggle(entry, true);
      else if (visible[current + 1] && visible[current + 1].depth > visible[current].depth) selected = visible[current + 1].entry.path;
    } else if (event.key === 'ArrowLeft' && entry && entry.type === 'directory' && isOpen(entry.path)) {
      toggle(entry, false);
    } else if (event.key === 'Enter' && entry) {
      if (entry.type === 'directory') toggle(entry);
      else openFile(entry.path);
    } else if (event.key === 'F2' && entry) {
      startRename(entry);
      return event.preventDefault();
    } else if (event.key === 'Delete' && entry) {
      askDelete(entry);
    } else if (['ArrowUp', 'ArrowDown', 'ArrowLeft', 'Home', 'End'].includes(event.key)) {
      const next = moveSelection(visible, current, event.key, isOpen);
      if (next >= 0) selected = visible[next].entry.path;
    } else {
      handled = false;
    }
    if (!handled) return;
    event.preventDefault();
    render();
    if (selected) document.getElementById(rowId(selected))?.scrollIntoView({ block: 'nearest' });
  });

  /** Selects `path` in the tree, opening the folders on the way (the tree follows the active tab). */
  async function reveal(path: string): Promise<void> {
    const tree = model;
    if (!tree) return;
    let changedFolders = false;
    for (const folder of tree.ancestors(path)) {
      const node = tree.nodes.get(folder);
      if (node && node.expanded) continue;
      changedFolders = true;
      if (node) node.expanded = true;
      else await load(folder);
      if (tree !== model) return;
    }
    if (changedFolders) expandedChanged();
    selected = path;
    render();
    document.getElementById(rowId(path))?.scrollIntoView({ block: 'nearest' });
  }

  // The folder new entries go into: the selected folder, the folder of the selected file, else the workspace.
  function targetFolder(): string | null {
    if (!model) return null;
    const entry = selected ? model.find(selected) : undefined;
    if (!entry) return model.root;
    return entry.type === 'directory' ? entry.path : dirname(entry.path);
  }

  function startCreate(kind: 'file' | 'directory'): void {
    const folder = targetFolder();
    if (!model || !folder) return;
    const node = model.nodes.get(folder);
    if (node) node.expanded = true;
    else load(folder);
    beginEditing({ kind, folder }, '');
  }

  function startRename(entry: Entry): void {
    beginEditing({ kind: 'rename', folder: dirname(entry.path), entry }, entry.name);
  }

  function beginEditing(what: Pick<Editing, 'kind' | 'folder' | 'entry'>, value: string): void {
    confirming = null;
    const input = h('input.tree-name', {
      type: 'text',
      spellcheck: false,
      'aria-label': what.kind === 'rename' ? `New name for ${what.entry?.name}` : what.kind === 'file' ? 'Name of the new file' : 'Name of the new folder',
      onkeydown: (event: KeyboardEvent) => {
        if (event.key === 'Enter') { event.preventDefault(); commitEditing(); }
        else if (event.key === 'Escape') { event.preventDefault(); stopEditing(); }
      },
    });
    input.value = value;
    editing = { ...what, input, error: '' };
    render();
    input.focus();
    const dot = value.lastIndexOf('.');
    input.setSelectionRange(0, dot > 0 ? dot : value.length);
  }

  function stopEditing(): void {
    editing = null;
    render();
    rows.focus();
  }

  function editRow(current: Editing, depth: number): HTMLElement {
    const icon = current.kind === 'directory' || current.entry?.type === 'directory' ? '▸' : '';
    return h('div.tree-row.editing', { style: indent(depth) },
      h('span.twisty', {}, icon), current.input,
      current.error ? h('span.tree-edit-error.error-text', { role: 'alert' }, current.error) : null);
  }

  function nameProblem(name: string): string {
    if (!name.trim()) return 'Type a name';
    if (name.includes('/')) return 'A name cannot contain "/"';
    if (name === '.' || name === '..') return `"${name}" is not a name`;
    return '';
  }

  async function commitEditing(): Promise<void> {
    const current = editing;
    const tree = model;
    if (!current || current.busy || !tree) return;
    const name = current.input.value;
    const problem = nameProblem(name);
    const path = `${current.folder === '/' ? '' : current.folder}/${name}`;
    const taken = (tree.nodes.get(current.folder)?.entries || []).some((entry) => entry.name === name);
    if (problem || (taken && !(current.kind === 'rename' && name === current.entry?.name))) {
      current.error = problem || `${name} already exists`;
      render();
      return;
    }
    current.busy = true;
    try {
      if (current.kind === 'file') {
        // Written without an etag: the host refuses when a file of that name appeared meanwhile.
        await invoke('local_fs_write', { root: tree.root, path, text: '' });
      } else if (current.kind === 'directory') {
        await invoke('local_fs_mkdir', { root: tree.root, path });
      } else if (current.entry && path !== current.entry.path) {
        const from = current.entry.path;
        await invoke('local_fs_rename', { root: tree.root, from, to: path });
        tree.forget(from);
        emit('entry-moved', { from, to: path });
      }
    } catch (error) {
      current.busy = false;
      current.error = errorCode(error) === 'etag_mismatch' ? `${name} already exists` : errorText(error);
      if (editing === current) render();
      return;
    }
    if (editing === current) editing = null;
    selected = path;
    await load(current.folder, tree.nodes.get(current.folder)?.pages || 1);
    // The focus goes back to the tree unless the user began typing another name while the folder was read.
    if (!editing) rows.focus();
    if (current.kind === 'file') openFile(path);
  }

  function askDelete(entry: Entry): void {
    editing = null;
    confirming = entry;
    selected = entry.path;
    render();
  }

  function confirmRow(entry: Entry, depth: number): HTMLElement {
    const what = entry.type === 'directory' ? `the folder ${entry.name} and everything in it` : entry.name;
    return h('div.tree-confirm', { role: 'alertdialog', style: `padding-left:${depth * 14 + 22}px` },
      h('span', {}, `Delete ${what}?`),
      h('button.danger.confirm-delete', { onclick: () => remove(entry) }, 'Delete'),
      h('button.cancel-delete', { onclick: () => { confirming = null; render(); rows.focus(); } }, 'Cancel'));
  }

  async function remove(entry: Entry): Promise<void> {
    const tree = model;
    if (!tree) return;
    confirming = null;
    render();
    try {
      await invoke('local_fs_remove', { root: tree.root, path: entry.path, recursive: entry.type === 'directory' });
    } catch (error) {
      notifyError(`Could not delete ${entry.name}`, error);
    }
    if (selected === entry.path) selected = null;
    // Listed again after a failure too: the entry may have gone some other way.
    const folder = dirname(entry.path);
    tree.forget(entry.path);
    if (tree.nodes.has(folder)) await load(folder, tree.nodes.get(folder)?.pages || 1);
    rows.focus();
  }

  // Watcher batches: re-read the folders whose children changed, at most once per 30 ms.
  function changed(events: WatchEvent[]): void {
    pending = pending.concat(events);
    clearTimeout(flushTimer);
    flushTimer = window.setTimeout(flush, 30);
  }

  function flush(): void {
    if (!model) return;
    const folders = model.foldersToRelist(pending);
    pending = [];
    for (const folder of folders) load(folder, model.nodes.get(folder)?.pages || 1);
    if (!folders.size) render();
  }

  function resync(): void {
    if (!model) return;
    for (const [path, node] of model.nodes) load(path, node.pages || 1);
    emit('resync', model.root);
  }

  async function startWatch(): Promise<void> {
    stopWatch();
    if (!model) return;
    const root = model.root;
    const id = `tree-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}`;
    const events = channel((item: unknown) => {
      if (!item || typeof item !== 'object') return;
      const message = item as { type?: string; events?: WatchEvent[]; repos?: string[] };
      if (message.type === 'files' && message.events) {
        changed(message.events);
        emit('files-changed', message.events);
      } else if (message.type === 'git' && message.repos) {
        emit('git-changed', message.repos);
      } else if (message.type === 'resync') {
        resync();
      }
    });
    watch = { id, events };
    try {
      await invoke('local_watch_start', { id, root, onEvent: events });
    } catch (error) {
      notifyError('Changes on disk will not show up by themselves', error);
    }
  }

  function stopWatch(): void {
    if (!watch) return;
    const { id } = watch;
    // The host may have stopped it already (sign-out, environment switch): then there is nothing to stop.
    invoke('local_watch_stop', { id }).catch((error) => {
      if (errorCode(error) !== 'not_found') logFailure(`Could not stop watch ${id}`)(error);
    });
    watch.events.close();
    watch = null;
  }

  /** Watches again after the host stopped every watch (sign-out): what changed meanwhile is listed again. */
  function rewatch(): void {
    if (!model) return;
    startWatch();
    resync();
  }

  // Files dropped on a folder row (or anywhere else in the tree: the workspace folder) are uploaded there.
  rows.addEventListener('dragover', (event: DragEvent) => {
    if (!model || !event.dataTransfer || ![...event.dataTransfer.types].includes('Files')) return;
    event.preventDefault();
    rows.classList.add('drop-target');
  });
  rows.addEventListener('dragleave', () => rows.classList.remove('drop-target'));
  rows.addEventListener('drop', async (event: DragEvent) => {
    rows.classList.remove('drop-target');
    if (!model || !event.dataTransfer || !event.dataTransfer.files.length) return;
    event.preventDefault();
    const target = event.target as HTMLElement | null;
    const row = target && target.closest ? target.closest<HTMLElement>('.tree-row') : null;
    let folder = model.root;
    if (row && row.dataset.path) folder = row.dataset.type === 'directory' ? row.dataset.path : dirname(row.dataset.path);
    await uploadFiles(folder, [...event.dataTransfer.files]);
  });

  async function uploadFiles(folder: string, files: File[]): Promise<void> {
    const tree = model;
    if (!tree) return;
    for (const file of files) {
      try {
        await upload(tree.root, `${folder}/${file.name}`, file);
        notify(`Uploaded ${file.name}`);
      } catch (error) {
        notifyError(`Could not upload ${file.name}`, error);
      }
    }
    if (tree.nodes.has(folder)) load(folder, tree.nodes.get(folder)?.pages || 1);
  }

  on('workspace', (workspace) => {
    stopWatch();
    selected = null;
    editing = null;
    confirming = null;
    model = workspace ? new TreeModel(workspace.root) : null;
    title.textContent = workspace ? workspace.name || workspace.root : 'No workspace';
    title.title = workspace ? workspace.root : '';
    render();
    emit('tree-listing', []);
    if (model) {
      const tree = model;
      load(tree.root).then(async () => {
        // The folders that were open on the last visit, outermost first (a folder gone since is skipped).
        const folders = options.expandedAtStart(tree.root).filter((path) => path !== tree.root).sort((a, b) => a.length - b.length);
        for (const folder of folders) {
          if (tree !== model) return;
          if (tree.nodes.has(dirname(folder)) && tree.find(folder)) await load(folder);
        }
      });
      startWatch();
    }
  });

  return { uploadFiles, resync, rewatch, reveal, startCreate, focus: () => rows.focus(), root: () => (model ? model.root : null) };
}
