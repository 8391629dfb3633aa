// A working day in the workbench, compressed into 60 steps ("minutes"), run by hand through
// tests/bench/user/working_day.py: in the seeded folder of 20,000 files, 200 edits saved from the editor, 50
// terminal commands with output, 500 files changed by another program and 20 page reloads, each step doing
// 1/60 of the work (a reload at the start of every third step). After each step the suite says so on standard
// error ("KESTRIN_E2E_LOG working-day step N") and waits until the driver, having sampled the memory, writes N
// to ~/working-day-ack. With "reloads-only" in ~/working-day-mode the steps only reload, as a control.
const kSteps = 60;
const kEdits = 200;
const kCommands = 50;
const kOutsideChanges = 500;
const kEditedFiles = 40; // edit-00.txt .. edit-39.txt at the top of the folder

const terminalText = () => [...document.querySelectorAll('.terminal-screen:not([hidden]) .xterm-rows > div')]
  .map((row) => row.textContent).join('\n');
const editorText = () => {
  const content = document.querySelector('.editor-area .cm-content');
  return content ? [...content.querySelectorAll('.cm-line')].map((line) => line.textContent).join('\n') : '';
};
// The share of `total` that falls in step `step` (1-based): the items [from, to).
const share = (total, step) => [Math.floor((total * (step - 1)) / kSteps), Math.floor((total * step) / kSteps)];
const pad = (n) => String(n).padStart(2, '0');

export default async function (t) {
  const { host, waitFor, click, sleep } = t;
  const memo = (await host.invoke('e2e_memo')) || { step: 0 };
  let root = memo.root;
  if (!root) {
    await waitFor('the workbench', () => t.$('.app .topbar'));
    await click('.folder-open', 'the approved folder');
    root = await waitFor('the workspace', () => t.$('.folder.active')?.dataset.path);
    await waitFor('the tree', () => t.$(`.tree-row[data-path="${root}/edit-00.txt"]`), 60000);
    await click('.new-terminal');
    await waitFor('the terminal', () => t.$('.terminal-tabs .tab.active'));
    await sleep(500);
  } else {
    // After a reload: the workspace, its tree and the terminal come back.
    await waitFor('the workspace again', () => t.$(`.folder.active[data-path="${root}"]`), 30000);
    await waitFor('the tree again', () => t.$(`.tree-row[data-path="${root}/edit-00.txt"]`), 60000);
    await waitFor('the terminal again', () => t.$('.terminal-tabs .tab.active'), 30000);
    await sleep(300);
  }
  for (let step = memo.step + 1; step <= kSteps; step += 1) {
    if (step % 3 === 1 && !memo.reloadedFor?.includes(step)) {
      await host.invoke('e2e_memo', { value: { ...memo, root, step: step - 1, reloadedFor: [...(memo.reloadedFor || []), step] } });
      await host.invoke('e2e_menu_click', { submenu: 'View', item: 'Reload' });
      return undefined;
    }
    // The control run (working_day.py --reloads-only) reloads on the same steps and does no other work.
    if ((await host.invoke('e2e_disk_read', { path: 'working-day-mode' })) !== 'reloads-only') await workStep(t, root, step);
    await host.invoke('e2e_log', { text: `working-day step ${step}` });
    await waitFor(`the driver's sample of step ${step}`, async () => (await host.invoke('e2e_disk_read', { path: 'working-day-ack' })) === String(step), 60000);
    memo.step = step;
    memo.root = root;
    await host.invoke('e2e_memo', { value: memo });
  }
  return `${kSteps} steps: ${kEdits} edits, ${kCommands} commands, ${kOutsideChanges} outside changes, ${kSteps / 3} reloads`;
}

// Types a command into the terminal as a user who clicked on it; whether its output came.
async function runCommand(t, command) {
  const { waitFor, type } = t;
  // As a click on the terminal would: its keyboard input takes the focus from the editor.
  t.$('.terminal-screen:not([hidden]) .xterm-helper-textarea')?.focus();
  await type(`seq -f 'line %g of command ${command}' 1 400; echo done-$((${command}+1000))\n`);
  const marker = new RegExp(`^done-${command + 1000}\\s*$`, 'm');
  return waitFor(`command ${command}`, () => marker.test(terminalText()), 15000).then(() => true, () => false);
}

async function logTerminalState(t, command) {
  const session = window.__kestrinWorkbench?.panels.terminal.api.active();
  if (!session) return;
  const buffer = session.term.buffer.active;
  await t.host.invoke('e2e_log', { text: `command ${command}: terminal received ${session.received} processed ${session.processed} ` +
    `acked ${session.acked}; buffer length ${buffer.length} baseY ${buffer.baseY} viewportY ${buffer.viewportY}; ` +
    `last line ${JSON.stringify(buffer.getLine(buffer.length - 1)?.translateToString(true))}` });
}

async function workStep(t, root, step) {
  const { host, waitFor, click, type, ctrl, sleep } = t;
  // Edits: open the file from the tree, add a line at its end, save with Ctrl+S, close the tab.
  const [editFrom, editTo] = share(kEdits, step);
  for (let edit = editFrom; edit < editTo; edit += 1) {
    const name = `edit-${pad(edit % kEditedFiles)}.txt`;
    const path = `${root}/${name}`;
    await click(`.tree-row[data-path="${path}"]`, name);
    await waitFor(`${name} in the editor`, () => t.$(`.editor-area .tab.active[data-path="${path}"]`) && editorText().startsWith('file '));
    await ctrl('End');
    const line = `\nedit ${edit} at step ${step}`;
    await type(line);
    await waitFor(`edit ${edit} typed`, () => editorText().endsWith(line.slice(1)));
    await ctrl('s');
    await waitFor(`edit ${edit} saved`, async () => {
      const text = await host.invoke('e2e_disk_read', { path: `work/${name}` });
      return typeof text === 'string' && text.endsWith(line) && !t.$('.editor-area .tab.active.dirty');
    });
    await click('.editor-area .tab.active .tab-close', `the close button of ${name}`);
    await waitFor(`${name} closed`, () => !t.$(`.editor-area .tab[data-path="${path}"]`));
  }
  // Terminal commands, each printing a screenful and more.
  const [commandFrom, commandTo] = share(kCommands, step);
  for (let command = commandFrom; command < commandTo; command += 1) {
    if (await runCommand(t, command)) continue;
    await logTerminalState(t, command);
    throw new Error(`the output of command ${command} is not on the screen`);
  }
  // Another program changes files: half at the top of the folder, half in a folder below.
  const [changeFrom, changeTo] = share(kOutsideChanges, step);
  for (let change = changeFrom; change < changeTo; change += 1) {
    const path = change % 2 ? `work/outside/ext-${change % 50}.txt` : `work/ext-${change % 50}.txt`;
    await host.invoke('e2e_disk_write', { path, text: `change ${change}\n`.repeat(1 + (change % 7)) });
    await sleep(20);
  }
  // The tree has seen the last change at the top.
  const last = changeTo - 1 - ((changeTo - 1) % 2);
  await waitFor(`the tree after step ${step}`, () => t.$(`.tree-row[data-path="${root}/ext-${last % 50}.txt"]`), 10000);
  await sleep(300);
}
