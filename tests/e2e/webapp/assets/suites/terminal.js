// A terminal through the real bridge: open a shell in the approved folder, type a command, read its output
// from the channel while acknowledging it, then close the shell and receive its exit message.
export default async function ({ host, assert, assertEqual, sleep }) {
  const folders = await host.invoke('local_folders_list', {});
  const root = folders[0].path;
  const decoder = new TextDecoder();
  let text = '';
  let received = 0;
  let exit = null;
  const channel = new host.Channel((item) => {
    if (item instanceof Uint8Array) {
      received += item.length;
      text += decoder.decode(item, { stream: true });
      host.invoke('local_terminal_ack', { root, name: 'e2e', viewId: 'panel', bytes: received });
    } else {
      exit = item;
    }
  });
  const opened = await host.invoke('local_terminal_open',
    { root, name: 'e2e', cols: 100, rows: 30, viewId: 'panel', onOutput: channel });
  assertEqual(opened, { name: 'e2e', persistent: true }, 'terminal opened');
  await host.invoke('local_terminal_input', { root, name: 'e2e', data: 'echo "sum=$((20+22))" && pwd\n' });
  for (let waited = 0; !(text.includes('sum=42') && text.includes(root)) && waited < 10000; waited += 50) await sleep(50);
  assert(text.includes('sum=42\r\n'), 'command output seen: ' + JSON.stringify(text.slice(-200)));
  const list = await host.invoke('local_terminal_list', { root });
  assertEqual(list, [{ name: 'e2e', alive: true, attached: 1, cwd: root }], 'terminal listed');
  await host.invoke('local_terminal_close', { root, name: 'e2e' });
  for (let waited = 0; exit === null && waited < 5000; waited += 50) await sleep(50);
  assertEqual(exit, { type: 'exit', code: null }, 'exit message after close');
  return 'terminal round trip';
}
