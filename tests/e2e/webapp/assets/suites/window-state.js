// The main window as its saved state left it, then changed as the run asks, so that the next run of the program
// in the same home finds what this one saved. From the test run's variables (JSON):
// KESTRIN_E2E_WINDOW_EXPECT, members of e2e_window the window shows once mapped; KESTRIN_E2E_WINDOW_CHANGE,
// arguments of e2e_window_change applied next; KESTRIN_E2E_WINDOW_AFTER, members it shows after the change
// (the change itself when absent). Returns the window as it ended, as JSON.
export default async function ({ host, assertEqual, sleep }) {
  const variable = async (name) => JSON.parse((await host.invoke('e2e_env', { name })) || 'null');
  const expected = (await variable('KESTRIN_E2E_WINDOW_EXPECT')) || {};
  const change = await variable('KESTRIN_E2E_WINDOW_CHANGE');
  const after = (await variable('KESTRIN_E2E_WINDOW_AFTER')) || change;
  const pick = (window, wanted) => Object.fromEntries(Object.keys(wanted).map((key) => [key, window[key]]));
  // The window once mapped and showing `wanted`, or as it is when that does not come within 5 seconds.
  async function until(wanted) {
    let window;
    for (let i = 0; i < 100; i++) {
      window = await host.invoke('e2e_window');
      if (window.mapped && JSON.stringify(pick(window, wanted)) === JSON.stringify(wanted)) break;
      await sleep(50);
    }
    return window;
  }
  let window = await until(expected);
  assertEqual(pick(window, expected), expected, 'the window as restored');
  if (change) {
    await host.invoke('e2e_window_change', change);
    window = await until(after);
    assertEqual(pick(window, after), after, 'the window after the change');
  }
  return JSON.stringify(window);
}
