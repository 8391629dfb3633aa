// The explorer's state: the listed folders of one workspace, which of them are open, and what a batch of the
// watcher's events means for them. No DOM here; the view (tree.ts) lists folders through the host and draws rows.
import type { Entry } from '../commands.js';
import { dirname, isWithin } from './paths.js';

export interface FolderNode {
  entries: Entry[];
  cursor?: string;
  truncated: boolean;
  expanded: boolean;
  loading: boolean;
  pages: number;
  error: unknown;
}

export interface WatchEvent { kind: string; path: string; from?: string }
export interface VisibleRow { entry: Entry; depth: number }

export class TreeModel {
  readonly nodes = new Map<string, FolderNode>();

  constructor(readonly root: string) {}

  /** The node of a folder, made (open, not listed yet) when missing. */
  node(path: string): FolderNode {
    let node = this.nodes.get(path);
    if (!node) {
      node = { entries: [], truncated: false, expanded: true, loading: false, pages: 0, error: null };
      this.nodes.set(path, node);
    }
    return node;
  }

  /**
   * The listed folders that a batch of watcher events touches: the parent of every changed path (its children
   * changed) and a changed path that is itself a listed folder; for a rename both ends. A removed or renamed
   * listed folder is forgotten with everything under it, so it is listed afresh when opened again.
   */
  foldersToRelist(events: readonly WatchEvent[]): Set<string> {
    const folders = new Set<string>();
    const touch = (path: string) => {
      const parent = dirname(path);
      if (this.nodes.has(parent)) folders.add(parent);
      if (this.nodes.has(path)) folders.add(path);
    };
    for (const event of events) {
      touch(event.path);
      if (event.from) touch(event.from);
      const gone = event.kind === 'delete' ? event.path : event.from;
      if (gone && gone !== this.root && this.nodes.has(gone)) {
        this.forget(gone);
        folders.delete(gone);
        for (const folder of [...folders]) if (isWithin(folder, gone)) folders.delete(folder);
      }
    }
    return folders;
  }

  /** Forgets the listing of `path` and of every folder below it. */
  forget(path: string): void {
    for (const key of [...this.nodes.keys()]) if (isWithin(key, path)) this.nodes.delete(key);
  }

  /** The rows shown, in order: the entries of open folders, depth first. */
  visibleRows(): VisibleRow[] {
    const rows: VisibleRow[] = [];
    const walk = (path: string, depth: number) => {
      const node = this.nodes.get(path);
      if (!node || !node.expanded) return;
      for (const entry of node.entries) {
        rows.push({ entry, depth });
        if (entry.type === 'directory') walk(entry.path, depth + 1);
      }
    };
    walk(this.root, 0);
    return rows;
  }

  /** The open folders below the root, to keep across reloads. */
  expandedFolders(): string[] {
    return [...this.nodes.entries()].filter(([path, node]) => path !== this.root && node.expanded).map(([path]) => path);
  }

  /** The folders between the root and `path` (outermost first), which must be open for its row to show. */
  ancestors(path: string): string[] {
    if (!isWithin(path, this.root) || path === this.root) return [];
    const chain: string[] = [];
    for (let folder = dirname(path); folder !== this.root && isWithin(folder, this.root); folder = dirname(folder)) {
      chain.unshift(folder);
    }
    return chain;
  }

  /** Every listed entry, e.g. for go-to-file. */
  listedEntries(): Entry[] {
    return [...this.nodes.values()].flatMap((node) => node.entries);
  }

  find(path: string): Entry | undefined {
    return this.nodes.get(dirname(path))?.entries.find((entry) => entry.path === path);
  }
}

/**
 * The row the arrow keys move to from `current` (an index into `rows`, -1 for none):
 * Up/Down step, Home/End jump, Left goes to the parent folder's row when the row is not an open folder.
 */
export function moveSelection(rows: readonly VisibleRow[], current: number, key: string, isOpen: (path: string) => boolean): number {
  if (!rows.length) return -1;
  switch (key) {
    case 'ArrowDown': return Math.min(rows.length - 1, current + 1);
    case 'ArrowUp': return current < 0 ? 0 : Math.max(0, current - 1);
    case 'Home': return 0;
    case 'End': return rows.length - 1;
    case 'ArrowLeft': {
      const row = rows[current];
      if (!row || (row.entry.type === 'directory' && isOpen(row.entry.path))) return current;
      const parent = dirname(row.entry.path);
      const index = rows.findIndex((other) => other.entry.path === parent);
      return index < 0 ? current : index;
    }
    default: return current;
  }
}
