// Drives the packed workbench as a user would (clicks on its elements, key presses through the window) and
// reports through the smoke-test channel: "e2e:ok <suite>" or "e2e:fail <suite>: <reason>".
const host = window.__KESTRIN__;

export class AssertionError extends Error {}

const helpers = {
  host,
  assert(condition, message) {
    if (!condition) throw new AssertionError(message);
  },
  sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  },
  /** Polls `probe` until it returns a truthy value; fails with `what` after `ms`. */
  async waitFor(what, probe, ms = 10000) {
    const until = performance.now() + ms;
    for (;;) {
      const value = await probe();
      if (value) return value;
      if (performance.now() > until) throw new AssertionError(`timed out waiting for ${what}`);
      await helpers.sleep(40);
    }
  },
  $(selector) {
    return document.querySelector(selector);
  },
  async click(selector, what = selector) {
    const element = await helpers.waitFor(what, () => {
      const found = document.querySelector(selector);
      return found && !found.disabled && found.getClientRects().length ? found : null;
    });
    element.scrollIntoView({ block: 'nearest' });
    const box = element.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2, button: 0, view: window };
    element.dispatchEvent(new PointerEvent('pointerdown', at));
    element.dispatchEvent(new MouseEvent('mousedown', at));
    element.dispatchEvent(new PointerEvent('pointerup', at));
    element.dispatchEvent(new MouseEvent('mouseup', at));
    element.dispatchEvent(new MouseEvent('click', at));
    return element;
  },
  type(text) {
    return host.invoke('e2e_type', { text });
  },
  ctrl(key) {
    return host.invoke('e2e_menu_key', { key });
  },
  screenshot(name) {
    return host.invoke('e2e_screenshot', { path: `${name}.png` });
  },
  log(text) {
    console.log(text);
  },
};

async function main() {
  const suite = await host.invoke('e2e_suite');
  let outcome;
  try {
    const module = await import(`/assets/ui-suites/${suite}.js`);
    const detail = await module.default(helpers);
    if (detail === undefined) return; // the page goes on after a reload or navigation
    outcome = `ok ${suite}${detail ? ' ' + detail : ''}`;
  } catch (error) {
    const notices = [...document.querySelectorAll('.notice')].map((notice) => notice.textContent).join(' | ');
    outcome = `fail ${suite}: ${error && error.message ? error.message : JSON.stringify(error)}${notices ? ` (page says: ${notices})` : ''}`;
    await helpers.screenshot(`failure-${suite}`).catch(() => {});
  }
  await host.invoke('smoke_ok', { kind: `e2e:${outcome}` });
}

main();
