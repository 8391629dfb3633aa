// Sign-in in the real web view: auth_state, a whole sign-in through the user's default browser (a stand-in
// script) against a loopback OpenID provider, the kestrin://auth-changed events, and sign-out.
export default async function ({ host, assertEqual }) {
  const events = [];
  await host.listen('kestrin://auth-changed', (message) => events.push(message.payload));
  assertEqual(await host.invoke('auth_state'), { status: 'signed-out' }, 'state at start');

  const state = await host.invoke('auth_sign_in');
  assertEqual(state.status, 'signed-in', `sign-in ended with ${JSON.stringify(state)}`);
  assertEqual(state.user, { id: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com' }, 'user');
  assertEqual(typeof state.expiresAt, 'number', 'expiresAt');
  assertEqual(await host.invoke('auth_state'), state, 'auth_state after sign-in');
  for (let i = 0; i < 100 && events.length < 2; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  assertEqual(events, [{ status: 'signing-in' }, state], 'auth-changed events of the sign-in');

  assertEqual(await host.invoke('auth_sign_out'), null, 'sign-out result');
  for (let i = 0; i < 100 && events.length < 3; i++) await new Promise((resolve) => setTimeout(resolve, 20));
  assertEqual(events[2], { status: 'signed-out' }, 'auth-changed event of the sign-out');
  assertEqual(await host.invoke('auth_state'), { status: 'signed-out' }, 'state after sign-out');
  return 'signed in and out';
}
