// Measures the bridge against the raw web-view mechanisms it is built on, in rounds that reverse the order of
// the sides every other round, and prints min/median/max of each ratio (bridge over raw; the terminal over the bridge's own channel).
const host = window.__KESTRIN__;
const raw = window.webkit.messageHandlers.rawping;
const ROUNDS = 7;
const ROUND_TRIPS = 300;
const PUSH_ITEMS = 64;
const PUSH_ITEM_SIZE = 256 * 1024;

async function roundTrips(call) {
  const start = performance.now();
  for (let i = 0; i < ROUND_TRIPS; i++) await call(i);
  return ((performance.now() - start) * 1000) / ROUND_TRIPS;
}

// The bridge's command round trip and the raw script-message round trips carry the same message: the page's
// call (name, arguments, document) goes out, an object of the same size comes back. The raw side has two
// ways: the object posted as it is (the web view copies it across and back), or written out as JSON text and
// read back from it, as the bridge carries its calls. The bridge is compared with the faster of the two.
const bridgeRoundTrip = () => roundTrips((i) => host.invoke('e2e_echo_main', { value: i }));
const rawObjectRoundTrip = () =>
  roundTrips((i) => raw.postMessage({ cmd: 'e2e_echo_main', args: { value: i }, doc: 'x' }));
const rawTextRoundTrip = () =>
  roundTrips((i) => raw.postMessage(JSON.stringify({ cmd: 'e2e_echo_main', args: { value: i }, doc: 'x' }))
    .then((reply) => JSON.parse(reply)));

// Both pushes carry PUSH_ITEMS distinct items (each encoded by the host and decoded by the page) and end when
// the page has every byte.
function channelPush() {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    let start;
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) { bytes += item.length; return; }
      if (bytes !== PUSH_ITEMS * PUSH_ITEM_SIZE) reject(new Error(`channel: received ${bytes} bytes`));
      resolve(bytes / ((performance.now() - start) / 1000) / 1e6);
    });
    start = performance.now();
    host.invoke('e2e_stream', { count: PUSH_ITEMS, size: PUSH_ITEM_SIZE, onItem: channel }).catch(reject);
  });
}

function decode(text) {
  return typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(text)
    : Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

function rawPush() {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    const start = performance.now();
    window.__benchRawPush = (text, last) => {
      bytes += decode(text).length;
      if (!last) return;
      if (bytes !== PUSH_ITEMS * PUSH_ITEM_SIZE) reject(new Error(`raw push: received ${bytes} bytes`));
      resolve(bytes / ((performance.now() - start) / 1000) / 1e6);
    };
    host.invoke('bench_raw_push', { count: PUSH_ITEMS, size: PUSH_ITEM_SIZE }).catch(reject);
  });
}

// The same bytes through a terminal (a shell running `cat` on a pseudo-terminal, acknowledged as they arrive)
// and through the bridge's own channel in items of the terminal's read size. Needs an approved folder holding
// "terminal-bench.txt" (scripts/bench-bridge.sh seeds both).
const TERMINAL_ITEM_SIZE = 64 * 1024;
async function terminalThroughput(root, round) {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    let items = 0;
    let acknowledged = 0;
    let start;
    const name = 'bench' + round;
    // Acknowledges every 128 KiB, well inside the host's 1 MiB window, as a terminal panel would.
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) {
        bytes += item.length;
        items += 1;
        if (bytes - acknowledged >= 128 * 1024) {
          acknowledged = bytes;
          host.invoke('local_terminal_ack', { root, name, viewId: 'bench', bytes });
        }
        return;
      }
      resolve({ bytes, itemBytes: bytes / Math.max(1, items), mbps: bytes / ((performance.now() - start) / 1000) / 1e6 });
    });
    start = performance.now();
    host.invoke('local_terminal_open', { root, name, cols: 80, rows: 24, viewId: 'bench', onOutput: channel })
      .then(() => host.invoke('local_terminal_input', { root, name, data: 'exec cat ' + root + '/terminal-bench.txt\n' }))
      .catch(reject);
  });
}

// The same `cat` through a pseudo-terminal straight into a channel, with no terminal around it.
// With `discard`, the host reads the pseudo-terminal into nothing: the most any terminal can carry here.
function ptyChannelThroughput(root, total, discard = false) {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    const start = performance.now();
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) { bytes += item.length; return; }
      resolve((discard ? total : bytes) / ((performance.now() - start) / 1000) / 1e6);
    });
    host.invoke('bench_pty_stream', { path: root + '/terminal-bench.txt', onItem: channel, discard }).catch(reject);
  });
}

function sameSizeChannelThroughput(total) {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    const count = Math.ceil(total / TERMINAL_ITEM_SIZE);
    const start = performance.now();
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) { bytes += item.length; return; }
      resolve(bytes / ((performance.now() - start) / 1000) / 1e6);
    });
    host.invoke('e2e_stream', { count, size: TERMINAL_ITEM_SIZE, onItem: channel }).catch(reject);
  });
}

// One round measures every side, the order reversed every other round so none always runs first or last.
// Returns the results in the sides' order.
async function inTurn(round, ...sides) {
  const order = sides.map((_, index) => index);
  if (round % 2 === 1) order.reverse();
  const results = new Array(sides.length);
  for (const index of order) results[index] = await sides[index]();
  return results;
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const round = (x) => Math.round(x * 1000) / 1000;
  return { min: round(sorted[0]), median: round(sorted[Math.floor(sorted.length / 2)]), max: round(sorted[sorted.length - 1]) };
}

async function main() {
  // Warm-up of every path, so the first round does not pay for compiling the page's code.
  await roundTrips((i) => host.invoke('e2e_echo_main', { value: i }));
  await rawObjectRoundTrip();
  await rawTextRoundTrip();
  await channelPush();
  await rawPush();

  const folders = await host.invoke('local_folders_list', {});
  const root = folders.length ? folders[0].path : null;
  const roundTrip = [], push = [], terminal = [], terminalOverPty = [], barePty = [];
  const figures = { bridgeMicros: [], rawObjectMicros: [], rawTextMicros: [], rawMicros: [], channelMBps: [], rawPushMBps: [],
    terminalMBps: [], sameSizeChannelMBps: [], ptyChannelMBps: [], barePtyMBps: [], terminalItemBytes: [] };
  // The terminal's byte count (the pseudo-terminal turns each line feed into two bytes) sizes the channel runs
  // it is compared with, so a first terminal run, untimed, learns it.
  const terminalBytes = root ? (await terminalThroughput(root, 'warm')).bytes : 0;
  for (let round = 0; round < ROUNDS; round++) {
    const [bridgeMicros, rawObjectMicros, rawTextMicros] =
      await inTurn(round, bridgeRoundTrip, rawObjectRoundTrip, rawTextRoundTrip);
    const rawMicros = Math.min(rawObjectMicros, rawTextMicros);
    const [channelMBps, rawPushMBps] = await inTurn(round, channelPush, rawPush);
    roundTrip.push(bridgeMicros / rawMicros);
    push.push(channelMBps / rawPushMBps);
    Object.entries({ bridgeMicros, rawObjectMicros, rawTextMicros, rawMicros, channelMBps, rawPushMBps })
      .forEach(([key, value]) => figures[key].push(value));
    if (root) {
      const [measured, ptyMBps, channelMBps, bareMBps] = await inTurn(round, () => terminalThroughput(root, round),
        () => ptyChannelThroughput(root, 0), () => sameSizeChannelThroughput(terminalBytes),
        () => ptyChannelThroughput(root, terminalBytes, true));
      terminal.push(measured.mbps / channelMBps);
      terminalOverPty.push(measured.mbps / ptyMBps);
      figures.terminalMBps.push(measured.mbps);
      figures.terminalItemBytes.push(measured.itemBytes);
      figures.sameSizeChannelMBps.push(channelMBps);
      figures.ptyChannelMBps.push(ptyMBps);
      barePty.push(bareMBps / channelMBps);
      figures.barePtyMBps.push(bareMBps);
    }
  }
  const result = {
    commandRoundTripOverRawReply: summary(roundTrip),
    channelPushOverRawPush: summary(push),
  };
  if (terminal.length) {
    result.terminalOverSameSizeChannel = summary(terminal);
    result.terminalOverPtyChannel = summary(terminalOverPty);
    // The ceiling of the first ratio on this machine: a pseudo-terminal read into nothing over the channel.
    result.barePtyOverSameSizeChannel = summary(barePty);
  }
  for (const [key, values] of Object.entries(figures)) if (values.length) result[key] = summary(values);
  await host.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) });
}

main().catch((error) => host.invoke('smoke_ok', { kind: 'e2e:failed ' + error.message }));
