// Terminal tabs on the host's shells. Output is acknowledged only once the emulator has processed it, so the
// host stops reading from a shell that prints faster than the page can draw, and Ctrl-C takes effect at once.
import { h, clear } from './dom.js';
import { invoke, channel, errorText } from './bridge.js';
import { state, on, windowViewId } from './store.js';
import { notifyError } from './notices.js';
import { loadTerminalEmulator } from './lazy.js';

const kAckEvery = 64 * 1024;

const theme = {
  background: '#0c0c0d', foreground: '#e6e6e6', cursor: '#f0f0f0', selectionBackground: '#2d4f7c',
};

export function mountTerminals(container) {
  const tabs = h('div.tabs.terminal-tabs', { role: 'tablist', 'aria-label': 'Terminals' });
  const add = h('button.icon.new-terminal', { title: 'New terminal', 'aria-label': 'New terminal', onclick: () => create() }, '+');
  const screens = h('div.terminal-screens');
  const empty = h('p.muted.terminal-empty', {}, 'Open a folder to start a terminal.');
  container.append(h('div.terminal-bar', {}, tabs, add), empty, screens);

  const viewId = windowViewId();
  let sessions = []; // { name, root, term, fit, element, events, received, processed, acked, ended }
  let active = null;
  let root = null;

  function render() {
    empty.hidden = !!root && sessions.length > 0;
    screens.hidden = !empty.hidden;
    empty.textContent = root ? 'No terminal yet. Press + to start one.' : 'Open a folder to start a terminal.';
    add.disabled = !root;
    clear(tabs, sessions.map((session) => h(`div.tab${session === active ? '.active' : ''}${session.ended ? '.ended' : ''}`, {
      role: 'tab', dataset: { name: session.name }, 'aria-selected': String(session === active),
    },
    h('button.tab-label', { onclick: () => activate(session) }, session.name),
    h('button.icon.tab-close', { title: 'Close terminal', 'aria-label': `Close ${session.name}`, onclick: () => closeSession(session) }, '×'))));
    for (const session of sessions) session.element.hidden = session !== active;
  }

  function activate(session) {
    active = session;
    render();
    if (session) {
      fitSoon(session);
      session.term.focus();
    }
  }

  function fitSoon(session) {
    requestAnimationFrame(() => {
      if (session.element.hidden || !session.element.isConnected) return;
      try {
        session.fit.fit();
      } catch {
        // not laid out yet
      }
    });
  }

  function sendAck(session) {
    session.ackTimer = 0;
    if (session.ended || session.processed === session.acked) return;
    session.acked = session.processed;
    invoke('local_terminal_ack', { root: session.root, name: session.name, viewId, bytes: session.processed }).catch(() => {});
  }

  function makeSession({ Terminal, FitAddon }, name, sessionRoot) {
    const element = h('div.terminal-screen', { dataset: { name } });
    screens.append(element);
    const term = new Terminal({
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 13, theme,
      scrollback: 5000, allowProposedApi: false,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    const session = { name, root: sessionRoot, term, fit, element, received: 0, processed: 0, acked: 0, ended: false, ackTimer: 0 };
    session.events = channel((item) => {
      if (item instanceof Uint8Array) {
        session.received += item.length;
        const length = item.length;
        term.write(item, () => {
          session.processed += length;
          if (session.processed - session.acked >= kAckEvery) sendAck(session);
          else if (!session.ackTimer) session.ackTimer = setTimeout(() => sendAck(session), 0);
        });
      } else if (item && item.type === 'exit') {
        session.ended = true;
        term.write(`\r\n\x1b[2m[process exited${item.code == null ? '' : ` with code ${item.code}`}]\x1b[0m\r\n`);
        render();
      }
    });
    term.onData((data) => {
      if (session.ended) return;
      invoke('local_terminal_input', { root: session.root, name: session.name, data }).catch((error) => {
        term.write(`\r\n\x1b[31m${errorText(error)}\x1b[0m\r\n`);
      });
    });
    term.onResize(({ cols, rows }) => {
      if (session.ended) return;
      invoke('local_terminal_resize', { root: session.root, name: session.name, cols, rows }).catch(() => {});
    });
    new ResizeObserver(() => fitSoon(session)).observe(element);
    return session;
  }

  async function attach(name) {
    const folder = root;
    const emulator = await loadTerminalEmulator();
    if (root !== folder) throw new Error('The folder was closed while the terminal was starting');
    const session = makeSession(emulator, name || '…', root);
    const size = { cols: 100, rows: 30 };
    try {
      session.fit.fit();
    } catch {
      // keeps the default size
    }
    Object.assign(size, { cols: session.term.cols, rows: session.term.rows });
    try {
      const opened = await invoke('local_terminal_open', {
        root, ...(name ? { name } : {}), cols: size.cols, rows: size.rows, viewId, onOutput: session.events,
      });
      session.name = opened.name;
      session.element.dataset.name = opened.name;
    } catch (error) {
      session.events.close();
      session.term.dispose();
      session.element.remove();
      throw error;
    }
    sessions.push(session);
    activate(session);
    return session;
  }

  async function create() {
    if (!root) return null;
    try {
      return await attach(null);
    } catch (error) {
      notifyError('Could not start a terminal', error);
      return null;
    }
  }

  async function closeSession(session) {
    sessions = sessions.filter((other) => other !== session);
    if (active === session) active = sessions[sessions.length - 1] || null;
    render();
    if (!session.ended) {
      try {
        await invoke('local_terminal_close', { root: session.root, name: session.name });
      } catch (error) {
        if (!(error && error.code === 'not_found')) notifyError('Could not close the terminal', error);
      }
    }
    session.events.close();
    session.term.dispose();
    session.element.remove();
    if (active) activate(active);
  }

  function detachAll() {
    for (const session of sessions) {
      if (!session.ended) invoke('local_terminal_detach', { root: session.root, name: session.name, viewId }).catch(() => {});
      session.events.close();
      session.term.dispose();
      session.element.remove();
    }
    sessions = [];
    active = null;
  }

  // The shells of this folder keep running across reloads: attach to each again (its scrollback comes first).
  async function reattach() {
    let running = [];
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
  return {
    create,
    sessions: () => sessions,
    active: () => active,
  };
}
