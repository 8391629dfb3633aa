// The workbench side of the editor benchmark (tests/bench/user/editor_bench.py, run by hand, not registered in
// CTest). The driver clicks and types through the display server and watches the screen; this page only opens
// the approved folder, says where things are and puts the editor back between rounds (not timed):
// 1. File open: the large file's row in the tree is clicked; after the round the file is closed again, so every
//    round opens it anew (the first round is the first use of the editor, its code not loaded yet).
// 2. Key echo: a small file opened from the tree, the caret at the start of its empty first line; the typed
//    line is removed after each round.
// The plan comes from `editor-bench-plan.json` in the home folder; each step is written to
// `editor-bench-step.json` there ({seq, phase, round, click, region, window}: client coordinates, and the window
// geometry the driver needs to place the web view on the screen); the last one ({done, parts}) has the times of
// the parts the host adds (the file's read through the bridge, the page's parse of it, the raw-bytes path for
// comparison), taken between rounds. The driver presses F9 to end a step.
const kPlanFile = 'editor-bench-plan.json';
const kStepFile = 'editor-bench-step.json';

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

function regionOf(element) {
  const box = element.getBoundingClientRect();
  return [Math.round(box.left), Math.round(box.top), Math.round(box.width), Math.round(box.height)];
}

export default async function (t) {
  const { host, assert, waitFor, click } = t;
  const plan = JSON.parse(await host.invoke('e2e_disk_read', { path: kPlanFile }));
  // The caret must not blink under the probe (the bare page adds the same rule).
  document.head.append(Object.assign(document.createElement('style'), { textContent: '.cm-cursorLayer { animation: none !important; }' }));

  await click('.folder-open', 'the approved folder');
  const root = await waitFor('the workspace', () => document.querySelector('.folder.active')?.dataset.path);
  const { editor } = window.__kestrinWorkbench;
  const rowOf = (name) => document.querySelector(`.tree-row[data-path="${root}/${name}"]`);
  await waitFor('the files in the tree', () => rowOf(plan.bigName) && rowOf(plan.typingName));
  await document.fonts.ready;
  const geometry = await host.invoke('e2e_window');

  let pressed = null;
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'F9') return;
    event.preventDefault();
    event.stopPropagation();
    const wake = pressed;
    pressed = null;
    if (wake) wake();
  }, true);
  let seq = 0;
  // Tells the driver about a step and waits for its F9.
  async function step(message) {
    const done = new Promise((resolve) => { pressed = resolve; });
    seq += 1;
    await host.invoke('e2e_disk_write', { path: kStepFile, text: JSON.stringify({ seq, window: geometry, ...message }) });
    await done;
  }
  const settle = async () => { await frame(); await frame(); };

  const bigPath = `${root}/${plan.bigName}`;
  const parts = { read: [], parse: [], download: [] };
  for (let round = 0; round <= plan.openRounds; round += 1) {
    await settle();
    await step({ phase: 'open', round, click: regionOf(rowOf(plan.bigName)), region: regionOf(document.querySelector('.editor-body')) });
    await waitFor('the large file in the editor', () => editor.activePath() === bigPath && editor.view && !editor.view.dom.hidden);
    editor.close();
    // The part the host adds, apart: the file's read through the bridge as the editor asks for it (untimed by
    // the driver, measured here between rounds).
    await settle();
    let started = performance.now();
    const read = await host.invoke('local_fs_read', { root, path: bigPath });
    parts.read.push(performance.now() - started);
    assert(read.text.length > 0, 'the large file reads as text');
    // Of that, the page's parse of the answer (the bridge answers JSON text) ...
    const answer = JSON.stringify({ ok: true, result: read });
    started = performance.now();
    JSON.parse(answer);
    parts.parse.push(performance.now() - started);
    // ... and the same bytes through the bridge's raw path (a fetch of the file's bytes, decoded as UTF-8).
    started = performance.now();
    const text = new TextDecoder().decode(await host.download(root, bigPath));
    parts.download.push(performance.now() - started);
    assert(text === read.text, 'the raw read has the same text');
  }

  await click(`.tree-row[data-path="${root}/${plan.typingName}"]`);
  await waitFor('the small file in the editor', () => editor.activePath() === `${root}/${plan.typingName}` && !editor.view.dom.hidden);
  const { view } = editor;
  assert(view.state.doc.line(1).length === 0, 'the small file starts with an empty line');
  for (let round = 0; round < plan.keyRounds; round += 1) {
    view.dispatch({ selection: { anchor: 0 } });
    view.focus();
    await settle();
    const start = view.coordsAtPos(0);
    const region = [Math.round(start.left), Math.floor(start.top), Math.ceil((plan.typedChars + 4) * view.defaultCharacterWidth), Math.ceil(start.bottom - start.top)];
    await step({ phase: 'keys', round, region });
    const typed = view.state.doc.line(1);
    assert(typed.length === plan.typedChars, `round ${round}: ${typed.length} characters arrived of ${plan.typedChars}`);
    view.dispatch({ changes: { from: 0, to: typed.to } });
  }
  await host.invoke('e2e_disk_write', { path: kStepFile, text: JSON.stringify({ seq: seq + 1, done: true, parts }) });
  return `${plan.openRounds + 1} opens, ${plan.keyRounds} typed lines`;
}
