// Shared page state with change notifications. The open workspace is remembered (localStorage), so a reload, the
// window of an environment switch or the next start opens it again and attaches to its terminals; the terminal
// view id belongs to one window (sessionStorage).
const bus = new EventTarget();

export const state = {
  workspace: null, // { root, name }
  folders: [],
  auth: { status: 'signed-out' },
};

export function on(name, handler) {
  const listener = (event) => handler(event.detail);
  bus.addEventListener(name, listener);
  return () => bus.removeEventListener(name, listener);
}

export function emit(name, detail) {
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

const kWorkspaceKey = 'kestrin.workspace';
const kViewKey = 'kestrin.viewId';

export function rememberWorkspace(workspace) {
  if (workspace) localStorage.setItem(kWorkspaceKey, JSON.stringify(workspace));
  else localStorage.removeItem(kWorkspaceKey);
}

export function rememberedWorkspace() {
  try {
    return JSON.parse(localStorage.getItem(kWorkspaceKey) || 'null');
  } catch {
    return null;
  }
}

/** One id per window, kept across reloads: the host replaces this window's old view instead of adding one. */
export function windowViewId() {
  let id = sessionStorage.getItem(kViewKey);
  if (!id) {
    id = `w-${crypto.getRandomValues(new Uint32Array(2)).join('-')}`;
    sessionStorage.setItem(kViewKey, id);
  }
  return id;
}
