// A response body still streaming when its page goes away reaches no later page, and its connection is closed.
// Channel numbers start again at 1 in every document, so a stale stream would land in the next page's channels.
// Three documents in turn (the host's e2e_memo says which one this is): the first starts a stream and reloads;
// the second checks that stream, starts another and switches environment, which re-creates the window; the
// third checks the second stream. The environments all point at tests/e2e/page_gone_server.js.
const api = () => window.__KESTRIN_CONFIG__.apiBaseUrl;

async function startStream(host, assert, sleep, id, tag, channel, received) {
  const head = await host.invoke('api_fetch', {
    id, request: { method: 'GET', url: `${api()}endless?tag=${tag}` }, onBody: channel,
  });
  assert(head.status === 200, `${tag} stream status ${head.status}`);
  for (let i = 0; i < 250 && received.length < 3; i++) await sleep(20);
  assert(received.length >= 3, `the ${tag} stream did not start`);
}

// Waits until the server has seen the client close the stream tagged `tag`.
async function closedByHost(host, sleep, tag) {
  for (let i = 0; i < 50; i++) {
    const head = await host.invoke('api_fetch', {
      id: `state-${tag}-${i}`, request: { method: 'GET', url: `${api()}state?tag=${tag}` },
      onBody: new host.Channel(() => {}),
    });
    const closed = head.headers.find(([name]) => name === 'x-closed');
    if (closed && closed[1] === 'yes') return true;
    await sleep(100);
  }
  return false;
}

function leave() {
  return new Promise(() => {});  // this document is going; the next one runs the suite again
}

export default async function ({ host, assert, sleep }) {
  const phase = await host.invoke('e2e_memo');
  if (phase === null) {
    const received = [];
    await startStream(host, assert, sleep, 'before-reload', 'reload', new host.Channel((item) => received.push(item)),
      received);
    await host.invoke('e2e_memo', { value: 'reloaded' });
    location.reload();
    return leave();
  }
  if (phase === 'reloaded') {
    // Channel 1 again, as the stream of the document before had.
    const stale = [];
    const detector = new host.Channel((item) => stale.push(item));
    const received = [];
    await startStream(host, assert, sleep, 'before-switch', 'switch', new host.Channel((item) => received.push(item)),
      received);
    assert(await closedByHost(host, sleep, 'reload'), 'the stream of the page before the reload was not closed');
    await sleep(300);
    assert(stale.length === 0, `${stale.length} items of the page before the reload reached this page`);
    detector.close();
    await host.invoke('e2e_memo', { value: 'switched' });
    await host.invoke('set_environment', { environment: 'staging' });
    return leave();
  }
  assert(phase === 'switched', `unexpected phase ${phase}`);
  const stale = [];
  for (let i = 0; i < 4; i++) new host.Channel((item) => stale.push(item));
  assert(await closedByHost(host, sleep, 'switch'), 'the stream of the window before the switch was not closed');
  await sleep(300);
  assert(stale.length === 0, `${stale.length} items of the window before the switch reached this one`);
  return 'reload and environment switch';
}
