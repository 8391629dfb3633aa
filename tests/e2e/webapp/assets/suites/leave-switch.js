// An environment switch re-creates the window, so a page with unsaved work has its say first: Stay cancels the
// switch, Leave lets it happen (the new window carries the new environment).
import { dialogsOf, leaveQuestion, makeDirty } from './leave-page.js';

export default async function ({ host, assert, assertEqual, sleep }) {
  const phase = await host.invoke('e2e_memo');
  const environment = window.__KESTRIN_CONFIG__.environment;
  if (phase === null) {
    assert(environment === 'production', `started in ${environment}`);
    await makeDirty(host, sleep);
    const seen = await dialogsOf(host, sleep, 'Stay',
      () => host.invoke('set_environment', { environment: 'staging' }));
    assertEqual(seen, [leaveQuestion], 'dialogs of the switch');
    // From here a switch would bring a new document, which finds this phase and fails.
    await host.invoke('e2e_memo', { value: 'stayed' });
    await host.invoke('e2e_echo_main', { value: null });
    await sleep(500);
    await host.invoke('e2e_memo', { value: 'switching' });
    await host.invoke('e2e_dialog_answer', { button: 'Leave' });
    await host.invoke('set_environment', { environment: 'staging' });
    return new Promise(() => {});  // this window is going
  }
  assert(phase === 'switching', `the window was re-created in phase ${phase}`);
  assert(environment === 'staging', `switched to ${environment}`);
  assertEqual(await host.invoke('e2e_dialogs'), [leaveQuestion], 'dialogs of the switch left');
  return 'Stay cancels the switch, Leave switches';
}
