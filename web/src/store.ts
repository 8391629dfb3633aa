// Shared page state with change notifications. The open workspace is remembered (localStorage), so a reload, the
// window of an environment switch or the next start opens it again and attaches to its terminals; the terminal
// view id belongs to one window (sessionStorage).
import type { AuthState, Folder, Workspace } from './commands.js';
import type { Entry } from './commands.js';
import { memoryKey, parseMemory, type WorkspaceMemory } from './models/memory.js';

export const state: { workspace: Workspace | null; folders: Folder[]; auth: AuthState } = {
  workspace: null,
  folders: [],
  auth: { status: 'signed-out' },
};

/** The page's own events between panels, with their details. */
export interface PageEvents {
  workspace: Workspace | null;
  folders: Folder[];
  'files-changed': { kind: string; path: string; from?: string }[];
  'entry-moved': { from: string; to: string };
  'git-changed': string[];
  resync: string;
  'panel-shown': string;
  'active-file': string | null;
  'tree-listing': Entry[];
}

const bus = new EventTarget();

export function on<E extends keyof PageEvents>(name: E, handler: (detail: PageEvents[E]) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<PageEvents[E]>).detail);
  bus.addEventListener(name, listener);
  return () => bus.removeEventListener(name, listener);
}

export function emit<E extends keyof PageEvents>(name: E, detail: PageEvents[E]): void {
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

const kWorkspaceKey = 'kestrin.workspace';
const kViewKey = 'kestrin.viewId';

export function rememberWorkspace(workspace: Workspace | null): void {
  if (workspace) localStorage.setItem(kWorkspaceKey, JSON.stringify(workspace));
  else localStorage.removeItem(kWorkspaceKey);
}

export function rememberedWorkspace(): Workspace | null {
  return readJson<Workspace>(kWorkspaceKey);
}

/** One id per window, kept across reloads: the host replaces this window's old view instead of adding one. */
export function windowViewId(): string {
  let id = sessionStorage.getItem(kViewKey);
  if (!id) {
    id = `w-${crypto.getRandomValues(new Uint32Array(2)).join('-')}`;
    sessionStorage.setItem(kViewKey, id);
  }
  return id;
}

/** A stored JSON value; a damaged one counts as absent (and is logged). */
export function readJson<T>(key: string): T | null {
  const text = localStorage.getItem(key);
  if (text == null) return null;
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    console.warn(`Ignoring damaged stored ${key}: ${String(error)}`);
    return null;
  }
}

/** Stores a JSON value; a full storage is logged, not thrown (the page keeps working without it). */
export function writeJson(key: string, value: unknown): void {
  try {
    if (value == null) localStorage.removeItem(key);
    else localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`Could not store ${key}: ${String(error)}`);
  }
}

/** The kept memory of a workspace (models/memory.ts), read fresh each time. */
export function loadMemory(root: string): WorkspaceMemory {
  return parseMemory(readJson<unknown>(memoryKey(root)));
}

/** Changes part of a workspace's kept memory. */
export function updateMemory(root: string, patch: Partial<WorkspaceMemory>): void {
  writeJson(memoryKey(root), { ...loadMemory(root), ...patch });
}

const kEndedKey = 'kestrin.ended';

/** What the page is about to end (an environment switch recreates the window), said by the next page. */
export function rememberEnding(text: string | null): void {
  writeJson(kEndedKey, text);
}

export function takeEnding(): string | null {
  const text = readJson<unknown>(kEndedKey);
  writeJson(kEndedKey, null);
  return typeof text === 'string' ? text : null;
}
