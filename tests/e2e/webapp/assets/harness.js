// Runs one test suite in the real web view and reports through the smoke-test channel:
// "e2e:ok <suite>" or "e2e:fail <suite>: <reason>". The suite is named by the host's e2e_suite command.
// A suite is a module under /assets/suites/ whose default export is an async function taking the helpers below.
const host = window.__KESTRIN__;

export class AssertionError extends Error {}

// JSON with object members in name order, so equal values compare equal whatever their member order.
function canonical(value) {
  return JSON.stringify(value, (key, v) => (v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Uint8Array)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : v));
}

const helpers = {
  host,
  assert(condition, message) {
    if (!condition) throw new AssertionError(message);
  },
  assertEqual(actual, expected, message) {
    const a = canonical(actual);
    const e = canonical(expected);
    if (a !== e) throw new AssertionError(`${message}: expected ${e}, got ${a}`);
  },
  async assertRejects(promise, expected, message) {
    try {
      await promise;
    } catch (error) {
      helpers.assertEqual(error, expected, message);
      return;
    }
    throw new AssertionError(`${message}: expected a rejection`);
  },
  // Resolves with the first payload of `event`, or rejects after `ms`.
  nextEvent(event, ms = 10000) {
    return new Promise((resolve, reject) => {
      let unlisten = () => {};
      const timer = setTimeout(() => { unlisten(); reject(new AssertionError(`no ${event} within ${ms} ms`)); }, ms);
      host.listen(event, (message) => { clearTimeout(timer); unlisten(); resolve(message.payload); })
        .then((stop) => { unlisten = stop; });
    });
  },
  sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); },
  log(text) {
    const line = document.createElement('div');
    line.textContent = text;
    document.getElementById('log').append(line);
  },
};

async function main() {
  const suite = await host.invoke('e2e_suite');
  let outcome;
  try {
    const module = await import(`/assets/suites/${suite}.js`);
    const detail = await module.default(helpers);
    outcome = `ok ${suite}${detail ? ' ' + detail : ''}`;
  } catch (error) {
    outcome = `fail ${suite}: ${error && error.message ? error.message : JSON.stringify(error)}`;
  }
  await host.invoke('smoke_ok', { kind: `e2e:${outcome}` });
}

main();
