// The bare side of the editor benchmark (tests/bench/user/editor_bench.py), shown by bare_window: the same code
// editor with the same extensions and the workbench's style sheet and colours, without the workbench around it.
// 1. File open: a click on the button makes the editor with the large file's text, already in memory; the editor's
//    code is loaded on the first click, as the workbench loads it on the first open (web/src/lazy.ts).
// 2. Key echo: a plain <textarea> in the editor's monospace font and size, its caret at the start of an empty
//    first line; then the same editor as in 1 with the same text, to tell the editor's own time from the
//    workbench's.
// The page tells the driver where to click and what to watch with console lines "EDITOR_BENCH <json>" (client
// coordinates), and moves to its next step when the driver presses F9 (not timed).
import { loadCodeEditor, type CodeEditorModule } from '../../../../web/src/lazy.js';
import '../../../../web/src/theme.js'; // sets the workbench's colours as CSS variables

type EditorView = InstanceType<CodeEditorModule['EditorView']>;

/** Written by the driver beside the page: the rounds and the size of the workbench's editor area. */
interface Plan {
  openRounds: number; // after the first open, which also loads the editor
  keyRounds: number;
  width: number;
  height: number;
  bigName: string;
  typingName: string;
  typedChars: number;
}

type Region = [number, number, number, number];

function say(message: Record<string, unknown>): void {
  console.log(`EDITOR_BENCH ${JSON.stringify(message)}`);
}

function regionOf(element: Element): Region {
  const box = element.getBoundingClientRect();
  return [Math.round(box.left), Math.round(box.top), Math.round(box.width), Math.round(box.height)];
}

async function fetchText(name: string): Promise<string> {
  const response = await fetch(`/${name}`);
  if (!response.ok) throw new Error(`cannot read ${name}: ${response.status}`);
  return response.text();
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function main(): Promise<void> {
  const plan = JSON.parse(await fetchText('plan.json')) as Plan;
  // The large file's fetch from bare_window's custom scheme, timed: WebKit's transport of its bytes with no host
  // work to speak of, to set beside the workbench's read through the bridge.
  const fetchMs: number[] = [];
  let big = '';
  for (let i = 0; i < 3; i += 1) {
    const started = performance.now();
    big = await fetchText(plan.bigName);
    fetchMs.push(performance.now() - started);
  }
  const typing = await fetchText(plan.typingName);
  // The caret must not blink under the probe: the same rule the workbench suite adds to its page.
  document.head.append(Object.assign(document.createElement('style'), { textContent: '.cm-cursorLayer { animation: none !important; }' }));

  const button = Object.assign(document.createElement('button'), { className: 'primary open-file', textContent: `Open ${plan.bigName}` });
  button.style.cssText = 'position: absolute; left: 8px; top: 6px; width: 160px; height: 28px;';
  const body = document.createElement('div');
  body.className = 'editor-body';
  body.style.cssText = `position: absolute; left: 0; top: 40px; width: ${plan.width}px; height: ${plan.height}px; flex: none;`;
  document.body.append(button, body);
  await document.fonts.ready;

  let view: EditorView | null = null;
  button.addEventListener('click', async () => {
    const module = await loadCodeEditor();
    view = new module.EditorView({
      state: module.EditorState.create({ doc: big, extensions: module.editorExtensions(plan.bigName, { save: () => {} }) }),
      parent: body,
    });
    view.focus();
  });

  const textarea = document.createElement('textarea');
  textarea.spellcheck = false;
  textarea.style.cssText = 'width: 100%; height: 100%; box-sizing: border-box; font: 13px/1.4 var(--mono); padding: 4px 6px; margin: 0;'
    + ' border: none; outline: none; resize: none; background: var(--editor-background); color: var(--editor-foreground);'
    + ' caret-color: var(--editor-cursor);';

  // The first line of the textarea, wide enough for the typed characters and the caret after them.
  function typedRegion(): Region {
    const box = textarea.getBoundingClientRect();
    const style = getComputedStyle(textarea);
    const context = document.createElement('canvas').getContext('2d');
    if (!context) throw new Error('no canvas');
    context.font = `${style.fontSize} ${style.fontFamily}`;
    const charWidth = context.measureText('M').width;
    const lineHeight = parseFloat(style.lineHeight);
    return [Math.round(box.left + 6), Math.round(box.top + 4), Math.ceil((plan.typedChars + 4) * charWidth), Math.ceil(lineHeight)];
  }

  // One step a round: announce() prepares it and tells the driver; finish() clears it when the driver presses F9.
  interface Step { announce(): Promise<void>; finish(): void }
  const steps: Step[] = [];
  for (let round = 0; round <= plan.openRounds; round += 1) {
    steps.push({
      announce: async () => say({ phase: 'open', round, click: regionOf(button), region: regionOf(body), fetchMs }),
      finish: () => {
        view?.destroy();
        view = null;
      },
    });
  }
  // Each key round types into the <textarea>, then into the same editor as the workbench's with the same text
  // (where the editor's own time goes, apart from the workbench's).
  for (let round = 0; round < plan.keyRounds; round += 1) {
    steps.push({
      announce: async () => {
        button.remove();
        body.append(textarea);
        textarea.value = typing;
        textarea.focus();
        textarea.setSelectionRange(0, 0);
        await frame();
        say({ phase: 'keys', round, region: typedRegion() });
      },
      finish: () => textarea.remove(),
    });
    steps.push({
      announce: async () => {
        const module = await loadCodeEditor();
        const editor = new module.EditorView({
          state: module.EditorState.create({ doc: typing, extensions: module.editorExtensions(plan.typingName, { save: () => {} }) }),
          parent: body,
        });
        view = editor;
        editor.focus();
        await frame();
        await frame();
        const start = editor.coordsAtPos(0);
        if (!start) throw new Error('no place for the first line');
        say({
          phase: 'keys-editor', round,
          region: [Math.round(start.left), Math.floor(start.top), Math.ceil((plan.typedChars + 4) * editor.defaultCharacterWidth), Math.ceil(start.bottom - start.top)],
        });
      },
      finish: () => {
        view?.destroy();
        view = null;
      },
    });
  }

  let current = 0;
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'F9') return;
    event.preventDefault();
    event.stopPropagation();
    steps[current].finish();
    current += 1;
    // The next round starts on a settled screen.
    frame().then(frame).then(() => (current < steps.length ? steps[current].announce() : say({ done: true })))
      .catch((error: unknown) => say({ error: String(error) }));
  }, true);
  await steps[0].announce();
}

main().catch((error: unknown) => say({ error: String(error) }));
