// CodeMirror and the extensions of every code editor in the workbench. Loaded on first use: the workbench's
// first screen needs none of it.
import { EditorState, type Extension } from '@codemirror/state';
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

export { EditorState, EditorView };

function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
}

const kLanguageNames: Record<string, string> = {
  js: 'JavaScript', mjs: 'JavaScript', cjs: 'JavaScript', jsx: 'JavaScript JSX', ts: 'TypeScript', mts: 'TypeScript',
  tsx: 'TypeScript JSX', json: 'JSON', py: 'Python', c: 'C', h: 'C/C++ header', cc: 'C++', cpp: 'C++', cxx: 'C++',
  hh: 'C++ header', hpp: 'C++ header', css: 'CSS', md: 'Markdown', markdown: 'Markdown',
};

/** The name of the language a file is highlighted as, for the status bar. */
export function languageName(path: string): string {
  return kLanguageNames[extensionOf(path)] || 'Plain text';
}

function languageFor(path: string): Extension {
  const extension = extensionOf(path);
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
export interface EditorCallbacks {
  onChange?: (state: EditorState) => void;
  onCursor?: (state: EditorState) => void;
  save?: () => void;
}

export function editorExtensions(path: string, { onChange, onCursor, save }: EditorCallbacks = {}): Extension[] {
  return [
    lineNumbers(), highlightActiveLineGutter(), foldGutter(), history(), drawSelection(), indentOnInput(),
    bracketMatching(), closeBrackets(), highlightActiveLine(), highlightSelectionMatches(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }), theme, languageFor(path),
    keymap.of([
      ...(save ? [{ key: 'Mod-s', run: () => { save(); return true; } }] : []),
      ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, indentWithTab,
    ]),
    EditorView.updateListener.of((update) => {
      if (update.docChanged && onChange) onChange(update.state);
      else if (update.selectionSet && onCursor) onCursor(update.state);
    }),
  ];
}
