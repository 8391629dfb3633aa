// A page with unsaved work (a beforeunload handler) has its say in a native dialog of the application before
// Reload, Quit (Ctrl+Q) and the window's close button: Stay keeps the page, Leave lets it go. The last step
// closes the window for good, so the report comes from the application's end (e2e_report_on_exit).
export const leaveQuestion = {
  kind: 'message', title: 'Kestrin', text: 'Leave this page?', secondary: 'Changes you made may not be saved.',
  buttons: ['Stay', 'Leave'], modal: true, overMainWindow: true, icon: true,
};

// Unsaved work as an editor has it: a beforeunload handler, and typing (a page asks only once the user has
// interacted with it).
export async function makeDirty(host, sleep) {
  window.addEventListener('beforeunload', (event) => {
    event.preventDefault();
    event.returnValue = '';
  });
  const field = document.createElement('textarea');
  document.body.append(field);
  field.focus();
  await host.invoke('e2e_type', { text: 'x' });
  for (let i = 0; i < 200 && field.value !== 'x'; i++) await sleep(50);
}

// Answers the next dialog with `button`, runs `action` and returns the dialogs shown.
export async function dialogsOf(host, sleep, button, action) {
  await host.invoke('e2e_dialog_answer', { button });
  await action();
  let seen = [];
  for (let i = 0; i < 200 && seen.length === 0; i++) {
    await sleep(50);
    seen = await host.invoke('e2e_dialogs');
  }
  return seen;
}

export default async function ({ host, assert, assertEqual, sleep }) {
  const phase = await host.invoke('e2e_memo');
  if (phase === null) {
    await makeDirty(host, sleep);
    const ways = {
      'View > Reload': () => host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' }),
      'Ctrl+Q': () => host.invoke('e2e_menu_key', { key: 'q' }),
      'the close button': () => host.invoke('e2e_close_window'),
    };
    for (const [way, action] of Object.entries(ways)) {
      assertEqual(await dialogsOf(host, sleep, 'Stay', action), [leaveQuestion], `dialogs of ${way}`);
      await host.invoke('e2e_echo_main', { value: null });  // what followed the answer has run
    }
    await host.invoke('e2e_memo', { value: 'left' });
    await host.invoke('e2e_dialog_answer', { button: 'Leave' });
    await host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' });
    return new Promise(() => {});  // this document is going
  }
  assert(phase === 'left', `unexpected phase ${phase}`);
  assertEqual(await host.invoke('e2e_dialogs'), [leaveQuestion], 'dialogs of the reload left');
  await makeDirty(host, sleep);
  await host.invoke('e2e_report_on_exit', { line: 'ok leave-page Stay keeps the page, Leave lets it go' });
  await host.invoke('e2e_dialog_answer', { button: 'Leave' });
  await host.invoke('e2e_close_window');
  return new Promise(() => {});  // the application ends
}
