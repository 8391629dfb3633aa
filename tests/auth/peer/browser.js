// Plays the user's browser: follows redirects from the given URL, keeping cookies, until a page answers.
// Prints the final status and address without its query, which may carry a code ("200 http://127.0.0.1:…/callback").
const jar = new Map();
let url = process.argv[2];
for (let hop = 0; hop < 20; hop++) {
  const cookie = [...jar].map(([name, value]) => `${name}=${value}`).join('; ');
  const response = await fetch(url, { redirect: 'manual', headers: cookie ? { cookie } : {} });
  for (const line of response.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    jar.set(pair.slice(0, at).trim(), pair.slice(at + 1));
  }
  const location = response.headers.get('location');
  if (response.status >= 300 && response.status < 400 && location) {
    await response.arrayBuffer();
    url = new URL(location, url).href;
    continue;
  }
  await response.arrayBuffer();
  const last = new URL(url);
  console.log(`${response.status} ${last.origin}${last.pathname}`);
  process.exit(0);
}
console.log('too many redirects');
process.exit(1);
