// The workspace explorer: a folder tree loaded one folder and one page at a time, kept current by the
// host's watcher. Heavy folders (dependencies, build output) are shown folded until asked for.
import { h, clear, basename, dirname, formatBytes } from './dom.js';
import { invoke, channel, upload, errorText } from './bridge.js';
import { state, emit, on } from './store.js';
import { notify, notifyError } from './notices.js';

export function mountTree(container, { openFile }) {
  const title = h('h2.workspace-title', {}, 'No workspace');
  const refreshButton = h('button.icon', { title: 'Refresh', 'aria-label': 'Refresh', onclick: () => resync() }, '⟳');
  const newFileButton = h('button.icon.new-file', { title: 'New file', 'aria-label': 'New file', onclick: () => startCreate('file') }, '+');
  const newFolderButton = h('button.icon.new-folder', { title: 'New folder', 'aria-label': 'New folder', onclick: () => startCreate('directory') }, '⊞');
  const rows = h('div.tree', { role: 'tree', tabindex: 0, 'aria-label': 'Files' });
  const hint = h('p.muted.tree-hint', {}, 'Open a folder to browse its files.');
  container.append(h('div.section-head', {}, title, h('div.tree-tools', {}, newFileButton, newFolderButton, refreshButton)), hint, rows);

  let root = null;
  let nodes = new Map(); // folder path -> { entries, cursor, truncated, expanded, loading, pages }
  let watch = null;
  let selected = null;
  const pending = new Set();
  let flushTimer = 0;
  // The name being typed for a new entry or a rename, and the entry waiting for the delete confirmation.
  let editing = null; // { kind: 'file' | 'directory' | 'rename', folder, entry?, input, error }
  let confirming = null; // entry

  async function load(path, pages = 1) {
    const node = nodes.get(path) || { expanded: true };
    nodes.set(path, node);
    node.loading = true;
    let entries = [];
    let cursor;
    let truncated = false;
    let fetched = 0;
    try {
      do {
        const page = await invoke('local_fs_tree', { root, path, depth: 1, ...(cursor ? { cursor } : {}) });
        entries = entries.concat(page.entries);
        cursor = page.cursor;
        truncated = page.truncated;
        fetched += 1;
      } while (cursor && fetched < pages);
      Object.assign(node, { entries, cursor, truncated, pages: fetched, error: null });
    } catch (error) {
      if (error && error.code === 'not_found' && path !== root) nodes.delete(path);
      else node.error = error;
    }
    node.loading = false;
    render();
  }

  async function more(path) {
    const node = nodes.get(path);
    if (!node || !node.cursor) return;
    const page = await invoke('local_fs_tree', { root, path, depth: 1, cursor: node.cursor }).catch((error) => {
      notifyError('Could not list more files', error);
      return null;
    });
    if (!page) return;
    node.entries = node.entries.concat(page.entries);
    node.cursor = page.cursor;
    node.pages += 1;
    render();
  }

  function toggle(entry) {
    const node = nodes.get(entry.path);
    if (node) {
      node.expanded = !node.expanded;
      render();
    } else {
      load(entry.path);
    }
  }

  function render() {
    if (!root) {
      hint.hidden = false;
      clear(rows);
      return;
    }
    hint.hidden = true;
    const out = [];
    const walk = (path, depth) => {
      const node = nodes.get(path);
      if (!node || !node.expanded) return;
      if (node.error) out.push(h('div.tree-row.error-text', { style: `padding-left:${depth * 14 + 8}px` }, `Cannot list: ${node.error.message || node.error}`));
      if (editing && editing.kind !== 'rename' && editing.folder === path) out.push(editRow(depth));
      for (const entry of node.entries || []) {
        const isDir = entry.type === 'directory';
        if (editing && editing.kind === 'rename' && editing.entry.path === entry.path) {
          out.push(editRow(depth));
          continue;
        }
        const open = isDir && nodes.get(entry.path)?.expanded;
        const row = h(`div.tree-row.${entry.type}${entry.heavy ? '.heavy' : ''}${selected === entry.path ? '.selected' : ''}`, {
          role: 'treeitem',
          'aria-expanded': isDir ? String(!!open) : undefined,
          title: entry.type === 'file' ? `${entry.path}\n${formatBytes(entry.size)}` : entry.path,
          dataset: { path: entry.path, type: entry.type },
          style: `padding-left:${depth * 14 + 8}px`,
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
          h('button.icon.rename', { title: 'Rename', 'aria-label': `Rename ${entry.name}`, onclick: (event) => { event.stopPropagation(); startRename(entry); } }, '✎'),
          h('button.icon.delete', { title: 'Delete', 'aria-label': `Delete ${entry.name}`, onclick: (event) => { event.stopPropagation(); askDelete(entry); } }, '✕')));
        out.push(row);
        if (confirming && confirming.path === entry.path) out.push(confirmRow(entry, depth));
        if (open) walk(entry.path, depth + 1);
      }
      if (node.cursor) {
        out.push(h('button.tree-more', { style: `margin-left:${depth * 14 + 22}px`, onclick: () => more(path) }, 'Show more…'));
      }
      if (node.truncated && path === root) out.push(h('div.tree-row.muted', {}, 'Listing stopped at 20,000 entries'));
    };
    // Re-rendering moves the name field; it keeps its focus and what the user had selected in it (a watcher
    // update can arrive between the field's selection and the user's typing).
    const typing = editing && document.activeElement === editing.input;
    const selection = typing ? [editing.input.selectionStart, editing.input.selectionEnd] : null;
    walk(root, 0);
    clear(rows, out);
    if (typing) {
      editing.input.focus();
      editing.input.setSelectionRange(...selection);
    }
  }

  // The folder new entries go into: the selected folder, the folder of the selected file, else the workspace.
  function targetFolder() {
    if (!selected || !root) return root;
    for (const node of nodes.values()) {
      const entry = (node.entries || []).find((item) => item.path === selected);
      if (entry) return entry.type === 'directory' ? entry.path : dirname(entry.path);
    }
    return root;
  }

  function startCreate(kind) {
    if (!root) return;
    const folder = targetFolder();
    const node = nodes.get(folder);
    if (node) node.expanded = true;
    else load(folder);
    beginEditing({ kind, folder }, '');
  }

  function startRename(entry) {
    beginEditing({ kind: 'rename', folder: dirname(entry.path), entry }, entry.name);
  }

  function beginEditing(what, value) {
    confirming = null;
    const input = h('input.tree-name', {
      type: 'text',
      spellcheck: false,
      'aria-label': what.kind === 'rename' ? `New name for ${what.entry.name}` : what.kind === 'file' ? 'Name of the new file' : 'Name of the new folder',
      onkeydown: (event) => {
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

  function stopEditing() {
    editing = null;
    render();
    rows.focus();
  }

  function editRow(depth) {
    const icon = editing.kind === 'directory' || editing.entry?.type === 'directory' ? '▸' : '';
    return h('div.tree-row.editing', { style: `padding-left:${depth * 14 + 8}px` },
      h('span.twisty', {}, icon), editing.input,
      editing.error ? h('span.tree-edit-error.error-text', { role: 'alert' }, editing.error) : null);
  }

  function nameProblem(name) {
    if (!name.trim()) return 'Type a name';
    if (name.includes('/')) return 'A name cannot contain "/"';
    if (name === '.' || name === '..') return `"${name}" is not a name`;
    return '';
  }

  async function commitEditing() {
    const current = editing;
    if (!current || current.busy) return;
    const name = current.input.value;
    const problem = nameProblem(name);
    const path = `${current.folder === '/' ? '' : current.folder}/${name}`;
    const taken = (nodes.get(current.folder)?.entries || []).some((entry) => entry.name === name);
    if (problem || (taken && !(current.kind === 'rename' && name === current.entry.name))) {
      current.error = problem || `${name} already exists`;
      render();
      return;
    }
    current.busy = true;
    try {
      if (current.kind === 'file') {
        // Written without an etag: the host refuses when a file of that name appeared meanwhile.
        await invoke('local_fs_write', { root, path, text: '' });
      } else if (current.kind === 'directory') {
        await invoke('local_fs_mkdir', { root, path });
      } else if (path !== current.entry.path) {
        await invoke('local_fs_rename', { root, from: current.entry.path, to: path });
        const from = current.entry.path;
        for (const key of [...nodes.keys()]) if (key === from || key.startsWith(`${from}/`)) nodes.delete(key);
        emit('entry-moved', { from: current.entry.path, to: path });
      }
    } catch (error) {
      current.busy = false;
      current.error = error && error.code === 'etag_mismatch' ? `${name} already exists` : errorText(error);
      if (editing === current) render();
      return;
    }
    if (editing === current) editing = null;
    selected = path;
    await load(current.folder, nodes.get(current.folder)?.pages || 1);
    rows.focus();
    if (current.kind === 'file') openFile(path);
  }

  function askDelete(entry) {
    editing = null;
    confirming = entry;
    selected = entry.path;
    render();
  }

  function confirmRow(entry, depth) {
    const what = entry.type === 'directory' ? `the folder ${entry.name} and everything in it` : entry.name;
    return h('div.tree-confirm', { role: 'alertdialog', style: `padding-left:${depth * 14 + 22}px` },
      h('span', {}, `Delete ${what}?`),
      h('button.danger.confirm-delete', { onclick: () => remove(entry) }, 'Delete'),
      h('button.cancel-delete', { onclick: () => { confirming = null; render(); } }, 'Cancel'));
  }

  async function remove(entry) {
    confirming = null;
    render();
    try {
      await invoke('local_fs_remove', { root, path: entry.path, recursive: entry.type === 'directory' });
    } catch (error) {
      notifyError(`Could not delete ${entry.name}`, error);
    }
    if (selected === entry.path) selected = null;
    // Listed again after a failure too: the entry may have gone some other way.
    const folder = dirname(entry.path);
    for (const path of [...nodes.keys()]) if (path === entry.path || path.startsWith(`${entry.path}/`)) nodes.delete(path);
    if (nodes.has(folder)) await load(folder, nodes.get(folder).pages || 1);
  }

  // Watcher batches: re-read the folders whose children changed, at most once per frame.
  function changed(path) {
    const folder = dirname(path);
    if (nodes.has(folder)) pending.add(folder);
    if (nodes.has(path)) pending.add(path);
    clearTimeout(flushTimer);
    flushTimer = setTimeout(flush, 30);
  }

  function flush() {
    for (const folder of pending) {
      const node = nodes.get(folder);
      if (node) load(folder, node.pages || 1);
    }
    pending.clear();
  }

  function resync() {
    if (!root) return;
    for (const [path, node] of nodes) load(path, node.pages || 1);
    emit('resync', root);
  }

  async function startWatch() {
    stopWatch();
    const id = `tree-${Date.now().toString(36)}`;
    const events = channel((message) => {
      if (!message || typeof message !== 'object') return;
      if (message.type === 'files') {
        for (const event of message.events) {
          changed(event.path);
          if (event.from) changed(event.from);
        }
        emit('files-changed', message.events);
      } else if (message.type === 'git') {
        emit('git-changed', message.repos);
        notify(`Git state changed in ${message.repos.map(basename).join(', ')}`);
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

  function stopWatch() {
    if (!watch) return;
    invoke('local_watch_stop', { id: watch.id }).catch(() => {});
    watch.events.close();
    watch = null;
  }

  // Files dropped on a folder row (or anywhere else in the tree: the workspace folder) are uploaded there.
  rows.addEventListener('dragover', (event) => {
    if (!root || !event.dataTransfer || ![...event.dataTransfer.types].includes('Files')) return;
    event.preventDefault();
    rows.classList.add('drop-target');
  });
  rows.addEventListener('dragleave', () => rows.classList.remove('drop-target'));
  rows.addEventListener('drop', async (event) => {
    rows.classList.remove('drop-target');
    if (!root || !event.dataTransfer || !event.dataTransfer.files.length) return;
    event.preventDefault();
    const row = event.target.closest && event.target.closest('.tree-row');
    let folder = root;
    if (row) folder = row.dataset.type === 'directory' ? row.dataset.path : dirname(row.dataset.path);
    await uploadFiles(folder, [...event.dataTransfer.files]);
  });

  async function uploadFiles(folder, files) {
    for (const file of files) {
      try {
        await upload(root, `${folder}/${file.name}`, file);
        notify(`Uploaded ${file.name}`);
      } catch (error) {
        notifyError(`Could not upload ${file.name}`, error);
      }
    }
    if (nodes.has(folder)) load(folder, nodes.get(folder).pages || 1);
  }

  on('workspace', (workspace) => {
    stopWatch();
    nodes = new Map();
    selected = null;
    editing = null;
    confirming = null;
    root = workspace ? workspace.root : null;
    title.textContent = workspace ? workspace.name || workspace.root : 'No workspace';
    title.title = workspace ? workspace.root : '';
    render();
    if (root) {
      load(root);
      startWatch();
    }
  });

  return { uploadFiles, resync };
}
