// Applies the colour theme: the desktop's preference (prefers-color-scheme, followed as it changes) unless the
// user chose one in the palette. The page learns of changes through the 'theme' event.
import { themes, cssVariables, type Theme, type ThemeName } from './models/theme.js';

export type ThemeChoice = ThemeName | 'system';
const kChoiceKey = 'kestrin.theme';
const media = window.matchMedia('(prefers-color-scheme: light)');
const listeners = new Set<(theme: Theme) => void>();

function storedChoice(): ThemeChoice {
  const value = localStorage.getItem(kChoiceKey);
  return value === 'dark' || value === 'light' ? value : 'system';
}

let choice: ThemeChoice = storedChoice();

export function currentTheme(): Theme {
  if (choice !== 'system') return themes[choice];
  return media.matches ? themes.light : themes.dark;
}

function apply(): void {
  const theme = currentTheme();
  const root = document.documentElement;
  for (const [name, value] of Object.entries(cssVariables(theme))) root.style.setProperty(name, value);
  root.dataset.theme = theme.name;
  root.style.colorScheme = theme.name;
  for (const listener of listeners) listener(theme);
}

export function chooseTheme(next: ThemeChoice): void {
  choice = next;
  if (next === 'system') localStorage.removeItem(kChoiceKey);
  else localStorage.setItem(kChoiceKey, next);
  apply();
}

export function themeChoice(): ThemeChoice {
  return choice;
}

export function onTheme(listener: (theme: Theme) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

media.addEventListener('change', () => { if (choice === 'system') apply(); });
apply();
