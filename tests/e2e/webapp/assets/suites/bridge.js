// The page bridge: configuration, commands on both threads, rejections, channels, events and raw bodies.
export default async function ({ host, assert, assertEqual, assertRejects, nextEvent, sleep }) {
  const config = window.__KESTRIN_CONFIG__;
  assert(Object.isFrozen(config), 'configuration is frozen');
  assertEqual(Object.keys(config), ['environment', 'apiBaseUrl', 'serverUrl', 'identityUrl', 'webOrigin',
    'settingsUrl', 'dashboardUrl', 'appVersion', 'os', 'arch', 'localRuns'], 'configuration members');
  assertEqual(config.environment, 'production', 'environment');
  try { window.__KESTRIN_CONFIG__ = { environment: 'staging' }; } catch (error) { /* strict mode throws */ }
  try { config.environment = 'staging'; } catch (error) { /* frozen */ }
  assertEqual(window.__KESTRIN_CONFIG__.environment, 'production', 'configuration cannot be replaced');
  let redefined = false;
  try {
    Object.defineProperty(window, '__KESTRIN_CONFIG__', { value: {} });
    redefined = true;
  } catch (error) { /* not configurable */ }
  assert(!redefined, 'configuration cannot be redefined');

  await assertRejects(host.invoke('no_such_command', {}), 'Command no_such_command not allowed by ACL',
    'unknown command');
  await assertRejects(host.invoke('set_environment', { environment: 5 }),
    'invalid args `environment` for command `set_environment`: invalid type: integer `5`, expected a string',
    'argument decoding');
  await assertRejects(host.invoke('e2e_reject', {}), { status: 409, code: 'etag_mismatch', message: 'changed' },
    'structured rejection');

  const echoed = await host.invoke('e2e_echo', { value: { text: 'héllo', list: [1, 2, 3] } });
  assertEqual(echoed, { text: 'héllo', list: [1, 2, 3] }, 'pool command result');

  const received = [];
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const channel = new host.Channel((item) => {
    if (item instanceof Uint8Array) received.push(item[0] | (item[1] << 8));
    else done(item);
  });
  await host.invoke('e2e_stream', { count: 300, size: 1000, onItem: channel });
  assertEqual(await finished, { type: 'end' }, 'channel end item');
  assertEqual(received.length, 300, 'channel item count');
  assert(received.every((value, index) => value === index), 'channel items in order');

  const event = nextEvent('kestrin://e2e-ping');
  await host.invoke('e2e_emit', { event: 'kestrin://e2e-ping', payload: { n: 1 } });
  assertEqual(await event, { n: 1 }, 'event payload');

  const viaRaw = await host.invokeRaw('e2e_echo', { 'content-type': 'application/json' },
    JSON.stringify({ value: [true, null] }));
  assertEqual(viaRaw, [true, null], 'raw-path JSON call');
  const bytes = new Uint8Array([0, 1, 2, 253, 254, 255]);
  const back = await host.invokeRaw('e2e_bytes', { 'content-type': 'application/octet-stream', 'x-kestrin-path': 'a%2Bb' },
    bytes);
  assertEqual(Array.from(back), [0, 1, 2, 253, 254, 255, 97, 37, 50, 66, 98], 'raw body and header round trip');
  await assertRejects(host.invokeRaw('e2e_nope', { 'content-type': 'application/json' }, '{}'),
    'Command e2e_nope not allowed by ACL', 'raw-path rejection');

  // Connections outside the policy are blocked by the web view.
  const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
    (e) => resolve(e.effectiveDirective), { once: true }));
  await fetch('https://elsewhere.example/').catch(() => {});
  assertEqual(await violation, 'connect-src', 'content security policy');

  // Web links leave the application for the browser; other schemes go nowhere; no new window appears.
  assertEqual(window.open('https://elsewhere.example/popup'), null, 'no new window');
  for (const [href, target] of [['https://elsewhere.example/link', ''], ['mailto:someone@elsewhere.example', ''],
    ['file:///etc/passwd', ''], ['https://elsewhere.example/tab', '_blank']]) {
    const link = document.createElement('a');
    link.href = href;
    link.target = target;
    document.body.append(link);
    link.click();
  }
  await sleep(300);
  assertEqual(await host.invoke('e2e_opened'),
    ['https://elsewhere.example/popup', 'https://elsewhere.example/link', 'https://elsewhere.example/tab'],
    'links opened in the browser');
  assertEqual(location.pathname, '/agent/chat', 'the page stays where it is');
  // The page was loaded through the route "agent/chat", which the application scheme answers with index.html.
  assertEqual(location.pathname, '/agent/chat', 'start route');
}
