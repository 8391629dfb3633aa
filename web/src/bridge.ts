// The only way the page reaches the host: window.__KESTRIN__ (see docs/bridge.md).
import type { ArgsOf, ChannelHandle, CommandName, Events, ResultOf } from './commands.js';

interface HostBridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<() => void>;
  Channel: new (onItem: (item: unknown) => void) => ChannelHandle;
  upload(root: string, path: string, body: Blob | Uint8Array): Promise<{ etag: string }>;
  download(root: string, path: string): Promise<Uint8Array>;
}

export interface PageConfig {
  environment?: string;
  appVersion?: string;
  os?: string;
  arch?: string;
  localRuns?: { libraryDir: string } | null;
}

declare global {
  interface Window {
    __KESTRIN__: HostBridge;
    __KESTRIN_CONFIG__?: PageConfig;
  }
}

const host = window.__KESTRIN__;

export const config: PageConfig = window.__KESTRIN_CONFIG__ || {};

// Commands without arguments may be called without an argument object.
type ArgsParam<C extends CommandName> = Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

export function invoke<C extends CommandName>(command: C, ...args: ArgsParam<C>): Promise<ResultOf<C>> {
  return host.invoke(command, args[0] ?? {}) as Promise<ResultOf<C>>;
}

/** Subscribes to a host event; the handler receives the payload. Returns a promise of the unlisten function. */
export function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): Promise<() => void> {
  const subscribed = host.listen(event, (message) => handler(message.payload as Events[E]));
  subscribed.catch((error: unknown) => console.error(`Could not listen to ${event}: ${errorText(error)}`));
  return subscribed;
}

export function channel(onItem: (item: unknown) => void): ChannelHandle {
  return new host.Channel(onItem);
}

export function upload(root: string, path: string, body: Blob | Uint8Array): Promise<{ etag: string }> {
  return host.upload(root, path, body);
}

export function download(root: string, path: string): Promise<Uint8Array> {
  return host.download(root, path);
}

// Saves made through a download link, by blob address, until the host reports where each went.
const saves = new Map<string, { resolve: (path: string) => void; reject: (reason: string) => void }>();
listen('kestrin://download', (outcome) => {
  const waiting = outcome && saves.get(outcome.url);
  if (!waiting) return;
  saves.delete(outcome.url);
  URL.revokeObjectURL(outcome.url);
  if (outcome.status === 'finished') waiting.resolve(outcome.path);
  else waiting.reject(outcome.message || 'The file could not be saved');
});

/**
 * Saves bytes as a file in the user's Downloads folder (under a new name when `name` is taken there).
 * Resolves with the path the host saved it to.
 */
export function saveToDownloads(bytes: Uint8Array | Blob, name: string): Promise<string> {
  const url = URL.createObjectURL(bytes instanceof Blob ? bytes : new Blob([bytes as BlobPart]));
  return new Promise((resolve, reject) => {
    saves.set(url, { resolve, reject });
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  });
}

/** A readable sentence for any rejection value the host produces (plain text, file error, MCP error). */
export function errorText(error: unknown): string {
  if (error == null) return 'Unknown error';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const record = error as { message?: unknown; kind?: unknown };
  if (typeof record.message === 'string') return record.message;
  if (record.kind === 'conflict') return 'The file changed since it was read';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The `code` of a host file error, if the rejection is one. */
export function errorCode(error: unknown): string | undefined {
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : undefined;
}

/** For calls whose failure the user need not see: it still lands in the page's log. */
export function logFailure(what: string): (error: unknown) => void {
  return (error) => console.warn(`${what}: ${errorText(error)}`);
}
