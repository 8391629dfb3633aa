// Top bar: environment choice, sign-in state and the update offer.
import { h, clear } from './dom.js';
import { config, invoke, listen, errorText } from './bridge.js';
import { state, emit } from './store.js';
import { notify, notifyError } from './notices.js';

const kEnvironments = ['production', 'preproduction', 'staging'];

export function mountAccount(container) {
  const environment = h('select.environment', {
    title: 'Environment',
    'aria-label': 'Environment',
    onchange: async () => {
      const chosen = environment.value;
      if (chosen === config.environment) return;
      try {
        await invoke('set_environment', { environment: chosen });
      } catch (error) {
        environment.value = config.environment;
        notifyError('Could not switch the environment', error);
      }
    },
  }, kEnvironments.map((name) => h('option', { value: name, selected: name === config.environment }, name)));

  const auth = h('div.auth');
  const update = h('button.update.primary', { hidden: true });
  container.append(update, environment, auth);

  function renderAuth(current) {
    state.auth = current || { status: 'signed-out' };
    emit('auth', state.auth);
    const status = state.auth.status;
    if (status === 'signed-in') {
      const user = state.auth.user || {};
      clear(auth,
        h('span.user', { title: user.email || '' }, user.name || user.email || user.id || 'Signed in'),
        h('button', { onclick: signOut }, 'Sign out'));
    } else if (status === 'signing-in') {
      clear(auth, h('span.muted', {}, 'Signing in… finish in your browser'), h('button', { onclick: signOut }, 'Cancel'));
    } else {
      clear(auth,
        status === 'error' ? h('span.error-text', { title: state.auth.message }, 'Sign-in failed') : null,
        h('button.primary', { onclick: signIn }, 'Sign in'));
    }
    auth.dataset.status = status;
  }

  async function signIn() {
    renderAuth({ status: 'signing-in' });
    try {
      renderAuth(await invoke('auth_sign_in'));
    } catch (error) {
      renderAuth({ status: 'error', message: errorText(error) });
    }
  }

  async function signOut() {
    try {
      await invoke('auth_sign_out');
    } catch (error) {
      notifyError('Sign-out failed', error);
    }
    renderAuth(await invoke('auth_state').catch(() => ({ status: 'signed-out' })));
  }

  function offerUpdate(version) {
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

  listen('kestrin://auth-changed', renderAuth);
  listen('kestrin://update-available', offerUpdate);
  renderAuth({ status: 'signed-out' });
  invoke('auth_state').then(renderAuth, (error) => notifyError('Sign-in state unavailable', error));
  // An update found before this page loaded; a host without updates answers with an error, which is no news.
  invoke('update_pending').then(offerUpdate, () => {});
  return { signIn, signOut };
}

export function environmentLabel() {
  return config.environment || 'unknown';
}

export { notify };
