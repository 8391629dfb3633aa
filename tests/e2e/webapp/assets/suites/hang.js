// A page that never reports: the watchdog ends the smoke test.
export default function () {
  return new Promise(() => {});
}
