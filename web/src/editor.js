// Open files in tabs with a CodeMirror editor. Saving hands back the etag of the version that was read, so a
// save over a file that changed on disk shows the conflict and lets the user reload or overwrite.
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, defaultHighlightStyle, bracketMatching, indentOnInput, foldGutter, foldKeymap } from '@codemirror/language';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete';
import { javascript } from '@codemirror/lang-javascript';
import { json } from '@codemirror/lang-json';
import { python } from '@codemirror/lang-python';
import { cpp } from '@codemirror/lang-cpp';
import { css } from '@codemirror/lang-css';
import { markdown } from '@codemirror/lang-markdown';
import { h, clear, basename, formatBytes } from './dom.js';
import { invoke, download, saveToDownloads, errorText } from './bridge.js';
import { state, on } from './store.js';
import { notify, notifyError } from './notices.js';

function languageFor(path) {
  const extension = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  switch (extension) {
    case 'js': case 'mjs': case 'cjs': case 'jsx': return javascript({ jsx: true });
    case 'ts': case 'tsx': case 'mts': return javascript({ typescript: true, jsx: extension === 'tsx' });
    case 'json': return json();
    case 'py': return python();
    case 'c': case 'cc': case 'cpp': case 'cxx': case 'h': case 'hh': case 'hpp': return cpp();
    case 'css': return css();
    case 'md': case 'markdown': return markdown();
    default: return [];
  }
}

const theme = EditorView.theme({
  '&': { height: '100%', backgroundColor: '#0f0f10', color: '#e6e6e6' },
  '.cm-content': { caretColor: '#f0f0f0', fontFamily: 'var(--mono)' },
  '.cm-gutters': { backgroundColor: '#0f0f10', color: '#6b6b70', border: 'none' },
  '.cm-activeLine': { backgroundColor: '#ffffff08' },
  '.cm-activeLineGutter': { backgroundColor: '#ffffff0d' },
  '&.cm-focused .cm-cursor': { borderLeftColor: '#f0f0f0' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: '#2d4f7c !important' },
}, { dark: true });

/** The extensions of a code editor; `onChange` is told about edits, `save` runs on Ctrl+S inside it. */
export function editorExtensions(path, { onChange, save } = {}) {
  return [
    lineNumbers(), highlightActiveLineGutter(), foldGutter(), history(), drawSelection(), indentOnInput(),
    bracketMatching(), closeBrackets(), highlightActiveLine(), highlightSelectionMatches(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }), theme, languageFor(path),
    keymap.of([
      ...(save ? [{ key: 'Mod-s', run: () => { save(); return true; } }] : []),
      ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, indentWithTab,
    ]),
    EditorView.updateListener.of((update) => { if (update.docChanged && onChange) onChange(update.state); }),
  ];
}

export function mountEditor(container) {
  const tabs = h('div.tabs', { role: 'tablist', 'aria-label': 'Open files' });
  const banner = h('div.banner', { hidden: true, role: 'alert' });
  const body = h('div.editor-body');
  const empty = h('div.editor-empty', {}, h('h1', {}, 'Kestrin'), h('p.muted', {}, 'Open a folder, then choose a file to edit it.'));
  container.append(tabs, banner, body);
  body.append(empty);

  const view = new EditorView({ parent: body });
  view.dom.hidden = true;
  const placeholder = h('div.file-placeholder', { hidden: true });
  body.append(placeholder);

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
      view.dom.hidden = true;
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
      view.dom.hidden = true;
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
    return EditorState.create({
      doc: text,
      extensions: editorExtensions(file.path, {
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
    if (file === active) file.state = view.state;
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
      if (file === active) file.state = view.state;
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

  return { open, save: () => save(), downloadFile, view, activePath: () => active && active.path };
}
