// The loopback API server of the api_fetch end-to-end suite. Prints its port, then serves:
//   /kestrin-api/stream?size=N  N bytes (byte i = i * 7 mod 256) in 64 KiB pieces, with a set-cookie header
//   /kestrin-api/endless        4 KiB every 20 ms until the client goes away
//   anything else               200 "echo" with the request's authorization header echoed as x-seen-auth
const http = require('node:http');

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname === '/kestrin-api/stream') {
    const size = Number(url.searchParams.get('size') || 1048576);
    response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(size),
      'set-cookie': ['a=1', 'b=2'], 'x-kind': 'stream' });
    let offset = 0;
    const pump = () => {
      while (offset < size) {
        const piece = Buffer.alloc(Math.min(65536, size - offset));
        for (let i = 0; i < piece.length; i++) piece[i] = ((offset + i) * 7) % 256;
        offset += piece.length;
        if (!response.write(piece)) { response.once('drain', pump); return; }
      }
      response.end();
    };
    pump();
  } else if (url.pathname === '/kestrin-api/endless') {
    response.writeHead(200, { 'content-type': 'application/octet-stream' });
    const timer = setInterval(() => response.write(Buffer.alloc(4096, 120)), 20);
    response.on('close', () => clearInterval(timer));
    setTimeout(() => { clearInterval(timer); response.end(); }, 20000);
  } else {
    response.writeHead(200, { 'content-type': 'text/plain', 'x-seen-auth': request.headers.authorization || '' });
    response.end('echo');
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// Never outlive the test that started it.
setTimeout(() => process.exit(0), 150000).unref();
process.on('SIGTERM', () => process.exit(0));
