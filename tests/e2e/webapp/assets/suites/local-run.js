// A local run through the real bridge: the page opens a runtime session, sends "open" for its approved folder,
// and receives the runtime's echo of the rewritten message, then "exit" when the session ends.
export default async function ({ host, assert, assertEqual, assertRejects, sleep }) {
  const config = window.__KESTRIN_CONFIG__;
  assert(config.localRuns && typeof config.localRuns.libraryDir === 'string', 'localRuns in the configuration');
  const folders = await host.invoke('local_folders_list', {});
  const root = folders[0].path;
  const lines = [];
  const channel = new host.Channel((item) => lines.push(item));
  assertEqual(await host.invoke('local_runtime_open', { id: 'e2e', onMessage: channel }), null, 'session opened');

  const open = { t: 'open', init: { local: { cwd: root, auth: 'from-the-page' } }, seq: 1 };
  assertEqual(await host.invoke('local_runtime_send', { id: 'e2e', line: JSON.stringify(open) }), null, 'open sent');
  await assertRejects(host.invoke('local_runtime_send', { id: 'e2e', line: '{"t":"host.token","token":"x"}' }),
    'host messages come from the app only', 'host message refused');
  await assertRejects(host.invoke('local_runtime_send',
    { id: 'e2e', line: JSON.stringify({ t: 'open', init: { local: { cwd: '/' } } }) }),
    'choose this folder in Kestrin before running in it', 'unapproved folder refused');

  for (let waited = 0; lines.length === 0 && waited < 10000; waited += 50) await sleep(50);
  assert(lines.length > 0, 'the runtime echoed the open message');
  const echoed = JSON.parse(lines[0]);
  assertEqual(Object.keys(echoed), ['init', 'seq', 't'], 'members in name order');
  const local = echoed.init.local;
  assert(!('auth' in local), 'the page\'s auth option was removed');
  assertEqual(local.cwd, root, 'folder kept');
  assertEqual(local.platform, 'Desktop', 'platform set');
  assert(typeof local.gatewayUrl === 'string' && typeof local.store.path === 'string', 'gateway and store set');

  const listed = await host.invoke('local_folders_list', {});
  assert(listed[0].lastUsedAt >= folders[0].lastUsedAt, 'the folder was recorded as used');

  assertEqual(await host.invoke('local_runtime_close', { id: 'e2e' }), null, 'session closed');
  for (let waited = 0; !lines.some((line) => line === '{"t":"exit"}') && waited < 5000; waited += 50) await sleep(50);
  assert(lines.some((line) => line === '{"t":"exit"}'), 'exit after close: ' + JSON.stringify(lines.slice(-3)));
  await assertRejects(host.invoke('local_runtime_send', { id: 'e2e', line: '{"t":"msg"}' }),
    'the local runtime is not running', 'no session after close');
  return 'runtime session round trip';
}
