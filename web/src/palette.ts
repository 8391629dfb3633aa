// The command palette (every workbench action, Ctrl+Shift+P) and go-to-file (the tree's listed files, Ctrl+P):
// one list filtered as the user types (models/palette.ts), chosen with the arrow keys and Enter.
import { h, clear } from './dom.js';
import { rank, type Match } from './models/palette.js';

export interface PaletteItem {
  id: string;
  label: string;
  detail?: string;
  keys?: string;
  run(): void;
}

export function mountPalette(container: HTMLElement) {
  const input = h('input.palette-input', { type: 'text', spellcheck: false, 'aria-label': 'Search', 'aria-controls': 'palette-list', 'aria-autocomplete': 'list' });
  const list = h('ul.palette-list', { id: 'palette-list', role: 'listbox' });
  const box = h('div.palette', { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Command palette', hidden: true }, input, list);
  container.append(box);

  let items: PaletteItem[] = [];
  let shown: Match<PaletteItem>[] = [];
  let chosen = 0;
  let returnFocus: HTMLElement | null = null;

  function highlight(text: string, positions: number[]): (Node | string)[] {
    const marked = new Set(positions);
    return [...text].map((char, index) => (marked.has(index) ? h('mark', {}, char) : char));
  }

  function render(): void {
    shown = rank(input.value, items, (item) => (item.detail ? `${item.detail}/${item.label}` : item.label));
    chosen = Math.min(chosen, Math.max(0, shown.length - 1));
    clear(list, shown.length ? shown.map((found, index) => {
      const offset = found.item.detail ? found.item.detail.length + 1 : 0;
      const inLabel = found.positions.filter((at) => at >= offset).map((at) => at - offset);
      return h(`li.palette-item${index === chosen ? '.chosen' : ''}`, {
        role: 'option', id: `palette-item-${index}`, 'aria-selected': String(index === chosen),
        dataset: { id: found.item.id },
        onpointerdown: (event: Event) => event.preventDefault(),
        onclick: () => choose(index),
      },
      h('span.palette-label', {}, highlight(found.item.label, inLabel)),
      found.item.detail ? h('span.palette-detail', {}, found.item.detail) : null,
      found.item.keys ? h('kbd', {}, found.item.keys) : null);
    }) : h('li.palette-none', {}, 'Nothing matches'));
    if (shown.length) input.setAttribute('aria-activedescendant', `palette-item-${chosen}`);
    else input.removeAttribute('aria-activedescendant');
    list.querySelector('.chosen')?.scrollIntoView({ block: 'nearest' });
  }

  function choose(index: number): void {
    const found = shown[index];
    close(false);
    if (found) found.item.run();
  }

  function close(restoreFocus = true): void {
    if (box.hidden) return;
    box.hidden = true;
    if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
    returnFocus = null;
  }

  input.addEventListener('input', () => { chosen = 0; render(); });
  input.addEventListener('keydown', (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown') chosen = Math.min(shown.length - 1, chosen + 1);
    else if (event.key === 'ArrowUp') chosen = Math.max(0, chosen - 1);
    else if (event.key === 'Enter') return choose(chosen);
    else if (event.key === 'Escape') close();
    else return;
    event.preventDefault();
    event.stopPropagation();
    render();
  });
  input.addEventListener('blur', () => close(false));

  return {
    open(what: string, choices: PaletteItem[], placeholder: string): void {
      if (box.hidden) returnFocus = document.activeElement as HTMLElement | null;
      items = choices;
      box.dataset.mode = what;
      box.setAttribute('aria-label', placeholder);
      input.placeholder = placeholder;
      input.value = '';
      chosen = 0;
      box.hidden = false;
      render();
      input.focus();
    },
    close,
    get isOpen() { return !box.hidden; },
  };
}
