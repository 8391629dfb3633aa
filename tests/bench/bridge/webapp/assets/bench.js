// Measures the bridge against the raw web-view mechanisms it is built on, in one run.
const host = window.__KESTRIN__;
const raw = window.webkit.messageHandlers.rawping;
const ROUND_TRIPS = 3000;
const ITEMS = 512;
const ITEM_SIZE = 256 * 1024;

function decode(text) {
  return typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(text)
    : Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

async function roundTrip(call) {
  for (let i = 0; i < 200; i++) await call(i);  // warm-up
  const start = performance.now();
  for (let i = 0; i < ROUND_TRIPS; i++) await call(i);
  return ((performance.now() - start) * 1000) / ROUND_TRIPS;
}

function channelThroughput() {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    let start;
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) { bytes += item.length; return; }
      const seconds = (performance.now() - start) / 1000;
      if (bytes !== ITEMS * ITEM_SIZE) reject(new Error(`received ${bytes} bytes`));
      resolve(bytes / seconds / 1e6);
    });
    start = performance.now();
    host.invoke('e2e_stream', { count: ITEMS, size: ITEM_SIZE, onItem: channel }).catch(reject);
  });
}

function rawPushThroughput() {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    const start = performance.now();
    window.__benchRawPush = (text, last) => {
      bytes += decode(text).length;
      if (last) resolve(bytes / ((performance.now() - start) / 1000) / 1e6);
    };
    host.invoke('bench_raw_push', { count: ITEMS, size: ITEM_SIZE }).catch(reject);
  });
}

// The same bytes through a terminal (a shell running `cat` on a pseudo-terminal, acknowledged as they arrive)
// and through the bridge's own channel in items of the terminal's read size. Needs an approved folder holding
// "terminal-bench.txt" (scripts/bench-bridge.sh seeds both).
const TERMINAL_ITEM_SIZE = 64 * 1024;
async function terminalThroughput() {
  const folders = await host.invoke('local_folders_list', {});
  if (folders.length === 0) return null;
  const root = folders[0].path;
  return new Promise((resolve, reject) => {
    let bytes = 0;
    let items = 0;
    let acknowledged = 0;
    let start;
    // Acknowledges every 256 KiB, well inside the host's 1 MiB window, as a terminal panel would.
    const channel = new host.Channel((item) => {
      if (item instanceof Uint8Array) {
        bytes += item.length;
        items += 1;
        if (bytes - acknowledged >= 256 * 1024) {
          acknowledged = bytes;
          host.invoke('local_terminal_ack', { root, name: 'bench', viewId: 'bench', bytes });
        }
        return;
      }
      resolve({ bytes, items, mbps: bytes / ((performance.now() - start) / 1000) / 1e6 });
    });
    start = performance.now();
    host.invoke('local_terminal_open', { root, name: 'bench', cols: 80, rows: 24, viewId: 'bench', onOutput: channel })
      .then(() => host.invoke('local_terminal_input', { root, name: 'bench', data: 'exec cat ' + root + '/terminal-bench.txt\n' }))
      .catch(reject);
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

async function main() {
  const result = {
    commandRoundTripMicros: await roundTrip((i) => host.invoke('e2e_echo_main', { value: i })),
    rawReplyRoundTripMicros: await roundTrip((i) => raw.postMessage(i)),
    channelMBps: await channelThroughput(),
    rawPushMBps: await rawPushThroughput(),
  };
  const ratios = [];
  for (let round = 0; round < 3; round++) {
    const terminal = await terminalThroughput();
    if (!terminal) break;
    const channel = await sameSizeChannelThroughput(terminal.bytes);
    result['terminalMBps' + round] = terminal.mbps;
    result['terminalItemBytes' + round] = terminal.bytes / terminal.items;
    result['sameSizeChannelMBps' + round] = channel;
    ratios.push(terminal.mbps / channel);
  }
  if (ratios.length) {
    ratios.sort((a, b) => a - b);
    result.terminalRatioMin = ratios[0];
    result.terminalRatioMedian = ratios[Math.floor(ratios.length / 2)];
    result.terminalRatioMax = ratios[ratios.length - 1];
  }
  for (const key of Object.keys(result)) result[key] = Math.round(result[key] * 100) / 100;
  await host.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) });
}

main().catch((error) => host.invoke('smoke_ok', { kind: 'e2e:failed ' + error.message }));
