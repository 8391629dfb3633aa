// Every host command the page calls: its arguments and its result. `invoke` (bridge.ts) takes its types from
// here, so a call to an unknown command or with a misspelled argument does not compile; `commandArguments`
// lists the same argument names at run time, and a test holds them against the host's command table.

/** A channel in a call's arguments (the bridge sends it as "__CHANNEL__:<id>"). */
export interface ChannelHandle {
  close(): void;
  toJSON(): string;
}

export type AuthState =
  | { status: 'signed-out' }
  | { status: 'signing-in' }
  | { status: 'signed-in'; user?: { id?: string; name?: string; email?: string } }
  | { status: 'error'; message?: string };

export interface Folder { path: string; name?: string; approvalMode?: 'manual' | 'auto' }
export interface Workspace { root: string; name?: string }
export type EntryType = 'file' | 'directory' | 'symlink' | 'other';
export interface Entry { name: string; path: string; type: EntryType; size?: number; heavy?: boolean; target?: string }
export interface TreePage { entries: Entry[]; cursor?: string; truncated?: boolean }
export type ReadResult =
  | { text: string; etag: string; size: number }
  | { binary: true; size: number; etag?: string }
  | { tooLarge: true; size: number; etag?: string };
export interface McpConfig { path: string; exists: boolean; text?: string; revision: string }

type None = { [key: string]: never };
interface Rooted { root: string }
interface TerminalName extends Rooted { name: string }

export interface Commands {
  auth_state: { args: None; result: AuthState };
  auth_sign_in: { args: None; result: AuthState };
  auth_sign_out: { args: None; result: unknown };
  set_environment: { args: { environment: string }; result: unknown };
  update_pending: { args: None; result: string | null };
  update_apply: { args: None; result: unknown };
  sentry_envelope: { args: { body: string }; result: unknown };
  local_folders_list: { args: None; result: Folder[] };
  local_folder_pick: { args: None; result: Folder | null };
  local_folder_forget: { args: { path: string }; result: unknown };
  local_folder_reveal: { args: { path: string }; result: unknown };
  local_folder_set_approval: { args: { path: string; mode: string }; result: unknown };
  local_workspace_open: { args: Rooted; result: Workspace };
  local_fs_tree: { args: Rooted & { path: string; depth?: number; cursor?: string }; result: TreePage };
  local_fs_read: { args: Rooted & { path: string }; result: ReadResult };
  local_fs_write: { args: Rooted & { path: string; text: string; etag?: string }; result: { etag: string } };
  local_fs_mkdir: { args: Rooted & { path: string }; result: unknown };
  local_fs_remove: { args: Rooted & { path: string; recursive?: boolean }; result: unknown };
  local_fs_rename: { args: Rooted & { from: string; to: string; overwrite?: boolean }; result: unknown };
  local_watch_start: { args: Rooted & { id: string; onEvent: ChannelHandle }; result: unknown };
  local_watch_stop: { args: { id: string }; result: unknown };
  local_terminal_open: {
    args: Rooted & { name?: string; cols: number; rows: number; viewId: string; onOutput: ChannelHandle };
    result: { name: string };
  };
  local_terminal_input: { args: TerminalName & { data: string }; result: unknown };
  local_terminal_resize: { args: TerminalName & { cols: number; rows: number }; result: unknown };
  local_terminal_ack: { args: TerminalName & { viewId: string; bytes: number }; result: unknown };
  local_terminal_detach: { args: TerminalName & { viewId: string }; result: unknown };
  local_terminal_close: { args: TerminalName; result: unknown };
  local_terminal_list: { args: Rooted; result: { name: string; alive: boolean }[] };
  local_mcp_config_read: { args: { folder?: string }; result: McpConfig };
  local_mcp_config_write: { args: { folder?: string; text: string; revision: string }; result: McpConfig };
  local_mcp_config_open: { args: { folder?: string }; result: unknown };
  local_runtime_open: { args: { id: string; onMessage: ChannelHandle }; result: unknown };
  local_runtime_send: { args: { id: string; line: string }; result: unknown };
  local_runtime_close: { args: { id: string }; result: unknown };
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]['args'];
export type ResultOf<C extends CommandName> = Commands[C]['result'];

// Lists exactly the argument names of each command: a name missing here or not an argument is a type error.
type Keys<C extends CommandName> = string extends keyof ArgsOf<C> ? never : keyof ArgsOf<C> & string;
type Complete<C extends CommandName, L extends readonly string[]> =
  [Exclude<Keys<C>, L[number]>] extends [never] ? (L[number] extends Keys<C> ? L : never) : never;
type ArgumentTable = { [C in CommandName]: readonly Keys<C>[] };
function table<const T extends ArgumentTable>(value: T & { [C in CommandName]: Complete<C, T[C]> }): T {
  return value;
}

export const commandArguments = table({
  auth_state: [],
  auth_sign_in: [],
  auth_sign_out: [],
  set_environment: ['environment'],
  update_pending: [],
  update_apply: [],
  sentry_envelope: ['body'],
  local_folders_list: [],
  local_folder_pick: [],
  local_folder_forget: ['path'],
  local_folder_reveal: ['path'],
  local_folder_set_approval: ['path', 'mode'],
  local_workspace_open: ['root'],
  local_fs_tree: ['root', 'path', 'depth', 'cursor'],
  local_fs_read: ['root', 'path'],
  local_fs_write: ['root', 'path', 'text', 'etag'],
  local_fs_mkdir: ['root', 'path'],
  local_fs_remove: ['root', 'path', 'recursive'],
  local_fs_rename: ['root', 'from', 'to', 'overwrite'],
  local_watch_start: ['root', 'id', 'onEvent'],
  local_watch_stop: ['id'],
  local_terminal_open: ['root', 'name', 'cols', 'rows', 'viewId', 'onOutput'],
  local_terminal_input: ['root', 'name', 'data'],
  local_terminal_resize: ['root', 'name', 'cols', 'rows'],
  local_terminal_ack: ['root', 'name', 'viewId', 'bytes'],
  local_terminal_detach: ['root', 'name', 'viewId'],
  local_terminal_close: ['root', 'name'],
  local_terminal_list: ['root'],
  local_mcp_config_read: ['folder'],
  local_mcp_config_write: ['folder', 'text', 'revision'],
  local_mcp_config_open: ['folder'],
  local_runtime_open: ['id', 'onMessage'],
  local_runtime_send: ['id', 'line'],
  local_runtime_close: ['id'],
});

/** The host's events the page listens to, with their payloads. */
export interface Events {
  'kestrin://auth-changed': AuthState;
  'kestrin://update-available': string;
  'kestrin://download': { url: string; status: 'finished'; path: string } | { url: string; status: 'failed'; message?: string };
  'kestrin://menu-command': string;
  'kestrin://open-thread': string;
}
