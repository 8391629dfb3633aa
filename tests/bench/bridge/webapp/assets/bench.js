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

async function main() {
  const result = {
    commandRoundTripMicros: await roundTrip((i) => host.invoke('e2e_echo_main', { value: i })),
    rawReplyRoundTripMicros: await roundTrip((i) => raw.postMessage(i)),
    channelMBps: await channelThroughput(),
    rawPushMBps: await rawPushThroughput(),
  };
  for (const key of Object.keys(result)) result[key] = Math.round(result[key] * 10) / 10;
  await host.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) });
}

main().catch((error) => host.invoke('smoke_ok', { kind: 'e2e:failed ' + error.message }));
