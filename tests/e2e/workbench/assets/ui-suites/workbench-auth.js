// Sign-in from the top bar against a real OpenID provider on loopback (the stand-in browser completes the
// provider's pages), then sign-out; the bar shows each state the host reports.
export default async function (t) {
  const { waitFor, click, screenshot, assert } = t;
  await waitFor('the workbench', () => t.$('.app .topbar'));
  const auth = await waitFor('the sign-in area', () => t.$('.topbar .auth[data-status="signed-out"]'));
  await click('.topbar .auth button.primary', 'Sign in');
  await waitFor('signed in', () => auth.dataset.status === 'signed-in' && auth.querySelector('.user')?.textContent === 'Ada Lovelace', 30000);
  assert(auth.querySelector('.user').title === 'ada@example.com', 'the mail address is shown on hover');
  await screenshot('workbench-signed-in');
  await click('.topbar .auth button', 'Sign out');
  await waitFor('signed out', () => auth.dataset.status === 'signed-out' && auth.querySelector('button.primary')?.textContent === 'Sign in');
  return 'signed in and out from the top bar';
}
