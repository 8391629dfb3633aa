// The parts of the workbench that its first screen does not need, each fetched once, on first use. A failed
// fetch is tried again by the next use.
const loaded = new Map<string, Promise<unknown>>();

function once<T>(name: string, load: () => Promise<T>): Promise<T> {
  if (!loaded.has(name)) {
    loaded.set(name, load().catch((error: unknown) => {
      loaded.delete(name);
      throw error;
    }));
  }
  return loaded.get(name) as Promise<T>;
}

export type CodeEditorModule = typeof import('./code-editor.js');
export type TerminalEmulatorModule = typeof import('./terminal-emulator.js');

/** CodeMirror with the workbench's editor extensions. */
export const loadCodeEditor = (): Promise<CodeEditorModule> => once('code-editor', () => import('./code-editor.js'));

/** xterm.js with its fit add-on. */
export const loadTerminalEmulator = (): Promise<TerminalEmulatorModule> => once('terminal-emulator', () => import('./terminal-emulator.js'));
