// A WebSocket server built on the npm ws package, for the tests of the
// program's WebSocket client. It listens on a free loopback port, prints
// {"port":N} on one line, and answers by path:
//
//   /echo          first a text message {"headers":..., "protocol":...} of the
//                  upgrade request, then every message back as it came
//   /close?code=C&reason=R   closes at once with that code and reason
//   /big?size=N    sends one binary message of N bytes
//   /refuse        answers the upgrade 401 with a JSON body
//   /redirect      answers the upgrade 302 to another address
//   /silent        never answers the upgrade
//   /mute          opens, then reads nothing more (so answers no ping)
//
// A client that offers "quillmoor-relay.v1" gets it, except on /echo?pick=none.
// With WS_PEER_CERT and WS_PEER_KEY (PEM files) it speaks TLS. It runs until
// its standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const notFound = (req, res) => {
  res.writeHead(404);
  res.end();
};
const server = process.env.WS_PEER_CERT
  ? https.createServer(
      {
        cert: fs.readFileSync(process.env.WS_PEER_CERT),
        key: fs.readFileSync(process.env.WS_PEER_KEY),
      },
      notFound,
    )
  : http.createServer(notFound);
const wss = new WebSocketServer({
  noServer: true,
  handleProtocols: (protocols, req) => {
    if (new URL(req.url, 'http://peer').searchParams.get('pick') === 'none') return false;
    return protocols.has('quillmoor-relay.v1') ? 'quillmoor-relay.v1' : false;
  },
});

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  if (url.pathname === '/refuse') {
    const body = JSON.stringify({ error: 'this machine was removed' });
    socket.end(
      'HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n' +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
    );
    return;
  }
  if (url.pathname === '/redirect') {
    socket.end(
      'HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\n' +
        'Content-Length: 0\r\nConnection: close\r\n\r\n',
    );
    return;
  }
  if (url.pathname === '/silent') return;
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (url.pathname === '/echo') {
      ws.send(JSON.stringify({ headers: req.headers, protocol: ws.protocol }));
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    } else if (url.pathname === '/close') {
      ws.close(Number(url.searchParams.get('code')), url.searchParams.get('reason') || '');
    } else if (url.pathname === '/mute') {
      ws.pause();
    } else if (url.pathname === '/big') {
      ws.send(Buffer.alloc(Number(url.searchParams.get('size')), 7), { binary: true });
      ws.on('message', () => {});
    } else {
      ws.close(1008, 'no such path');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
