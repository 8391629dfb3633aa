// Reports whether the page started: the first uncaught error or unhandled rejection, or the type of the page
// configuration once the application has rendered into #root.
(function () {
  if (window.top !== window) return;
  var reported = false;
  function report(kind) {
    if (reported) return;
    reported = true;
    window.__KESTRIN__.invoke('smoke_ok', { kind: kind });
  }
  window.addEventListener('error', function (event) {
    // Not a failure: the browser deferred some size notifications to the next frame (a layout that settles
    // over two frames, as an editor's or a terminal's does).
    if (!event.error && /^ResizeObserver loop/.test(event.message || '')) return;
    report('error: ' + (event.message || String(event.error)));
  });
  window.addEventListener('unhandledrejection', function (event) {
    report('error: ' + String(event.reason));
  });
  document.addEventListener('DOMContentLoaded', function () {
    (function check() {
      var root = document.getElementById('root');
      if (root && root.hasChildNodes()) report(typeof window.__KESTRIN_CONFIG__);
      else setTimeout(check, 100);
    })();
  });
})();
