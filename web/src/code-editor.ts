// CodeMirror and the extensions of every code editor in the workbench. Loaded on first use: the workbench's
// first screen needs none of it.
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, HighlightStyle, bracketMatching, indentOnInput, foldGutter, foldKeymap } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';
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

// Colours come from CSS variables (theme.ts sets them from models/theme.ts), so a theme change needs no new state.
const theme = EditorView.theme({
  '&': { height: '100%', backgroundColor: 'var(--editor-background)', color: 'var(--editor-foreground)' },
  '.cm-content': { caretColor: 'var(--editor-cursor)', fontFamily: 'var(--mono)' },
  '.cm-gutters': { backgroundColor: 'var(--editor-background)', color: 'var(--editor-gutter)', border: 'none' },
  '.cm-activeLine': { backgroundColor: 'var(--editor-active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--editor-active-line)', color: 'var(--editor-foreground)' },
  '&.cm-focused .cm-cursor': { borderLeftColor: 'var(--editor-cursor)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: 'var(--editor-selection) !important' },
  '.cm-panels, .cm-tooltip': { backgroundColor: 'var(--panel)', color: 'var(--text)', borderColor: 'var(--line)' },
  '.cm-searchMatch': { outline: '1px solid var(--accent)' },
  '.cm-matchingBracket': { outline: '1px solid var(--muted)' },
});

const v = (token: string) => `var(--tok-${token})`;
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.operatorKeyword, t.definitionKeyword, t.modifier, t.self], color: v('keyword') },
  { tag: [t.string, t.special(t.string), t.character, t.docString], color: v('string') },
  { tag: [t.number, t.integer, t.float], color: v('number') },
  { tag: [t.comment, t.lineComment, t.blockComment, t.docComment], color: v('comment'), fontStyle: 'italic' },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.macroName], color: v('function') },
  { tag: [t.typeName, t.className, t.namespace, t.standard(t.typeName)], color: v('type') },
  { tag: [t.propertyName, t.definition(t.propertyName)], color: v('property') },
  { tag: [t.operator, t.arithmeticOperator, t.logicOperator, t.compareOperator, t.updateOperator], color: v('operator') },
  { tag: [t.bool, t.null, t.atom, t.constant(t.variableName)], color: v('atom') },
  { tag: [t.regexp, t.escape], color: v('regexp') },
  { tag: [t.tagName, t.angleBracket], color: v('tag') },
  { tag: [t.attributeName], color: v('attribute') },
  { tag: [t.meta, t.processingInstruction, t.annotation], color: v('meta') },
  { tag: [t.heading, t.heading1, t.heading2, t.heading3], color: v('heading'), fontWeight: 'bold' },
  { tag: [t.link, t.url], color: v('link'), textDecoration: 'underline' },
  { tag: [t.strong], fontWeight: 'bold' },
  { tag: [t.emphasis], fontStyle: 'italic' },
  { tag: [t.invalid], color: v('invalid') },
  { tag: [t.variableName, t.definition(t.variableName)], color: v('variable') },
  { tag: [t.punctuation, t.separator, t.bracket, t.paren, t.brace, t.squareBracket], color: v('punctuation') },
]);

/** The extensions of a code editor; `onChange` is told about edits, `save` runs on Ctrl+S inside it. */
export interface EditorCallbacks {
  onChange?: (state: EditorState) => void;
  onCursor?: (state: EditorState) => void;
  save?: () => void;
  /** The file's own line break when it is not "\n" (models/line-breaks.ts): lines are joined with it again. */
  lineSeparator?: string | null;
}

export function editorExtensions(path: string, { onChange, onCursor, save, lineSeparator }: EditorCallbacks = {}): Extension[] {
  return [
    ...(lineSeparator ? [EditorState.lineSeparator.of(lineSeparator)] : []),
    lineNumbers(), highlightActiveLineGutter(), foldGutter(), history(), drawSelection(), indentOnInput(),
    bracketMatching(), closeBrackets(), highlightActiveLine(), highlightSelectionMatches(),
    syntaxHighlighting(highlight), theme, languageFor(path),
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
