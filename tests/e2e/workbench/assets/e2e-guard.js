// Test build only. The start-up self-check ends the program as soon as #root has content; these pages report
// their own result when the suite is done, so the check's DOMContentLoaded listener is kept from running.
// Its error listeners stay: an uncaught page error still fails the run.
window.addEventListener('DOMContentLoaded', (event) => event.stopImmediatePropagation(), true);
window.__e2eStart = performance.now();
