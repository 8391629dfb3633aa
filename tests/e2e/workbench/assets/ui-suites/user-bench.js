// The workbench side of the user-level benchmarks (tests/bench/user/, run by hand, not registered in CTest): opens
// the approved folder and a terminal, focuses it, writes where the terminal is drawn to `user-bench-layout.json` in
// the home folder, then waits while the driver types into the window through the display server. The driver
// ends the run by writing `user-bench-done` there.
const kLayoutFile = 'user-bench-layout.json';
const kDoneFile = 'user-bench-done';

export default async function (t) {
  const { host, waitFor, click, sleep } = t;
  await click('.folder-open', 'the approved folder');
  await waitFor('the workspace', () => document.querySelector('.folder.active')?.dataset.path);
  await click('.new-terminal');
  const workbench = window.__kestrinWorkbench;
  const session = await waitFor('the terminal', () => workbench.panels.terminal.api.active());
  await waitFor('the prompt', () => session.processed > 0);
  await sleep(500);
  session.term.focus();

  // The grid's place inside the web view, in CSS pixels (the view is drawn at device pixel ratio 1 here).
  const screen = session.element.querySelector('.xterm-screen').getBoundingClientRect();
  const window_ = await host.invoke('e2e_window');
  const layout = {
    cols: session.term.cols,
    rows: session.term.rows,
    grid: { x: screen.x, y: screen.y, width: screen.width, height: screen.height },
    fontFamily: session.term.options.fontFamily,
    fontSize: session.term.options.fontSize,
    cursorBlink: Boolean(session.term.options.cursorBlink),
    devicePixelRatio: window.devicePixelRatio,
    view: { width: window.innerWidth, height: window.innerHeight },
    window: window_,
  };
  await host.invoke('e2e_disk_write', { path: kLayoutFile, text: JSON.stringify(layout) });

  // The driver works now; this page only waits for its word (KESTRIN_E2E_WATCHDOG bounds the whole run).
  while (!(await host.invoke('e2e_disk_read', { path: kDoneFile }))) await sleep(500);
  return `terminal ${layout.cols}x${layout.rows}`;
}
