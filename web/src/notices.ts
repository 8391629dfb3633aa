import { h } from './dom.js';
import { errorText } from './bridge.js';

let area;

export function mountNotices(container) {
  area = container;
}

/** Shows a short message at the bottom right; errors stay until dismissed. */
export function notify(text, kind = 'info', actions = []) {
  if (!area) return;
  const close = () => item.remove();
  const item = h(`div.notice.${kind}`, { role: kind === 'error' ? 'alert' : 'status' },
    h('span.notice-text', {}, text),
    actions.map(([label, run]) => h('button.link', { onclick: () => { close(); run(); } }, label)),
    h('button.icon.notice-close', { title: 'Dismiss', 'aria-label': 'Dismiss', onclick: close }, '×'));
  area.append(item);
  if (kind !== 'error') setTimeout(close, 5000);
}

export function notifyError(prefix, error) {
  notify(`${prefix}: ${errorText(error)}`, 'error');
}
