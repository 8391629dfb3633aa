// The workbench's two colour themes: dark (the default) and light (for a light desktop, chosen through
// prefers-color-scheme). Every colour of the interface, the code editor and the terminals comes from here; the
// syntax colours are held to 4.5:1 contrast against the editor's background and its active line by a test.

export type ThemeName = 'dark' | 'light';

export const kTokens = [
  'keyword', 'string', 'number', 'comment', 'function', 'type', 'property', 'operator', 'atom', 'regexp',
  'tag', 'attribute', 'meta', 'heading', 'link', 'invalid', 'variable', 'punctuation',
] as const;
export type Token = typeof kTokens[number];

export interface Theme {
  name: ThemeName;
  /** Interface colours, set as CSS variables of the same names. */
  ui: {
    bg: string; panel: string; raised: string; hover: string; line: string; text: string; muted: string;
    accent: string; accentText: string; danger: string; warn: string; warnBg: string; selectedRow: string;
  };
  editor: { background: string; foreground: string; activeLine: string; gutter: string; selection: string; cursor: string };
  syntax: Record<Token, string>;
  terminal: { background: string; foreground: string; cursor: string; selectionBackground: string };
}

export const themes: Record<ThemeName, Theme> = {
  dark: {
    name: 'dark',
    ui: {
      bg: '#0a0a0a', panel: '#121214', raised: '#1a1a1d', hover: '#232328', line: '#2a2a30', text: '#e6e6e6', muted: '#9a9aa3',
      accent: '#2c6bdc', accentText: '#ffffff', danger: '#ff7b7b', warn: '#f3c969', warnBg: '#3b2f0a', selectedRow: '#1f3354',
    },
    editor: { background: '#0f0f10', foreground: '#e6e6e6', activeLine: '#18181b', gutter: '#8a8a93', selection: '#2d4f7c', cursor: '#f0f0f0' },
    syntax: {
      keyword: '#c792ea', string: '#a5d6a7', number: '#f78c6c', comment: '#8b949e', function: '#82aaff', type: '#ffcb6b',
      property: '#89ddff', operator: '#d4d4d4', atom: '#ff9cac', regexp: '#f07178', tag: '#f07178', attribute: '#ffcb6b',
      meta: '#b0b8c4', heading: '#82aaff', link: '#89ddff', invalid: '#ff7b7b', variable: '#e6e6e6', punctuation: '#b8b8c0',
    },
    terminal: { background: '#0c0c0d', foreground: '#e6e6e6', cursor: '#f0f0f0', selectionBackground: '#2d4f7c' },
  },
  light: {
    name: 'light',
    ui: {
      bg: '#ffffff', panel: '#f4f5f7', raised: '#ffffff', hover: '#e8eaee', line: '#d5d8de', text: '#1f2328', muted: '#59636e',
      accent: '#0b5cd5', accentText: '#ffffff', danger: '#c4223f', warn: '#7a4d00', warnBg: '#fff4d6', selectedRow: '#dbe7fb',
    },
    editor: { background: '#ffffff', foreground: '#1f2328', activeLine: '#f3f5f8', gutter: '#6a737d', selection: '#c8dcfb', cursor: '#1f2328' },
    syntax: {
      keyword: '#8331d6', string: '#2b7030', number: '#b0450a', comment: '#646d77', function: '#1c5fb8', type: '#875600',
      property: '#0b6a82', operator: '#383a42', atom: '#c4223f', regexp: '#a3157a', tag: '#b31d28', attribute: '#875600',
      meta: '#57606a', heading: '#1c5fb8', link: '#0b6a82', invalid: '#c4223f', variable: '#1f2328', punctuation: '#4b525a',
    },
    terminal: { background: '#ffffff', foreground: '#1f2328', cursor: '#1f2328', selectionBackground: '#c8dcfb' },
  },
};

/** The CSS variables of a theme: --bg, --panel, …, --editor-background, --tok-keyword, … */
export function cssVariables(theme: Theme): Record<string, string> {
  const variables: Record<string, string> = {};
  const kebab = (name: string) => name.replace(/[A-Z]/g, (char) => `-${char.toLowerCase()}`);
  for (const [name, value] of Object.entries(theme.ui)) variables[`--${kebab(name)}`] = value;
  for (const [name, value] of Object.entries(theme.editor)) variables[`--editor-${kebab(name)}`] = value;
  for (const [name, value] of Object.entries(theme.syntax)) variables[`--tok-${name}`] = value;
  variables['--terminal-background'] = theme.terminal.background;
  return variables;
}

function channel(value: number): number {
  const c = value / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** The relative luminance of a #rrggbb colour (WCAG 2). */
export function luminance(hex: string): number {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!match) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = match.slice(1).map((part) => channel(parseInt(part, 16)));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** The WCAG contrast ratio of two #rrggbb colours (1 to 21). */
export function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}
