// Stand-in for the Kestrin web application: shows what the host gave the page.
const config = window.__KESTRIN_CONFIG__;
const host = window.__KESTRIN__;

function row(list, label, value) {
  const term = document.createElement('dt');
  term.textContent = label;
  const detail = document.createElement('dd');
  detail.textContent = value;
  list.append(term, detail);
}

function render() {
  const card = document.createElement('section');
  card.className = 'card';
  const title = document.createElement('h1');
  title.textContent = 'Kestrin';
  const tagline = document.createElement('p');
  tagline.className = 'tagline';
  tagline.textContent = 'Desktop host';
  const list = document.createElement('dl');
  row(list, 'Environment', config.environment);
  row(list, 'Version', config.appVersion);
  row(list, 'Platform', `${config.os}-${config.arch}`);
  row(list, 'Service', config.serverUrl);
  row(list, 'Local runs', config.localRuns ? 'available' : 'not installed');
  card.append(title, tagline, list);
  document.getElementById('root').replaceChildren(card);
}

render();
host.listen('kestrin://open-thread', () => {});
