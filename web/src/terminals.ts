// Terminal tabs on the host's shells. Output is acknowledged only once the emulator has processed it, so the
// host stops reading from a shell that prints faster than the page can draw, and Ctrl-C takes effect at once.
import { h, clear } from './dom.js';
import { invoke, channel, errorText, errorCode, logFailure } from './bridge.js';
import type { ChannelHandle } from './commands.js';
import type { Terminal } from '@xterm/xterm';
import type { FitAddon } from '@xterm/addon-fit';
import { on, windowViewId } from './store.js';
import { notifyError } from './notices.js';
import { tabLabel } from './models/terminal.js';
import { loadTerminalEmulator, type TerminalEmulatorModule } from './lazy.js';

const kAckEvery = 64 * 1024;

import { currentTheme, onTheme } from './theme.js';

interface Session {
  name: string;
  /** What the shell last set as its title (OSC 0/2). */
  title: string;
  root: string;
  term: Terminal;
  fit: FitAddon;
  element: HTMLElement;
  events: ChannelHandle;
  received: number;
  processed: number;
  acked: number;
  ended: boolean;
  /** Ended by the host (sign-out, environment switch) rather than by its shell: the exit has no code. */
  endedByHost: boolean;
  reported: boolean;
  ackTimer: number;
}

export function mountTerminals(container: HTMLElement) {
  const tabs = h('div.tabs.terminal-tabs', { role: 'tablist', 'aria-label': 'Terminals' });
  const add = h('button.icon.new-terminal', { title: 'New terminal', 'aria-label': 'New terminal', onclick: () => create() }, '+');
  const screens = h('div.terminal-screens');
  const empty = h('p.muted.terminal-empty', {}, 'Open a folder to start a terminal.');
  container.append(h('div.terminal-bar', {}, tabs, add), empty, screens);

  const viewId = windowViewId();
  let sessions: Session[] = [];
  let active: Session | null = null;
  let root: string | null = null;

  function render(): void {
    empty.hidden = !!root && sessions.length > 0;
    screens.hidden = !empty.hidden;
    empty.textContent = root ? 'No terminal yet. Press + to start one.' : 'Open a folder to start a terminal.';
    add.disabled = !root;
    clear(tabs, sessions.map((session) => {
      const label = tabLabel(session.name, session.title);
      return h(`div.tab${session === active ? '.active' : ''}${session.ended ? '.ended' : ''}`, {
        role: 'tab', dataset: { name: session.name }, 'aria-selected': String(session === active), title: session.title || `Terminal ${session.name}`,
      },
      h('button.tab-label', { onclick: () => activate(session) }, label),
      session.ended ? h('button.icon.tab-restart', { title: 'Restart', 'aria-label': `Restart ${label}`, onclick: () => restart(session) }, '↻') : null,
      h('button.icon.tab-close', { title: 'Close terminal', 'aria-label': `Close ${label}`, onclick: () => closeSession(session) }, '×'));
    }));
    for (const session of sessions) session.element.hidden = session !== active;
  }

  function activate(session: Session | null): void {
    active = session;
    render();
    if (session) {
      fitSoon(session);
      session.term.focus();
    }
  }

  function fitSoon(session: Session): void {
    requestAnimationFrame(() => {
      if (session.element.hidden || !session.element.isConnected) return;
      const buffer = session.term.buffer.active;
      const following = buffer.viewportY >= buffer.baseY;
      try {
        session.fit.fit();
      } catch {
        // not laid out yet
      }
      // Fewer rows right after a write can leave xterm.js's scroll area a few lines short of the bottom, which it
      // takes for the user scrolling up: it then stops following the output. A view that followed it still does.
      if (following) requestAnimationFrame(() => requestAnimationFrame(() => session.term.scrollToBottom()));
    });
  }

  function sendAck(session: Session): void {
    session.ackTimer = 0;
    if (session.ended || session.processed === session.acked) return;
    session.acked = session.processed;
    invoke('local_terminal_ack', { root: session.root, name: session.name, viewId, bytes: session.processed })
      .catch(logFailure(`Could not acknowledge the output of terminal ${session.name}`));
  }

  function makeSession({ Terminal, FitAddon }: TerminalEmulatorModule, name: string, sessionRoot: string): Session {
    const element = h('div.terminal-screen', { dataset: { name } });
    screens.append(element);
    const term = new Terminal({
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 13,
      scrollback: 5000, allowProposedApi: false, theme: { ...currentTheme().terminal },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    const session: Session = { name, title: '', root: sessionRoot, term, fit, element, events: null as unknown as ChannelHandle, received: 0, processed: 0, acked: 0, ended: false, endedByHost: false, reported: false, ackTimer: 0 };
    session.events = channel((item: unknown) => {
      if (item instanceof Uint8Array) {
        session.received += item.length;
        const length = item.length;
        term.write(item, () => {
          session.processed += length;
          if (session.processed - session.acked >= kAckEvery) sendAck(session);
          else if (!session.ackTimer) session.ackTimer = window.setTimeout(() => sendAck(session), 0);
        });
      } else if (item && typeof item === 'object' && (item as { type?: string }).type === 'exit') {
        const code = (item as { code?: number | null }).code;
        session.ended = true;
        session.endedByHost = code == null;
        term.write(`\r\n\x1b[2m[process ${code == null ? 'ended' : `exited with code ${code}`}; ↻ on its tab starts it again]\x1b[0m\r\n`);
        render();
      }
    });
    term.onTitleChange((title) => {
      session.title = title;
      render();
    });
    // Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes; every other key goes to the shell (xterm
    // prevents the default of the keys it sends, so the window's shortcuts leave Ctrl+R, Ctrl+W and the like).
    term.attachCustomKeyEventHandler((event) => {
      if (event.type !== 'keydown' || !event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return true;
      const key = event.key.toLowerCase();
      // Ctrl+Shift+P belongs to the workbench (the command palette), not to the shell.
      if (key === 'p') return false;
      if (key !== 'c' && key !== 'v') return true;
      event.preventDefault();
      event.stopPropagation();
      if (key === 'c') copySelection(session);
      else paste(session);
      return false;
    });
    term.onData((data) => {
      if (session.ended) return;
      invoke('local_terminal_input', { root: session.root, name: session.name, data }).catch((error) => {
        term.write(`\r\n\x1b[31m${errorText(error)}\x1b[0m\r\n`);
      });
    });
    term.onResize(({ cols, rows }) => {
      if (session.ended) return;
      invoke('local_terminal_resize', { root: session.root, name: session.name, cols, rows })
        .catch(logFailure(`Could not resize terminal ${session.name}`));
    });
    new ResizeObserver(() => fitSoon(session)).observe(element);
    return session;
  }

  async function copySelection(session: Session): Promise<void> {
    const text = session.term.getSelection();
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      notifyError('Could not copy', error);
    }
  }

  async function paste(session: Session): Promise<void> {
    if (session.ended) return;
    try {
      const text = await navigator.clipboard.readText();
      if (text) session.term.paste(text);
    } catch (error) {
      notifyError('Could not paste', error);
    }
  }

  async function attach(name: string | null): Promise<Session> {
    const folder = root;
    const emulator = await loadTerminalEmulator();
    if (!folder || root !== folder) throw new Error('The folder was closed while the terminal was starting');
    const session = makeSession(emulator, name || '…', folder);
    // Measured where it will be shown, so that the scrollback that comes first is laid out at the size it is
    // shown at (the screens are hidden while there is no terminal).
    empty.hidden = true;
    screens.hidden = false;
    const size = { cols: 100, rows: 30 };
    try {
      session.fit.fit();
    } catch {
      // keeps the default size
    }
    Object.assign(size, { cols: session.term.cols, rows: session.term.rows });
    try {
      const opened = await invoke('local_terminal_open', {
        root: folder, ...(name ? { name } : {}), cols: size.cols, rows: size.rows, viewId, onOutput: session.events,
      });
      session.name = opened.name;
      session.element.dataset.name = opened.name;
    } catch (error) {
      session.events.close();
      session.term.dispose();
      session.element.remove();
      render();
      throw error;
    }
    sessions.push(session);
    activate(session);
    return session;
  }

  async function create(): Promise<Session | null> {
    if (!root) return null;
    try {
      return await attach(null);
    } catch (error) {
      notifyError('Could not start a terminal', error);
      return null;
    }
  }

  async function closeSession(session: Session): Promise<void> {
    sessions = sessions.filter((other) => other !== session);
    if (active === session) active = sessions[sessions.length - 1] || null;
    render();
    if (!session.ended) {
      try {
        await invoke('local_terminal_close', { root: session.root, name: session.name });
      } catch (error) {
        if (errorCode(error) !== 'not_found') notifyError('Could not close the terminal', error);
      }
    }
    session.events.close();
    session.term.dispose();
    session.element.remove();
    if (active) activate(active);
  }

  function detachAll(): void {
    for (const session of sessions) {
      if (!session.ended) {
        invoke('local_terminal_detach', { root: session.root, name: session.name, viewId })
          .catch(logFailure(`Could not detach from terminal ${session.name}`));
      }
      session.events.close();
      session.term.dispose();
      session.element.remove();
    }
    sessions = [];
    active = null;
  }

  // The shells of this folder keep running across reloads: attach to each again (its scrollback comes first).
  async function reattach(): Promise<void> {
    if (!root) return;
    let running: { name: string; alive: boolean }[] = [];
    try {
      running = await invoke('local_terminal_list', { root });
    } catch (error) {
      notifyError('Could not list the terminals', error);
    }
    for (const terminal of running.filter((item) => item.alive)) {
      try {
        await attach(terminal.name);
      } catch (error) {
        notifyError(`Could not attach to ${terminal.name}`, error);
      }
    }
    if (sessions.length) activate(sessions[0]);
  }

  on('workspace', async (workspace) => {
    detachAll();
    root = workspace ? workspace.root : null;
    render();
    if (root) await reattach();
    render();
  });
  on('panel-shown', () => active && fitSoon(active));
  onTheme((theme) => { for (const session of sessions) session.term.options.theme = { ...theme.terminal }; });
  /** An ended terminal starts again: a new shell in the same place of the tab row. */
  async function restart(session: Session): Promise<void> {
    const index = sessions.indexOf(session);
    const fresh = await create();
    if (!fresh) return;
    sessions = sessions.filter((other) => other !== fresh);
    sessions.splice(Math.max(0, Math.min(index, sessions.length)), 0, fresh);
    await closeSession(session);
    activate(fresh);
  }

  /** How many terminals the host ended since last asked (a sign-out ends them all). */
  function takeEndedByHost(): number {
    const ended = sessions.filter((session) => session.endedByHost && !session.reported);
    for (const session of ended) session.reported = true;
    return ended.length;
  }

  return {
    create,
    restart: () => (active && active.ended ? restart(active) : create()),
    copy: () => active && copySelection(active),
    paste: () => active && paste(active),
    close: () => active && closeSession(active),
    takeEndedByHost,
    liveCount: () => sessions.filter((session) => !session.ended).length,
    sessions: () => sessions,
    active: () => active,
  };
}
