// An update from the top bar: Help > Check for Updates finds the release on the loopback server, the host
// announces it, the page offers "Restart to Update (0.2.0)", and the button installs it and restarts into it.
// The new version's program prints the suite's ok line (see run_update_e2e.sh); this page reports nothing.
export default async function (t) {
  const { host, assert, waitFor, click, screenshot } = t;
  await waitFor('the workbench', () => t.$('.app .topbar'));
  const update = t.$('.topbar .update');
  assert(update.hidden, 'no update offer at start');
  await host.invoke('e2e_menu_click', { submenu: 'Help', item: 'Check for Updates\u2026' });
  await waitFor('the update offer', () => !update.hidden && update.textContent === 'Restart to Update (0.2.0)', 30000);
  assert((await host.invoke('update_pending')) === '0.2.0', 'the host holds the update');
  await screenshot('workbench-update-offer');
  await click('.topbar .update', 'Restart to Update');
  // The program is replaced by the new version now; should it fail, the page shows why.
  await waitFor('the restart', () => [...document.querySelectorAll('.notice.error')].find((n) => n.textContent.includes('update')), 60000)
    .then((notice) => { throw new Error(notice.textContent); });
  return undefined;
}
