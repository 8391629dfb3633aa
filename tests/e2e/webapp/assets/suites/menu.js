// The window's real menu bar: View → Reload loads the page again (a new document, the host's memo says which
// one this is); File → Save, clicked and pressed as Ctrl+S, reaches the page as one menu command each; Help →
// Kestrin on the web goes to the URL opener.
export default async function ({ host, assert, assertEqual, nextEvent, sleep }) {
  const phase = await host.invoke('e2e_memo');
  if (phase === null) {
    await host.invoke('e2e_memo', { value: 'reloaded' });
    await host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' });
    return new Promise(() => {});  // this document is going; the next one runs the suite again
  }
  assert(phase === 'reloaded', `unexpected phase ${phase}`);

  const commands = [];
  await host.listen('kestrin://menu-command', (message) => commands.push(message.payload));
  await host.invoke('e2e_menu_click', { submenu: 'File', item: 'Save' });
  for (let i = 0; i < 100 && commands.length < 1; i++) await sleep(50);
  await sleep(200);
  assertEqual(commands, ['save'], 'menu commands after clicking Save');

  await host.invoke('e2e_menu_key', { key: 's' });
  for (let i = 0; i < 100 && commands.length < 2; i++) await sleep(50);
  await sleep(200);
  assertEqual(commands, ['save', 'save'], 'menu commands after Ctrl+S');

  await host.invoke('e2e_menu_click', { submenu: 'Help', item: 'Kestrin on the web' });
  let opened = [];
  for (let i = 0; i < 100 && opened.length === 0; i++) {
    await sleep(50);
    opened = await host.invoke('e2e_opened');
  }
  assertEqual(opened, [window.__KESTRIN_CONFIG__.webOrigin], 'addresses opened by Kestrin on the web');
  return 'reload, save and the web page through the menu bar';
}
