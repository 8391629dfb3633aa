// Top bar: environment choice, sign-in state and the update offer.
import { h, clear } from './dom.js';
import { config, invoke, listen, errorText } from './bridge.js';
import type { AuthState } from './commands.js';
import { state } from './store.js';
import { notifyError } from './notices.js';

const kEnvironments = ['production', 'preproduction', 'staging'];

export interface AccountHooks {
  /** Asked before the environment switch; false keeps the current environment. */
  beforeSwitch(): boolean;
  switchFailed(): void;
  /** Told when the host reports the user signed out (the host ends terminals and watches then). */
  signedOut(): void;
}

export function mountAccount(container: HTMLElement, hooks: AccountHooks) {
  const environment: HTMLSelectElement = h('select.environment', {
    title: 'Environment',
    'aria-label': 'Environment',
    onchange: async () => {
      const chosen = environment.value;
      if (chosen === config.environment) return;
      if (!hooks.beforeSwitch()) {
        environment.value = config.environment || '';
        return;
      }
      try {
        await invoke('set_environment', { environment: chosen });
      } catch (error) {
        environment.value = config.environment || '';
        hooks.switchFailed();
        notifyError('Could not switch the environment', error);
      }
    },
  }, kEnvironments.map((name) => h('option', { value: name, selected: name === config.environment }, name)));

  const auth = h('div.auth');
  const update = h('button.update.primary', { hidden: true });
  container.append(update, environment, auth);

  function renderAuth(current: AuthState | null | undefined): void {
    state.auth = current || { status: 'signed-out' };
    const status = state.auth.status;
    if (state.auth.status === 'signed-in') {
      const user = state.auth.user || {};
      clear(auth,
        h('span.user', { title: user.email || '' }, user.name || user.email || user.id || 'Signed in'),
        h('button.sign-out', { onclick: signOut }, 'Sign out'));
    } else if (status === 'signing-in') {
      clear(auth, h('span.muted', {}, 'Signing in… finish in your browser'), h('button.sign-out', { onclick: signOut }, 'Cancel'));
    } else {
      // A failed sign-in says why, in the bar itself.
      const message = state.auth.status === 'error' ? state.auth.message || 'Unknown error' : '';
      clear(auth,
        message ? h('span.error-text.auth-error', { role: 'alert', title: message }, `Sign-in failed: ${message}`) : null,
        h('button.primary.sign-in', { onclick: signIn }, 'Sign in'));
    }
    auth.dataset.status = status;
  }

  async function signIn(): Promise<void> {
    renderAuth({ status: 'signing-in' });
    try {
      renderAuth(await invoke('auth_sign_in'));
    } catch (error) {
      renderAuth({ status: 'error', message: errorText(error) });
    }
  }

  async function signOut(): Promise<void> {
    try {
      await invoke('auth_sign_out');
    } catch (error) {
      notifyError('Sign-out failed', error);
    }
    try {
      renderAuth(await invoke('auth_state'));
    } catch (error) {
      notifyError('Sign-in state unavailable', error);
      renderAuth({ status: 'signed-out' });
    }
  }

  function offerUpdate(version: unknown): void {
    if (typeof version !== 'string' || !version) return;
    update.hidden = false;
    update.textContent = `Restart to Update (${version})`;
    update.onclick = async () => {
      update.disabled = true;
      try {
        await invoke('update_apply');
      } catch (error) {
        notifyError('The update could not be installed', error);
      } finally {
        update.disabled = false;
      }
    };
  }

  listen('kestrin://auth-changed', (current) => {
    renderAuth(current);
    if (current && current.status === 'signed-out') hooks.signedOut();
  });
  listen('kestrin://update-available', offerUpdate);
  renderAuth({ status: 'signed-out' });
  invoke('auth_state').then(renderAuth, (error) => notifyError('Sign-in state unavailable', error));
  // An update found before this page loaded; a host without updates answers with an error, which is no news
  // for the user but goes to the log.
  invoke('update_pending').then(offerUpdate, (error) => console.info(`No pending update: ${errorText(error)}`));
  return { signIn, signOut };
}
