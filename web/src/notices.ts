// The notices view: the list of models/notices.ts drawn at the bottom right.
import { h, clear } from './dom.js';
import { errorText } from './bridge.js';
import { NoticeList, type NoticeKind } from './models/notices.js';

let area: HTMLElement | null = null;
const list = new NoticeList();
const actionsOf = new Map<number, [string, () => void][]>();
const held = new Set<number>();
let timer = 0;

export function mountNotices(container: HTMLElement): void {
  area = container;
  render();
}

function render(): void {
  if (!area) return;
  const next = list.expire(Date.now(), held);
  for (const id of [...actionsOf.keys()]) if (!list.shown.some((item) => item.id === id)) actionsOf.delete(id);
  clear(area, list.shown.map((notice) => {
    const close = () => { list.remove(notice.id); held.delete(notice.id); render(); };
    return h(`div.notice.${notice.kind}`, {
      role: notice.kind === 'error' ? 'alert' : 'status',
      dataset: { id: String(notice.id) },
      onpointerenter: () => held.add(notice.id),
      onpointerleave: () => { held.delete(notice.id); render(); },
    },
    h('span.notice-text', {}, notice.text),
    notice.count > 1 ? h('span.notice-count', { title: `${notice.count} times` }, `×${notice.count}`) : null,
    (actionsOf.get(notice.id) || []).map(([label, run]) => h('button.link', { onclick: () => { close(); run(); } }, label)),
    h('button.icon.notice-close', { title: 'Dismiss', 'aria-label': 'Dismiss', onclick: close }, '×'));
  }));
  clearTimeout(timer);
  if (next != null) timer = window.setTimeout(render, Math.max(50, next - Date.now()));
}

/** Shows a short message at the bottom right; it goes by itself (errors after a while) or when dismissed. */
export function notify(text: string, kind: NoticeKind = 'info', actions: [string, () => void][] = []): void {
  const notice = list.add(text, kind, Date.now());
  if (actions.length) actionsOf.set(notice.id, actions);
  if (kind === 'error') console.warn(text);
  render();
}

export function notifyError(prefix: string, error: unknown): void {
  notify(`${prefix}: ${errorText(error)}`, 'error');
}
