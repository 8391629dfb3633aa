// What the workbench keeps of a workspace between visits (reload, environment switch, restart): the open tabs,
// the unsaved text of edited ones with the etag of the version the edits started from, the open folders of the
// tree and the sizes of the sidebar and the panel. Stored as JSON under one key per workspace.

export interface Draft {
  text: string;
  /** The etag of the file as it was read when the edits began. */
  etag: string;
}

export interface Layout { sidebar: number; panel: number }

export interface WorkspaceMemory {
  tabs: string[];
  active: string | null;
  drafts: Record<string, Draft>;
  expanded: string[];
  layout?: Layout;
}

export const kLayoutDefault: Layout = { sidebar: 300, panel: 300 };

export function memoryKey(root: string): string {
  return `kestrin.memory:${root}`;
}

export function emptyMemory(): WorkspaceMemory {
  return { tabs: [], active: null, drafts: {}, expanded: [] };
}

/** A stored memory made safe to use: members of the wrong type are dropped instead of trusted. */
export function parseMemory(value: unknown): WorkspaceMemory {
  const memory = emptyMemory();
  if (!value || typeof value !== 'object') return memory;
  const stored = value as Record<string, unknown>;
  const strings = (list: unknown) => (Array.isArray(list) ? list.filter((item): item is string => typeof item === 'string') : []);
  memory.tabs = strings(stored.tabs);
  memory.expanded = strings(stored.expanded);
  memory.active = typeof stored.active === 'string' ? stored.active : null;
  if (stored.drafts && typeof stored.drafts === 'object') {
    for (const [path, draft] of Object.entries(stored.drafts as Record<string, unknown>)) {
      const { text, etag } = (draft || {}) as Record<string, unknown>;
      if (typeof text === 'string' && typeof etag === 'string') memory.drafts[path] = { text, etag };
    }
  }
  const layout = stored.layout as Record<string, unknown> | undefined;
  if (layout && typeof layout.sidebar === 'number' && typeof layout.panel === 'number') {
    memory.layout = { sidebar: layout.sidebar, panel: layout.panel };
  }
  return memory;
}

/** How a tab with a kept draft opens, given the file on disk now (null: it is gone). */
export type Restored =
  | { kind: 'clean' }
  | { kind: 'draft'; text: string }
  | { kind: 'conflict'; text: string; diskEtag: string };

export function restoreDraft(draft: Draft | undefined, disk: { text: string; etag: string } | null): Restored {
  if (!draft) return { kind: 'clean' };
  if (!disk) return { kind: 'conflict', text: draft.text, diskEtag: '' };
  if (draft.text === disk.text) return { kind: 'clean' };
  if (draft.etag === disk.etag) return { kind: 'draft', text: draft.text };
  return { kind: 'conflict', text: draft.text, diskEtag: disk.etag };
}

/** Open tabs as the editor holds them. */
export interface TabState { path: string; text: string | null; saved: string; etag: string; conflictEtag: string | null }

/** The memory of the editor's tabs: every tab, and a draft for each with unsaved text. */
export function rememberTabs(tabs: readonly TabState[], active: string | null): Pick<WorkspaceMemory, 'tabs' | 'active' | 'drafts'> {
  const drafts: Record<string, Draft> = {};
  for (const tab of tabs) {
    if (tab.text != null && tab.text !== tab.saved) drafts[tab.path] = { text: tab.text, etag: tab.etag };
  }
  return { tabs: tabs.map((tab) => tab.path), active, drafts };
}

/** The tab to show after closing `closing`: its right neighbour, else its left one. */
export function tabAfterClose(tabs: readonly string[], closing: string, active: string | null): string | null {
  if (active !== closing) return active;
  const index = tabs.indexOf(closing);
  const rest = tabs.filter((path) => path !== closing);
  return rest[Math.min(index, rest.length - 1)] ?? null;
}

/** A size kept inside its bounds (a window smaller than when it was stored gets a smaller panel). */
export function clampSize(size: number, min: number, max: number): number {
  if (!Number.isFinite(size)) return min;
  return Math.round(Math.min(Math.max(size, min), Math.max(min, max)));
}
