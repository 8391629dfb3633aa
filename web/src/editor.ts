// Open files in tabs with a CodeMirror editor. Saving hands back the etag of the version that was read, so a
// save over a file that changed on disk shows the conflict and lets the user reload or overwrite. The open tabs
// and the unsaved text of edited ones are kept for the workspace (models/memory.ts) and come back after a
// reload, an environment switch or a restart.
import { h, clear, basename, formatBytes } from './dom.js';
import { invoke, download, saveToDownloads, errorCode } from './bridge.js';
import type { ReadResult } from './commands.js';
import { on, emit } from './store.js';
import { notify, notifyError } from './notices.js';
import { loadCodeEditor, type CodeEditorModule } from './lazy.js';
import { rememberTabs, restoreDraft, tabAfterClose, type WorkspaceMemory } from './models/memory.js';
import { isWithin } from './models/paths.js';
import { uniformLineSeparator } from './models/line-breaks.js';
import type { EditorState, Text } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';

interface OpenFile {
  path: string;
  kind: 'text' | 'binary' | 'tooLarge';
  state: EditorState | null;
  etag: string;
  saved: string;
  /** The editor's document of the saved text, when the editor has it: comparing with it costs only the edited
   * part, where comparing texts costs the whole file on every key. */
  savedDoc: Text | null;
  size: number;
  conflict: { etag: string } | null;
  dirty: boolean;
}

/** Where the cursor is and what the file is, for the status bar. */
export interface CursorInfo { path: string; line: number; column: number; language: string }

export interface EditorHooks {
  /** Told (at most every few hundred ms) when the tabs or their unsaved text changed. */
  tabsChanged(root: string, memory: Pick<WorkspaceMemory, 'tabs' | 'active' | 'drafts'>): void;
  cursorChanged(info: CursorInfo | null): void;
}

export function mountEditor(container: HTMLElement, hooks: EditorHooks) {
  const tabs = h('div.tabs', { role: 'tablist', 'aria-label': 'Open files' });
  const banner = h('div.banner', { hidden: true, role: 'alert' });
  const body = h('div.editor-body');
  const empty = h('div.editor-empty', {}, h('h1', {}, 'Kestrin'),
    h('p.muted', {}, 'Open a folder, then choose a file to edit it.'),
    h('p.muted.shortcuts', {}, 'Ctrl+P go to file · Ctrl+Shift+P all commands'));
  container.append(tabs, banner, body);
  body.append(empty);

  const placeholder = h('div.file-placeholder', { hidden: true });
  body.append(placeholder);
  // The code editor is made when the first text file opens.
  let codeEditor: CodeEditorModule | null = null;
  let view: EditorView | null = null;

  async function loadEditor(): Promise<CodeEditorModule> {
    codeEditor = await loadCodeEditor();
    if (!view) {
      view = new codeEditor.EditorView({});
      view.dom.hidden = true;
      body.insertBefore(view.dom, placeholder);
    }
    return codeEditor;
  }

  let files: OpenFile[] = [];
  let active: OpenFile | null = null;
  let root: string | null = null;

  function find(path: string): OpenFile | undefined {
    return files.find((file) => file.path === path);
  }

  function textOf(file: OpenFile): string | null {
    return file.kind === 'text' && file.state ? file.state.sliceDoc() : null;
  }

  function isDirty(file: OpenFile): boolean {
    if (file.kind !== 'text' || !file.state) return false;
    if (file.savedDoc) return !file.state.doc.eq(file.savedDoc);
    return file.state.sliceDoc() !== file.saved;
  }

  // The memory of the tabs is written a moment after the last change (and at once before the page goes).
  let rememberTimer = 0;
  function remember(): void {
    clearTimeout(rememberTimer);
    rememberTimer = window.setTimeout(flushMemory, 300);
  }

  function flushMemory(): void {
    clearTimeout(rememberTimer);
    rememberTimer = 0;
    if (!root) return;
    keepState(active);
    hooks.tabsChanged(root, rememberTabs(files.map((file) => ({
      path: file.path, text: isDirty(file) ? textOf(file) : null, saved: file.saved, etag: file.etag, conflictEtag: file.conflict ? file.conflict.etag : null,
    })), active ? active.path : null));
  }

  function renderTabs(): void {
    clear(tabs, files.map((file) => h(`div.tab${file === active ? '.active' : ''}${file.dirty ? '.dirty' : ''}`, {
      role: 'tab', title: file.path, 'aria-selected': String(file === active), dataset: { path: file.path },
    },
    h('button.tab-label', { onclick: () => activate(file) }, basename(file.path)),
    h('button.icon.tab-close', { title: file.dirty ? 'Unsaved changes; close' : 'Close', 'aria-label': `Close ${basename(file.path)}`, onclick: () => close(file) }, file.dirty ? '●' : '×'))));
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
    if (file && file === active && file.kind === 'text' && view && !view.dom.hidden) file.state = view.state;
  }

  function reportCursor(): void {
    if (!active || active.kind !== 'text' || !active.state || !codeEditor) {
      hooks.cursorChanged(null);
      return;
    }
    const current = active.state;
    const head = current.selection.main.head;
    const line = current.doc.lineAt(head);
    hooks.cursorChanged({ path: active.path, line: line.number, column: head - line.from + 1, language: codeEditor.languageName(active.path) });
  }

  function show(file: OpenFile | null, { focus = true } = {}): void {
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
      // tree, the palette), and that keeps the focus.
      const focused = document.activeElement as HTMLElement | null;
      const typingElsewhere = focused && !view.dom.contains(focused) && !focused.closest('.xterm')
        && focused.matches('input, textarea, [contenteditable="true"]');
      if (focus && !typingElsewhere) view.focus();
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
    reportCursor();
    emit('active-file', file ? file.path : null);
    remember();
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
          if (file === active) reportCursor();
          remember();
        },
        onCursor: (current) => {
          file.state = current;
          if (file === active) reportCursor();
        },
        save: () => save(file),
        lineSeparator: uniformLineSeparator(text),
      }),
    });
  }

  function adopt(file: OpenFile, result: ReadResult, module: CodeEditorModule | null, draft?: string): void {
    if ('text' in result && module) {
      file.kind = 'text';
      file.etag = result.etag;
      file.saved = result.text;
      file.size = result.size;
      file.state = textState(file, draft ?? result.text, module);
      // Unedited, the editor's document is the saved text (even where the editor changed its line breaks).
      file.savedDoc = draft === undefined ? file.state.doc : null;
    } else {
      file.kind = 'binary' in result ? 'binary' : 'tooLarge';
      file.size = result.size;
      file.state = null;
      file.savedDoc = null;
    }
    file.dirty = isDirty(file);
    file.conflict = null;
  }

  function blank(path: string): OpenFile {
    return { path, kind: 'text', state: null, etag: '', saved: '', savedDoc: null, size: 0, conflict: null, dirty: false };
  }

  async function open(path: string): Promise<void> {
    const existing = find(path);
    if (existing) return show(existing);
    const folder = root;
    if (!folder) return;
    let result: ReadResult;
    let module: CodeEditorModule | null = null;
    try {
      result = await invoke('local_fs_read', { root: folder, path });
      if ('text' in result) module = await loadEditor();
    } catch (error) {
      return notifyError(`Could not open ${basename(path)}`, error);
    }
    if (folder !== root) return;
    const again = find(path);
    if (again) return show(again);
    const file = blank(path);
    adopt(file, result, module);
    files.push(file);
    show(file);
  }

  /** Opens the tabs kept for this workspace, with their drafts (or the conflict, when the file changed). */
  async function restore(memory: WorkspaceMemory): Promise<void> {
    const folder = root;
    if (!folder || !memory.tabs.length) return;
    const restored: OpenFile[] = [];
    for (const path of memory.tabs) {
      if (!isWithin(path, folder)) continue;
      const draft = memory.drafts[path];
      let result: ReadResult | null = null;
      try {
        result = await invoke('local_fs_read', { root: folder, path });
      } catch (error) {
        // A file gone since is forgotten, unless it had unsaved text: that opens, marked as deleted on disk.
        if (errorCode(error) !== 'not_found') notifyError(`Could not open ${basename(path)} again`, error);
        if (!draft) continue;
      }
      let module: CodeEditorModule;
      try {
        module = await loadEditor();
      } catch (error) {
        notifyError('Could not load the editor', error);
        return;
      }
      if (folder !== root) return;
      const file = blank(path);
      const disk = result && 'text' in result ? { text: result.text, etag: result.etag } : null;
      const outcome = restoreDraft(draft, result && !disk ? null : disk);
      if (result && (!draft || disk)) {
        adopt(file, result, module, outcome.kind === 'clean' ? undefined : outcome.text);
      } else if (draft) {
        // Deleted, or no longer text: the draft opens as unsaved text of a file that is not there as it was.
        file.saved = '';
        file.savedDoc = null;
        file.state = textState(file, draft.text, module);
        file.dirty = true;
      }
      if (outcome.kind === 'conflict') file.conflict = { etag: outcome.diskEtag };
      restored.push(file);
    }
    if (folder !== root) return;
    files = restored.concat(files.filter((file) => !restored.some((other) => other.path === file.path)));
    const kept = memory.active ? find(memory.active) : undefined;
    show(kept || files[0] || null, { focus: false });
    const drafts = restored.filter((file) => file.dirty).length;
    if (drafts) notify(`${drafts === 1 ? '1 file has' : `${drafts} files have`} unsaved changes kept from last time`);
  }

  async function reload(file: OpenFile, { quiet = false } = {}): Promise<void> {
    const folder = root;
    if (!folder) return;
    try {
      const result = await invoke('local_fs_read', { root: folder, path: file.path });
      if (quiet && 'text' in result && result.etag === file.etag) return;
      const module = 'text' in result ? await loadEditor() : null;
      adopt(file, result, module);
      if (file === active) show(file);
      else renderTabs();
    } catch (error) {
      notifyError(`Could not reload ${basename(file.path)}`, error);
    }
  }

  async function save(file: OpenFile | null = active, { overwrite = false } = {}): Promise<void> {
    if (!file || file.kind !== 'text' || !root) return;
    keepState(file);
    if (!file.state) return;
    const doc = file.state.doc;
    const text = file.state.sliceDoc(); // joined with the file's own line break
    let etag: string | undefined = file.etag || undefined;
    if (overwrite && file.conflict) etag = file.conflict.etag || undefined;
    try {
      const result = await invoke('local_fs_write', { root, path: file.path, text, ...(etag ? { etag } : {}) });
      file.etag = result.etag;
      file.saved = text;
      file.savedDoc = doc;
      file.conflict = null;
      file.dirty = isDirty(file);
      notify(`Saved ${basename(file.path)}`);
    } catch (error) {
      if (errorCode(error) === 'etag_mismatch') file.conflict = { etag: (error as { etag?: string }).etag ?? '' };
      else notifyError(`Could not save ${basename(file.path)}`, error);
    }
    renderTabs();
    if (file === active) renderBanner();
    remember();
  }

  function close(file: OpenFile | null = active): void {
    if (!file) return;
    keepState(file);
    if (isDirty(file) && !confirm(`${basename(file.path)} has unsaved changes. Close it anyway?`)) return;
    const next = tabAfterClose(files.map((other) => other.path), file.path, active ? active.path : null);
    files = files.filter((other) => other !== file);
    show(next ? find(next) || null : null);
  }

  /** Moves to the next (or previous) tab. */
  function cycle(step: 1 | -1): void {
    if (!files.length) return;
    const index = active ? files.indexOf(active) : -1;
    show(files[(index + step + files.length) % files.length]);
  }

  async function downloadFile(path: string): Promise<void> {
    if (!root) return;
    try {
      const bytes = await download(root, path);
      const saved = await saveToDownloads(bytes, basename(path));
      notify(`Downloaded ${basename(path)} (${formatBytes(bytes.length)}) to ${saved}`);
    } catch (error) {
      notifyError(`Could not download ${basename(path)}`, error);
    }
  }

  function followDisk(paths: Iterable<string>): void {
    for (const path of paths) {
      const file = find(path);
      if (!file) continue;
      keepState(file);
      if (!isDirty(file)) reload(file, { quiet: true });
    }
  }

  // A file changed on disk: a clean editor follows it; an edited one keeps the user's text until saving.
  on('files-changed', (events) => followDisk(events.filter((event) => event.kind !== 'delete').map((event) => event.path)));
  // After the watch was restarted (or resynced) any open file may have changed unseen.
  on('resync', () => followDisk(files.map((file) => file.path)));

  // A renamed file or folder: its open files keep their text and follow the new name.
  on('entry-moved', ({ from, to }) => {
    for (const file of files) {
      if (isWithin(file.path, from)) file.path = to + file.path.slice(from.length);
    }
    renderTabs();
    remember();
  });

  on('workspace', (workspace) => {
    flushMemory();
    files = [];
    root = workspace ? workspace.root : null;
    show(null, { focus: false });
  });

  return {
    open,
    restore,
    save: () => save(),
    close: () => close(),
    cycle,
    reloadActive: () => active && reload(active),
    downloadFile,
    flushMemory,
    dirtyCount: () => { keepState(active); return files.filter(isDirty).length; },
    focus: () => { if (view && active && active.kind === 'text') view.focus(); },
    get view() { return view; },
    activePath: () => (active ? active.path : null),
  };
}
