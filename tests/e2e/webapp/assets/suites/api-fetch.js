// api_fetch in the real web view: a response body streamed to the page over a channel, abort while streaming,
// and a target outside the environment. The environment points at tests/cloud/e2e/api_server.js.
export default async function ({ host, assert, assertEqual, assertRejects, sleep }) {
  const api = window.__KESTRIN_CONFIG__.apiBaseUrl;
  const size = 4 * 1024 * 1024 + 3;

  const chunks = [];
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const body = new host.Channel((item) => {
    if (item instanceof Uint8Array) chunks.push(item);
    else done(item);
  });
  const url = `${api}stream?size=${size}`;
  const response = await host.invoke('api_fetch', {
    id: 'e2e-stream', request: { method: 'get', url, headers: [['Cookie', 'x=1'], ['X-Trace', 'e2e']] }, onBody: body,
  });
  assertEqual(response.status, 200, 'status');
  assertEqual(response.statusText, 'OK', 'status text');
  assertEqual(response.url, url, 'response url');
  assert(!response.headers.some(([name]) => name === 'set-cookie'), 'set-cookie left out');
  assert(response.headers.some(([name, value]) => name === 'x-kind' && value === 'stream'), 'other headers kept');
  assertEqual(await finished, { type: 'end' }, 'end item');
  let offset = 0;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++) {
      if (chunk[i] !== ((offset + i) * 7) % 256) throw new Error(`byte ${offset + i} differs`);
    }
    offset += chunk.length;
  }
  assertEqual(offset, size, 'body length');
  assert(chunks.length > 1, 'body arrived in several chunks');

  const endless = [];
  const stream = new host.Channel((item) => endless.push(item));
  const head = await host.invoke('api_fetch', {
    id: 'e2e-endless', request: { method: 'GET', url: `${api}endless` }, onBody: stream,
  });
  assertEqual(head.status, 200, 'endless status');
  for (let i = 0; i < 200 && endless.length < 3; i++) await sleep(20);
  assert(endless.length >= 3, 'streaming started');
  assertEqual(await host.invoke('api_abort', { id: 'e2e-endless' }), null, 'abort result');
  await sleep(300);
  const settled = endless.length;
  await sleep(300);
  assertEqual(endless.length, settled, 'nothing arrives after the abort has settled');
  assert(endless.every((item) => item instanceof Uint8Array), 'no final message after an abort');

  await assertRejects(host.invoke('api_fetch', {
    id: 'e2e-other', request: { method: 'GET', url: 'https://elsewhere.example/' }, onBody: new host.Channel(() => {}),
  }), 'not-allowed', 'other origin');
  return `${size} bytes in ${chunks.length} chunks`;
}
