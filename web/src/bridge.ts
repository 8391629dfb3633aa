// The only way the page reaches the host: window.__KESTRIN__ (see docs/bridge.md).
const host = window.__KESTRIN__;

export const config = window.__KESTRIN_CONFIG__ || {};

export function invoke(command, args = {}) {
  return host.invoke(command, args);
}

/** Subscribes to a host event; the handler receives the payload. Returns a promise of the unlisten function. */
export function listen(event, handler) {
  return host.listen(event, (message) => handler(message.payload));
}

export function channel(onItem) {
  return new host.Channel(onItem);
}

export function upload(root, path, body) {
  return host.upload(root, path, body);
}

export function download(root, path) {
  return host.download(root, path);
}

// Saves made through a download link, by blob address, until the host reports where each went.
const saves = new Map();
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
export function saveToDownloads(bytes, name) {
  const url = URL.createObjectURL(bytes instanceof Blob ? bytes : new Blob([bytes]));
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
export function errorText(error) {
  if (error == null) return 'Unknown error';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error.message === 'string') return error.message;
  if (error.kind === 'conflict') return 'The file changed since it was read';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
