// Local runs: a session with the local agent runtime. Lines from the runtime are shown as they come; the
// host's message policy may refuse a message, which is shown beside it.
import { h, clear } from './dom.js';
import { config, invoke, channel, errorText } from './bridge.js';
import type { ChannelHandle } from './commands.js';

export function mountRuntime(container: HTMLElement): { available: boolean; start(id?: string): void } {
  if (!config.localRuns) {
    container.append(h('p.muted', {}, 'Local runs are not installed with this build.'));
    return { available: false, start() {} };
  }
  const sessionId: HTMLInputElement = h('input.session-id', { value: 'run-1', 'aria-label': 'Session id', size: 12 });
  const openButton = h('button.primary', { onclick: () => open() }, 'Start session');
  const closeButton = h('button', { disabled: true, onclick: () => close() }, 'Stop');
  const log = h('div.runtime-log', { role: 'log', 'aria-live': 'polite' });
  const line: HTMLTextAreaElement = h('textarea.runtime-input', {
    rows: 2, placeholder: 'One JSON message with its type in "t"',
    'aria-label': 'Message to the runtime',
    onkeydown: (event: KeyboardEvent) => { if (event.key === 'Enter' && !event.shiftKey) { event.preventDefault(); send(); } },
  });
  const sendButton = h('button', { disabled: true, onclick: () => send() }, 'Send');
  container.append(
    h('div.runtime-bar', {}, h('label', {}, 'Session ', sessionId), openButton, closeButton,
      h('span.muted', {}, `Library: ${config.localRuns.libraryDir}`)),
    log, h('div.runtime-compose', {}, line, sendButton));

  let current: { id: string; events: ChannelHandle } | null = null;

  function print(kind: string, text: string): void {
    log.append(h(`div.runtime-line.${kind}`, {}, text));
    log.scrollTop = log.scrollHeight;
  }

  function setOpen(open: boolean): void {
    openButton.disabled = open;
    closeButton.disabled = !open;
    sendButton.disabled = !open;
    sessionId.disabled = open;
  }

  async function open(id = sessionId.value.trim()) {
    if (!id) return;
    if (current) await close();
    sessionId.value = id;
    const events = channel((item: unknown) => {
      if (typeof item === 'string') {
        let parsed: { t?: string; code?: number | null } | null = null;
        try {
          parsed = JSON.parse(item);
        } catch {
          // shown as it came
        }
        if (parsed && parsed.t === 'exit') {
          print('system', `Runtime ended${parsed.code == null ? '' : ` (code ${parsed.code})`}`);
          finish();
        } else print('in', item);
      } else if (item && typeof item === 'object') {
        const message = item as { t?: string; type?: string };
        if (message.t === 'exit' || message.type === 'exit') {
          print('system', 'Runtime ended');
          finish();
        } else print('in', JSON.stringify(item));
      }
    });
    current = { id, events };
    setOpen(true);
    clear(log);
    print('system', `Starting session ${id}…`);
    try {
      await invoke('local_runtime_open', { id, onMessage: events });
      print('system', 'Session open');
    } catch (error) {
      print('error', errorText(error));
      finish();
    }
  }

  function finish() {
    if (current) current.events.close();
    current = null;
    setOpen(false);
  }

  async function close() {
    if (!current) return;
    try {
      await invoke('local_runtime_close', { id: current.id });
    } catch (error) {
      print('error', errorText(error));
    }
    finish();
  }

  async function send() {
    if (!current || !line.value.trim()) return;
    const session = current;
    const text = line.value.trim();
    print('out', text);
    try {
      await invoke('local_runtime_send', { id: session.id, line: text });
      line.value = '';
    } catch (error) {
      print('refused', `Refused: ${errorText(error)}`);
    }
  }

  return { available: true, start: (id) => open(id || `run-${Date.now().toString(36)}`) };
}
