// The page at the display's scale (KESTRIN_E2E_SCALE): GTK's scale factor is the page's devicePixelRatio, CSS
// pixels are GTK's logical pixels (the page is as wide as the web view), and pictures of the view and of the
// screen carry the device's pixels, so text and menus are drawn sharp rather than enlarged.
export default async function ({ host, assertEqual }) {
  const scale = Number((await host.invoke('e2e_env', { name: 'KESTRIN_E2E_SCALE' })) || 1);
  document.body.style.cssText = 'margin: 24px; color: #e8e8e8; font: 13px sans-serif';
  document.body.innerHTML = `<h1 style="font-size: 28px">Kestrin at scale ${scale}</h1>
    <p>Small print and hairlines stay sharp: each CSS pixel is ${scale}×${scale} device pixels.</p>
    <div style="width: 320px; height: 0; border-top: 1px solid #e8e8e8"></div>`;
  const shown = await host.invoke('e2e_window');
  assertEqual(shown.scale, scale, 'GTK scale factor of the window');
  assertEqual(window.devicePixelRatio, scale, 'devicePixelRatio of the page');
  assertEqual([window.innerWidth, window.innerHeight], [shown.viewWidth, shown.viewHeight],
    'the page measured in CSS pixels against the web view in logical pixels');
  const name = `scale-${shown.backend}-${scale}`;
  const view = await host.invoke('e2e_window_screenshot', { path: `${name}-view.png`, of: 'view' });
  assertEqual([view.width, view.height], [shown.viewWidth * scale, shown.viewHeight * scale],
    'the web view\'s picture in device pixels');
  if (shown.backend === 'x11') {
    const screen = await host.invoke('e2e_window_screenshot', { path: `${name}-menu.png`, of: 'screen', submenu: 'File' });
    assertEqual([screen.width, screen.height], [shown.width * scale, shown.height * scale],
      'the window\'s picture on the screen in device pixels');
  }
  return `${shown.backend} scale ${scale}`;
}
