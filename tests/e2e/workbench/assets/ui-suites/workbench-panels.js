// The panels beside the editor, used as a user does: a local run (start, send, see the echo and a refusal,
// stop), the MCP file of one folder (edit, save, a change on disk meets the revision check), the update offer
// and the sign-in state in the top bar as the host announces them.
const noticeWith = (text) => [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes(text));

export default async function (t) {
  const { host, assert, waitFor, click, type, ctrl, screenshot } = t;
  const focus = async (selector) => (await waitFor(selector, () => t.$(selector))).focus();
  // Replaces the MCP editor's text by typing; key presses arrive after the call returns, so it waits to see them.
  const mcpText = () => [...document.querySelectorAll('.mcp-editor .cm-line')].map((line) => line.textContent).join('\n');
  const retype = async (text) => {
    await focus('.mcp-editor .cm-content');
    await ctrl('a');
    await type('\b'); // typing a bracket over a selection would wrap it
    await type(text);
    await waitFor('the typed text', () => mcpText() === text);
  };
  const [folder] = await host.invoke('local_folders_list');
  const root = folder.path;
  await click(`.folder[data-path="${root}"] .folder-open`, 'the approved folder');
  await waitFor('the workspace', () => t.$(`.folder.active[data-path="${root}"]`));

  // A local run with the stand-in runtime, which echoes what the host passes on.
  await click('.panel-tab[data-panel="runtime"]');
  await click('.runtime-bar button.primary', 'Start session');
  const lines = (kind) => [...document.querySelectorAll(`.runtime-log .runtime-line.${kind}`)].map((line) => line.textContent);
  await waitFor('the open session', () => lines('system').includes('Session open'));
  await focus('.runtime-input');
  await type(`{"t":"open","seq":1,"init":{"local":{"cwd":"${root}"}}}\n`);
  const echo = await waitFor('the echo', () => lines('in').find((line) => line.includes('"platform":"Desktop"')), 15000);
  const echoed = JSON.parse(echo);
  assert(echoed.t === 'open' && echoed.init.local.cwd === root, `echo: ${echo}`);
  await type('{"t":"host.token","token":"from-the-page"}\n');
  await waitFor('the refusal', () => lines('refused').some((line) => line === 'Refused: host messages come from the app only'));
  assert(t.$('.runtime-input').value.includes('host.token'), 'a refused message stays in the field');
  await screenshot('local-run');
  await click('.runtime-bar button:not(.primary)', 'Stop');
  await waitFor('the end of the run', () => lines('system').some((line) => line.startsWith('Runtime ended')) || t.$('.runtime-bar button.primary:not(:disabled)'));
  await waitFor('Start enabled again', () => !t.$('.runtime-bar button.primary').disabled);

  // The folder's own MCP file.
  await click('.panel-tab[data-panel="mcp"]');
  const scope = await waitFor('the folder in the MCP list', () => {
    const select = t.$('.mcp-scope');
    return select && [...select.options].some((option) => option.value === root) && select;
  });
  scope.value = root;
  scope.dispatchEvent(new Event('change', { bubbles: true }));
  const mcpFile = `${root}/.kestrin/mcp.json`;
  await waitFor('the folder MCP file', () => t.$('.mcp-path').textContent === `${mcpFile} (not created yet)`);
  const servers = { mcpServers: { files: { command: 'serve' } } };
  await retype(JSON.stringify(servers));
  await click('.mcp-bar button.primary', 'the MCP Save button');
  const onDisk = async () => {
    const text = await host.invoke('e2e_disk_read', { path: `${mcpFile}` });
    try {
      return typeof text === 'string' ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  };
  await waitFor('the MCP file saved', async () => JSON.stringify(await onDisk()) === JSON.stringify(servers));
  await waitFor('the saved path', () => t.$('.mcp-path').textContent === mcpFile);

  // Changed by another program since: saving shows the conflict; Overwrite writes the user's version.
  await host.invoke('e2e_disk_write', { path: mcpFile, text: '{"mcpServers": {"other": {}}}\n' });
  const mine = { mcpServers: { mine: { command: 'mine' } } };
  await retype(JSON.stringify(mine));
  await click('.mcp-bar button.primary', 'the MCP Save button');
  const banner = await waitFor('the MCP conflict', () => { const b = t.$('.panel-mcp .banner'); return b && !b.hidden && b; });
  assert(banner.textContent.includes('changed since it was loaded'), `banner: ${banner.textContent}`);
  assert(JSON.stringify(await onDisk()) === JSON.stringify({ mcpServers: { other: {} } }), 'the conflict wrote nothing');
  await screenshot('mcp-folder-conflict');
  await click('.panel-mcp .banner button.primary', 'Overwrite');
  await waitFor('the overwrite', async () => JSON.stringify(await onDisk()) === JSON.stringify(mine));
  await waitFor('the banner to go', () => t.$('.panel-mcp .banner').hidden);

  // Text that is not an MCP file is refused by the host and shown; the file stays.
  await retype('{"mcpServers": []}');
  await click('.mcp-bar button.primary', 'the MCP Save button');
  await waitFor('the refusal notice', () => noticeWith('Could not save the MCP file: "mcpServers" must be an object of servers by name.'));
  assert(JSON.stringify(await onDisk()) === JSON.stringify(mine), 'a refused save changes nothing');

  // The update offer appears when the host announces a release; installing it reports the host's answer.
  const update = t.$('.topbar .update');
  assert(update.hidden, 'no update offer at start');
  await host.invoke('e2e_emit', { event: 'kestrin://update-available', payload: '0.2.0' });
  await waitFor('the update offer', () => !update.hidden && update.textContent === 'Restart to Update (0.2.0)');
  await screenshot('update-offer');
  await click('.topbar .update', 'Restart to Update');
  await waitFor('the install error', () => noticeWith('The update could not be installed: no update is pending'));

  // The sign-in state follows the host's announcements.
  const auth = t.$('.topbar .auth');
  await waitFor('signed out at start', () => auth.dataset.status === 'signed-out' && auth.querySelector('button.primary')?.textContent === 'Sign in');
  await host.invoke('e2e_emit', { event: 'kestrin://auth-changed', payload: { status: 'signing-in' } });
  await waitFor('signing in', () => auth.dataset.status === 'signing-in' && auth.textContent.includes('finish in your browser'));
  const user = { id: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com' };
  await host.invoke('e2e_emit', { event: 'kestrin://auth-changed', payload: { status: 'signed-in', user, expiresAt: Date.now() + 3600000 } });
  await waitFor('signed in', () => auth.dataset.status === 'signed-in' && auth.querySelector('.user')?.textContent === 'Ada Lovelace');
  assert(auth.querySelector('.user').title === 'ada@example.com', 'the mail address is shown on hover');
  await screenshot('signed-in');
  await host.invoke('e2e_emit', { event: 'kestrin://auth-changed', payload: { status: 'error', message: 'the provider refused' } });
  // The reason is shown in the bar itself, not only on hover.
  await waitFor('the failure', () => auth.dataset.status === 'error' && auth.querySelector('[role="alert"]')?.textContent === 'Sign-in failed: the provider refused');
  await host.invoke('e2e_emit', { event: 'kestrin://auth-changed', payload: { status: 'signed-out' } });
  await waitFor('signed out again', () => auth.dataset.status === 'signed-out');
  return 'local run, folder MCP file, update offer, sign-in state';
}
