// The loopback API server of the page-gone end-to-end suite. Prints its port, then serves:
//   /kestrin-api/endless?tag=T  4 KiB every 10 ms for up to 60 s, noting when the client goes away
//   /kestrin-api/state?tag=T    200 with x-opened and x-closed ("yes"/"no") for the stream tagged T
const http = require('node:http');

const opened = new Set();
const closed = new Set();

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const tag = url.searchParams.get('tag') || '';
  if (url.pathname === '/kestrin-api/endless') {
    opened.add(tag);
    response.writeHead(200, { 'content-type': 'application/octet-stream' });
    const timer = setInterval(() => response.write(Buffer.alloc(4096, 97)), 10);
    const limit = setTimeout(() => { clearInterval(timer); response.end(); }, 60000);
    response.on('close', () => {
      clearInterval(timer);
      clearTimeout(limit);
      if (!response.writableFinished) closed.add(tag);
    });
  } else if (url.pathname === '/kestrin-api/state') {
    response.writeHead(200, { 'content-type': 'text/plain', 'x-opened': opened.has(tag) ? 'yes' : 'no',
      'x-closed': closed.has(tag) ? 'yes' : 'no' });
    response.end('state');
  } else {
    response.writeHead(404);
    response.end();
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// Never outlive the test that started it.
setTimeout(() => process.exit(0), 170000).unref();
process.on('SIGTERM', () => process.exit(0));
