// Open files in tabs with a CodeMirror editor. Saving hands back the etag of the version that was read, so a
// save over a file that changed on disk shows the conflict and lets the user reload or overwrite.
import { h, clear, basename, formatBytes } from './dom.js';
import { invoke, download, saveToDownloads, errorText } from './bridge.js';
import { state, on } from './store.js';
import { notify, notifyError } from './notices.js';
import { loadCodeEditor } from './lazy.js';

export function mountEditor(container) {
  const tabs = h('div.tabs', { role: 'tablist', 'aria-label': 'Open files' });
  const banner = h('div.banner', { hidden: true, role: 'alert' });
  const body = h('div.editor-body');
  const empty = h('div.editor-empty', {}, h('h1', {}, 'Kestrin'), h('p.muted', {}, 'Open a folder, then choose a file to edit it.'));
  container.append(tabs, banner, body);
  body.append(empty);

  const placeholder = h('div.file-placeholder', { hidden: true });
  body.append(placeholder);
  // The code editor is made when the first text file opens.
  let codeEditor = null;
  let view = null;

  async function loadEditor() {
    codeEditor = await loadCodeEditor();
    if (!view) {
      view = new codeEditor.EditorView({});
      view.dom.hidden = true;
      body.insertBefore(view.dom, placeholder);
    }
  }

  const files = []; // { path, kind: 'text'|'binary'|'tooLarge', state, etag, saved, size, conflict, dirty }
  let active = null;

  function find(path) {
    return files.find((file) => file.path === path);
  }

  function isDirty(file) {
    return file.kind === 'text' && file.state.doc.toString() !== file.saved;
  }

  function renderTabs() {
    clear(tabs, files.map((file) => h(`div.tab${file === active ? '.active' : ''}${file.dirty ? '.dirty' : ''}`, {
      role: 'tab', title: file.path, 'aria-selected': String(file === active), dataset: { path: file.path },
    },
    h('button.tab-label', { onclick: () => activate(file) }, basename(file.path)),
    h('button.icon.tab-close', { title: 'Close', 'aria-label': `Close ${basename(file.path)}`, onclick: () => close(file) }, file.dirty ? '●' : '×'))));
  }

  function renderBanner() {
    const file = active;
    if (!file || !file.conflict) {
      banner.hidden = true;
      clear(banner);
      return;
    }
    banner.hidden = false;
    const gone = file.conflict.etag === '';
    clear(banner,
      h('span', {}, gone ? `${basename(file.path)} was deleted on disk since you opened it.`
        : `${basename(file.path)} changed on disk since you opened it. Your edits are not saved.`),
      h('button.conflict-reload', { onclick: () => reload(file) }, 'Reload from disk'),
      h('button.primary.conflict-overwrite', { onclick: () => save(file, { overwrite: true }) }, gone ? 'Save again' : 'Overwrite'));
  }

  function show(file) {
    if (active && active.kind === 'text' && active !== file) active.state = view.state;
    active = file;
    if (!file) {
      if (view) view.dom.hidden = true;
      placeholder.hidden = true;
      empty.hidden = false;
    } else if (file.kind === 'text') {
      empty.hidden = true;
      placeholder.hidden = true;
      view.dom.hidden = false;
      view.setState(file.state);
      // A file opens after its read comes back; by then the user may be typing somewhere else (a name in the
      // tree), and that keeps the focus.
      const focused = document.activeElement;
      const typingElsewhere = focused && !view.dom.contains(focused) && focused.matches('input, textarea, [contenteditable="true"]');
      if (!typingElsewhere) view.focus();
    } else {
      empty.hidden = true;
      if (view) view.dom.hidden = true;
      placeholder.hidden = false;
      clear(placeholder,
        h('h2', {}, basename(file.path)),
        h('p', {}, file.kind === 'binary' ? `Binary file, ${formatBytes(file.size)}. It cannot be edited here.`
          : `This file is too large to edit here (${formatBytes(file.size)}).`),
        h('button.primary.download', { onclick: () => downloadFile(file.path) }, 'Download'));
    }
    renderTabs();
    renderBanner();
  }

  function activate(file) {
    show(file);
  }

  function textState(file, text) {
    return codeEditor.EditorState.create({
      doc: text,
      extensions: codeEditor.editorExtensions(file.path, {
        onChange: (current) => {
          file.state = current;
          const dirty = isDirty(file);
          if (dirty !== file.dirty) {
            file.dirty = dirty;
            renderTabs();
          }
        },
        save: () => save(file),
      }),
    });
  }

  function adopt(file, result) {
    if ('text' in result) {
      file.kind = 'text';
      file.etag = result.etag;
      file.saved = result.text;
      file.size = result.size;
      file.state = textState(file, result.text);
    } else {
      file.kind = result.binary ? 'binary' : 'tooLarge';
      file.size = result.size;
    }
    file.dirty = false;
    file.conflict = null;
  }

  async function open(path) {
    const existing = find(path);
    if (existing) return show(existing);
    let result;
    try {
      result = await invoke('local_fs_read', { root: state.workspace.root, path });
      if ('text' in result) await loadEditor();
    } catch (error) {
      return notifyError(`Could not open ${basename(path)}`, error);
    }
    const file = { path };
    adopt(file, result);
    files.push(file);
    show(file);
  }

  async function reload(file, { quiet = false } = {}) {
    try {
      const result = await invoke('local_fs_read', { root: state.workspace.root, path: file.path });
      if (quiet && 'text' in result && result.etag === file.etag) return;
      if ('text' in result) await loadEditor();
      adopt(file, result);
      if (file === active) show(file);
    } catch (error) {
      notifyError(`Could not reload ${basename(file.path)}`, error);
    }
  }

  async function save(file = active, { overwrite = false } = {}) {
    if (!file || file.kind !== 'text' || !state.workspace) return;
    if (file === active) file.state = view.state;
    const text = file.state.doc.toString();
    let etag = file.etag;
    if (overwrite && file.conflict) etag = file.conflict.etag || undefined;
    try {
      const result = await invoke('local_fs_write', { root: state.workspace.root, path: file.path, text, ...(etag ? { etag } : {}) });
      file.etag = result.etag;
      file.saved = text;
      file.conflict = null;
      file.dirty = isDirty(file);
      notify(`Saved ${basename(file.path)}`);
    } catch (error) {
      if (error && error.code === 'etag_mismatch') file.conflict = { etag: error.etag ?? '' };
      else notifyError(`Could not save ${basename(file.path)}`, error);
    }
    renderTabs();
    if (file === active) renderBanner();
  }

  function close(file) {
    if (file === active && file.kind === 'text') file.state = view.state;
    if (isDirty(file) && !confirm(`${basename(file.path)} has unsaved changes. Close it anyway?`)) return;
    files.splice(files.indexOf(file), 1);
    if (file === active) show(files[files.length - 1] || null);
    else renderTabs();
  }

  async function downloadFile(path) {
    try {
      const bytes = await download(state.workspace.root, path);
      const saved = await saveToDownloads(bytes, basename(path));
      notify(`Downloaded ${basename(path)} (${formatBytes(bytes.length)}) to ${saved}`);
    } catch (error) {
      notifyError(`Could not download ${basename(path)}`, error);
    }
  }

  // A file changed on disk: a clean editor follows it; an edited one keeps the user's text until saving.
  on('files-changed', (events) => {
    for (const event of events) {
      const file = find(event.path);
      if (!file) continue;
      if (event.kind === 'delete') continue;
      if (file === active && file.kind === 'text') file.state = view.state;
      if (!isDirty(file)) reload(file, { quiet: true });
    }
  });

  // A renamed file or folder: its open files keep their text and follow the new name.
  on('entry-moved', ({ from, to }) => {
    for (const file of files) {
      if (file.path === from) file.path = to;
      else if (file.path.startsWith(`${from}/`)) file.path = to + file.path.slice(from.length);
    }
    renderTabs();
  });

  on('workspace', () => {
    files.length = 0;
    show(null);
  });

  return { open, save: () => save(), downloadFile, get view() { return view; }, activePath: () => active && active.path };
}
