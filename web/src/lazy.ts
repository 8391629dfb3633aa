// The parts of the workbench that its first screen does not need, each fetched once, on first use. A failed
// fetch is tried again by the next use.
const loaded = new Map();

function once(name, load) {
  if (!loaded.has(name)) {
    loaded.set(name, load().catch((error) => {
      loaded.delete(name);
      throw error;
    }));
  }
  return loaded.get(name);
}

/** CodeMirror with the workbench's editor extensions. */
export const loadCodeEditor = () => once('code-editor', () => import('./code-editor.js'));

/** xterm.js with its fit add-on. */
export const loadTerminalEmulator = () => once('terminal-emulator', () => import('./terminal-emulator.js'));
