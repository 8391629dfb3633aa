// The terminal emulator, loaded with the first terminal.
export { Terminal } from '@xterm/xterm';
export { FitAddon } from '@xterm/addon-fit';
