// The application as the desktop shows it: the page's confirm and prompt are native dialogs of the application,
// the page's prefers-color-scheme follows GTK's dark preference, the About dialog shows the application's icon,
// and "Kestrin on the web" without a browser to open it says so in an error dialog (this suite's URL opener
// cannot start its browser).
import { dialogsOf } from './leave-page.js';

async function until(condition, sleep) {
  for (let i = 0; i < 200 && !condition(); i++) await sleep(50);
}


export default async function ({ host, assert, assertEqual, sleep }) {
  // A layout that settles over two frames makes the browser defer size notifications, which it tells as an
  // error event: the start-up check does not take that for a failure of the page.
  const growing = document.body.appendChild(document.createElement('div'));
  let width = 10;
  const observer = new ResizeObserver(() => { growing.style.width = `${(width += 10)}px`; });
  observer.observe(growing);
  await sleep(300);
  observer.disconnect();
  growing.remove();

  // The page's script waits in confirm() and prompt() until the host presses the button asked for.
  const question = {
    kind: 'message', title: 'Kestrin', secondary: '', buttons: ['Cancel', 'OK'], modal: true, overMainWindow: true,
    icon: true,
  };
  await host.invoke('e2e_dialog_answer', { button: 'Cancel' });
  assert(window.confirm('Delete notes.txt?') === false, 'Cancel answers confirm with false');
  await host.invoke('e2e_dialog_answer', { button: 'OK' });
  assert(window.prompt('Name of the copy', 'notes copy.txt') === 'notes copy.txt', 'OK answers prompt with its text');
  assertEqual(await host.invoke('e2e_dialogs'),
    [{ ...question, text: 'Delete notes.txt?' }, { ...question, text: 'Name of the copy' }], 'the page\'s dialogs');

  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  for (const wanted of [true, false]) {
    await host.invoke('e2e_gtk_prefer_dark', { dark: wanted });
    await until(() => dark.matches === wanted, sleep);
    assert(dark.matches === wanted, `prefers-color-scheme dark is ${dark.matches} with GTK preferring dark ${wanted}`);
  }

  const about = await dialogsOf(host, sleep, 'Close',
    () => host.invoke('e2e_menu_click', { submenu: 'Kestrin', item: 'About Kestrin' }));
  assert(about.length === 1 && about[0].kind === 'about', `About shows ${JSON.stringify(about)}`);
  assert(about[0].logo && about[0].icon, 'the About dialog shows the application icon');

  const [failed, ...more] = await dialogsOf(host, sleep, 'OK',
    () => host.invoke('e2e_menu_click', { submenu: 'Help', item: 'Kestrin on the web' }));
  assertEqual(more, [], 'further dialogs');
  const address = window.__KESTRIN_CONFIG__.webOrigin;
  assert(failed && failed.kind === 'message' && failed.title === 'Kestrin' && failed.overMainWindow,
    `the failed link shows ${JSON.stringify(failed)}`);
  assert(failed.text.startsWith(`The link ${address} could not be opened: `), `the message reads ${failed.text}`);
  assertEqual(failed.buttons, ['OK'], 'buttons of the error');
  return 'colour scheme, icon and an unopened link as the user sees them';
}
