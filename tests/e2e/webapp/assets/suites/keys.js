// Keys reach the page before the application's own. A field that takes Ctrl+R, Ctrl+N, Ctrl+Q and Ctrl+W itself
// (preventDefault on keydown, as a terminal does) keeps them; their Ctrl+Shift forms still reach Reload and New
// Task; Ctrl+R that the page leaves alone reloads the window. Three documents in turn (the host's e2e_memo).
async function until(condition, sleep) {
  for (let i = 0; i < 200 && !condition(); i++) await sleep(50);
}

export default async function ({ host, assert, assertEqual, sleep }) {
  const phase = await host.invoke('e2e_memo');
  if (phase === null) {
    const field = document.createElement('textarea');
    document.body.append(field);
    field.focus();
    const taken = [];
    field.addEventListener('keydown', (event) => {
      if (event.ctrlKey && !event.shiftKey && ['r', 'n', 'q', 'w'].includes(event.key)) {
        event.preventDefault();
        taken.push(event.key);
      }
    });
    const commands = [];
    await host.listen('kestrin://menu-command', (message) => commands.push(message.payload));
    for (const key of ['r', 'n', 'q', 'w']) await host.invoke('e2e_menu_key', { key });
    // Keys are dealt with in order: once Save, which the field leaves alone, has reached the menu, so have the
    // keys before it (had Ctrl+R or Ctrl+Q reached the application, this document would be gone).
    await host.invoke('e2e_menu_key', { key: 's' });
    await until(() => commands.length >= 1, sleep);
    assertEqual(taken, ['r', 'n', 'q', 'w'], 'keys the field took');
    assertEqual(commands, ['save'], 'menu commands after the taken keys and Ctrl+S');

    await host.invoke('e2e_menu_key', { key: 'n', shift: true });
    await until(() => commands.length >= 2, sleep);
    assertEqual(commands, ['save', 'new-task'], 'menu commands after Ctrl+Shift+N');

    await host.invoke('e2e_memo', { value: 'shift-reloaded' });
    await host.invoke('e2e_menu_key', { key: 'r', shift: true });
    return new Promise(() => {});  // this document is going
  }
  if (phase === 'shift-reloaded') {
    await host.invoke('e2e_memo', { value: 'reloaded' });
    await host.invoke('e2e_menu_key', { key: 'r' });  // nobody on the page takes it
    return new Promise(() => {});
  }
  assert(phase === 'reloaded', `unexpected phase ${phase}`);
  return 'the page first; Ctrl+Shift forms and keys the page leaves reach the menu';
}
