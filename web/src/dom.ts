// A tiny element builder: h('button.primary', { onclick }, 'Save').
export type Child = Node | string | number | null | undefined | false | Child[];
type Props = Record<string, unknown>;

type TagOf<S extends string> = S extends `${infer Name}.${string}` ? Name : S;
type ElementOf<S extends string> = TagOf<S> extends keyof HTMLElementTagNameMap ? HTMLElementTagNameMap[TagOf<S>] : HTMLElement;

export function h<S extends string>(tag: S, props: Props | null = {}, ...children: Child[]): ElementOf<S> {
  const [name, ...classes] = tag.split('.');
  const element = document.createElement(name || 'div');
  if (classes.length) element.className = classes.join(' ');
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) element.addEventListener(key.slice(2), value as EventListener);
    else if (key === 'dataset') Object.assign(element.dataset, value);
    else if (key in element && key !== 'list' && typeof value !== 'string') (element as unknown as Props)[key] = value;
    else element.setAttribute(key, value === true ? '' : String(value));
  }
  append(element, children);
  return element as ElementOf<S>;
}

function append(element: HTMLElement, children: Child[]): void {
  for (const child of (children as unknown[]).flat(Infinity) as Child[]) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
}

export function clear<T extends HTMLElement>(element: T, ...children: Child[]): T {
  element.replaceChildren();
  append(element, children);
  return element;
}

export function formatBytes(size: number | undefined): string {
  const bytes = size ?? 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export { basename, dirname } from './models/paths.js';
