// The MCP server file of local runs, global or of one approved folder, edited with a revision check.
import { h, clear } from './dom.js';
import { invoke, errorText } from './bridge.js';
import { state, on } from './store.js';
import { loadCodeEditor, type CodeEditorModule } from './lazy.js';
import type { McpConfig } from './commands.js';
import { notify, notifyError } from './notices.js';

export function mountMcp(container: HTMLElement) {
  const scope: HTMLSelectElement = h('select.mcp-scope', { 'aria-label': 'Which MCP file', onchange: () => load() });
  const path = h('span.muted.mcp-path');
  const saveButton = h('button.primary', { onclick: () => save() }, 'Save');
  const openButton = h('button', { onclick: () => openExternally() }, 'Open in editor app');
  const banner = h('div.banner', { hidden: true, role: 'alert' });
  const body = h('div.mcp-editor');
  container.append(h('div.mcp-bar', {}, scope, path, saveButton, openButton), banner, body);
  // The editor is made when the panel is first shown.
  let codeEditor: CodeEditorModule | null = null;
  let view: InstanceType<CodeEditorModule['EditorView']> | null = null;
  let revision = '';
  let conflict: McpConfig | null = null;

  function folderArgs(): { folder?: string } {
    return scope.value ? { folder: scope.value } : {};
  }

  function renderScopes() {
    const chosen = scope.value;
    clear(scope, h('option', { value: '' }, 'Global (all folders)'),
      state.folders.map((folder) => h('option', { value: folder.path, selected: folder.path === chosen }, folder.name || folder.path)));
  }

  function show(config: McpConfig): void {
    if (!view || !codeEditor) return;
    revision = config.revision;
    conflict = null;
    path.textContent = config.exists ? config.path : `${config.path} (not created yet)`;
    view.setState(codeEditor.EditorState.create({ doc: config.text || '{\n  "mcpServers": {}\n}\n', extensions: codeEditor.editorExtensions('mcp.json', { save }) }));
    renderBanner();
  }

  function renderBanner(): void {
    banner.hidden = !conflict;
    if (!conflict) {
      clear(banner);
      return;
    }
    clear(banner, h('span', {}, 'The file changed since it was loaded.'),
      h('button', { onclick: () => conflict && show(conflict) }, 'Load the new version'),
      h('button.primary', { onclick: () => { revision = conflict ? conflict.revision : revision; conflict = null; save(); } }, 'Overwrite'));
  }

  // Only the answer for the file chosen last is shown (switching quickly must not show the previous file).
  let loading = 0;
  async function load() {
    const ticket = ++loading;
    try {
      if (!view) {
        codeEditor = await loadCodeEditor();
        view ??= new codeEditor.EditorView({ parent: body });
      }
      const config = await invoke('local_mcp_config_read', folderArgs());
      if (ticket === loading) show(config);
    } catch (error) {
      if (ticket !== loading) return;
      path.textContent = '';
      notifyError('Could not read the MCP file', error);
    }
  }

  async function save() {
    if (!view) return;
    try {
      show(await invoke('local_mcp_config_write', { ...folderArgs(), text: view.state.doc.toString(), revision }));
      notify('MCP servers saved');
    } catch (error) {
      const failure = error as { kind?: string; current?: McpConfig } | null;
      if (failure && failure.kind === 'conflict' && failure.current) {
        conflict = failure.current;
        renderBanner();
      } else notifyError('Could not save the MCP file', error);
    }
  }

  async function openExternally() {
    try {
      await invoke('local_mcp_config_open', folderArgs());
    } catch (error) {
      notifyError('Could not open the MCP file', errorText(error));
    }
  }

  on('folders', renderScopes);
  renderScopes();
  let loaded = false;
  return {
    shown() {
      if (!loaded) {
        loaded = true;
        load();
      }
    },
  };
}
