// Open files in tabs with a CodeMirror editor. Saving hands back the etag of the version that was read, so a
// save over a file that changed on disk shows the conflict and lets the user reload or overwrite.
import { h, clear, basename, formatBytes } from './dom.js';
import { invoke, download, saveToDownloads, errorCode } from './bridge.js';
import type { ReadResult } from './commands.js';
import { state, on } from './store.js';
import { notify, notifyError } from './notices.js';
import { loadCodeEditor, type CodeEditorModule } from './lazy.js';
import type { EditorState } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';

interface OpenFile {
  path: string;
  kind: 'text' | 'binary' | 'tooLarge';
  state: EditorState | null;
  etag: string;
  saved: string;
  size: number;
  conflict: { etag: string } | null;
  dirty: boolean;
}

export function mountEditor(container: HTMLElement) {
  const tabs = h('div.tabs', { role: 'tablist', 'aria-label': 'Open files' });
  const banner = h('div.banner', { hidden: true, role: 'alert' });
  const body = h('div.editor-body');
  const empty = h('div.editor-empty', {}, h('h1', {}, 'Kestrin'), h('p.muted', {}, 'Open a folder, then choose a file to edit it.'));
  container.append(tabs, banner, body);
  body.append(empty);

  const placeholder = h('div.file-placeholder', { hidden: true });
  body.append(placeholder);
  // The code editor is made when the first text file opens.
  let codeEditor: CodeEditorModule | null = null;
  let view: EditorView | null = null;

  async function loadEditor(): Promise<{ codeEditor: CodeEditorModule; view: EditorView }> {
    codeEditor = await loadCodeEditor();
    if (!view) {
      view = new codeEditor.EditorView({});
      view.dom.hidden = true;
      body.insertBefore(view.dom, placeholder);
    }
    return { codeEditor, view };
  }

  const files: OpenFile[] = [];
  let active: OpenFile | null = null;

  function find(path: string): OpenFile | undefined {
    return files.find((file) => file.path === path);
  }

  function isDirty(file: OpenFile): boolean {
    return file.kind === 'text' && !!file.state && file.state.doc.toString() !== file.saved;
  }

  function renderTabs(): void {
    clear(tabs, files.map((file) => h(`div.tab${file === active ? '.active' : ''}${file.dirty ? '.dirty' : ''}`, {
      role: 'tab', title: file.path, 'aria-selected': String(file === active), dataset: { path: file.path },
    },
    h('button.tab-label', { onclick: () => activate(file) }, basename(file.path)),
    h('button.icon.tab-close', { title: 'Close', 'aria-label': `Close ${basename(file.path)}`, onclick: () => close(file) }, file.dirty ? '●' : '×'))));
  }

  function renderBanner(): void {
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

  // The active text file's state lives in the view while it is shown.
  function keepState(file: OpenFile | null): void {
    if (file && file === active && file.kind === 'text' && view) file.state = view.state;
  }

  function show(file: OpenFile | null): void {
    if (active !== file) keepState(active);
    active = file;
    if (!file) {
      if (view) view.dom.hidden = true;
      placeholder.hidden = true;
      empty.hidden = false;
    } else if (file.kind === 'text' && view && file.state) {
      empty.hidden = true;
      placeholder.hidden = true;
      view.dom.hidden = false;
      view.setState(file.state);
      // A file opens after its read comes back; by then the user may be typing somewhere else (a name in the
      // tree), and that keeps the focus.
      const focused = document.activeElement as HTMLElement | null;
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

  function activate(file: OpenFile): void {
    show(file);
  }

  function textState(file: OpenFile, text: string, module: CodeEditorModule): EditorState {
    return module.EditorState.create({
      doc: text,
      extensions: module.editorExtensions(file.path, {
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

  function adopt(file: OpenFile, result: ReadResult, module: CodeEditorModule | null): void {
    if ('text' in result && module) {
      file.kind = 'text';
      file.etag = result.etag;
      file.saved = result.text;
      file.size = result.size;
      file.state = textState(file, result.text, module);
    } else {
      file.kind = 'binary' in result ? 'binary' : 'tooLarge';
      file.size = result.size;
    }
    file.dirty = false;
    file.conflict = null;
  }

  function blank(path: string): OpenFile {
    return { path, kind: 'text', state: null, etag: '', saved: '', size: 0, conflict: null, dirty: false };
  }

  async function open(path: string): Promise<void> {
    const existing = find(path);
    if (existing) return show(existing);
    if (!state.workspace) return;
    let result: ReadResult;
    let module: CodeEditorModule | null = null;
    try {
      result = await invoke('local_fs_read', { root: state.workspace.root, path });
      if ('text' in result) module = (await loadEditor()).codeEditor;
    } catch (error) {
      return notifyError(`Could not open ${basename(path)}`, error);
    }
    const file = blank(path);
    adopt(file, result, module);
    files.push(file);
    show(file);
  }

  async function reload(file: OpenFile, { quiet = false } = {}): Promise<void> {
    if (!state.workspace) return;
    try {
      const result = await invoke('local_fs_read', { root: state.workspace.root, path: file.path });
      if (quiet && 'text' in result && result.etag === file.etag) return;
      const module = 'text' in result ? (await loadEditor()).codeEditor : null;
      adopt(file, result, module);
      if (file === active) show(file);
    } catch (error) {
      notifyError(`Could not reload ${basename(file.path)}`, error);
    }
  }

  async function save(file: OpenFile | null = active, { overwrite = false } = {}): Promise<void> {
    if (!file || file.kind !== 'text' || !state.workspace) return;
    keepState(file);
    if (!file.state) return;
    const text = file.state.doc.toString();
    let etag: string | undefined = file.etag;
    if (overwrite && file.conflict) etag = file.conflict.etag || undefined;
    try {
      const result = await invoke('local_fs_write', { root: state.workspace.root, path: file.path, text, ...(etag ? { etag } : {}) });
      file.etag = result.etag;
      file.saved = text;
      file.conflict = null;
      file.dirty = isDirty(file);
      notify(`Saved ${basename(file.path)}`);
    } catch (error) {
      if (errorCode(error) === 'etag_mismatch') file.conflict = { etag: (error as { etag?: string }).etag ?? '' };
      else notifyError(`Could not save ${basename(file.path)}`, error);
    }
    renderTabs();
    if (file === active) renderBanner();
  }

  function close(file: OpenFile): void {
    keepState(file);
    if (isDirty(file) && !confirm(`${basename(file.path)} has unsaved changes. Close it anyway?`)) return;
    files.splice(files.indexOf(file), 1);
    if (file === active) show(files[files.length - 1] || null);
    else renderTabs();
  }

  async function downloadFile(path: string): Promise<void> {
    if (!state.workspace) return;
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
      keepState(file);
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

  return { open, save: () => save(), downloadFile, get view() { return view; }, activePath: () => (active ? active.path : null) };
}
