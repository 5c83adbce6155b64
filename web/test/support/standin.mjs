// A stand-in for the instance's window server, for the page's tests only:
// it serves exactly the files the build embeds (the table the build writes
// beside the embedded source) and speaks the control socket's framing, so a
// test can push messages to the page, read its commands, drop the
// connection and refuse reconnects.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { keepNotices, STEADY_CURSOR, until } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..', '..');

export function embeddedTable() {
  const path = process.env.QM_WEBUI_FILES ||
    join(process.env.QM_BUILD_DIR || join(root, 'build', 'h-page'), 'pkg', 'webui', 'files.json');
  return JSON.parse(readFileSync(path, 'utf8'));
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function typeOf(path) {
  const m = /\.[a-z0-9]+$/i.exec(path);
  return (m && TYPES[m[0]]) || 'application/octet-stream';
}

// Names of the page script's inner functions a test may call; added to a
// copy of the script only when a test starts the stand-in with `expose`.
const EXPOSED = ['openOverlay', 'openFrom', 'closeOverlay', 'dismissOverlay', 'overlayBack', 'confirmDialog',
  'keepFocus', 'surfaceAgain', 'notice', 'describe', 'overlayTabs', 'refreshDialog', 'send', 'panes', 'tabPages', 'views',
  'focusNeighbour', 'cycleRegion', 'tipNeeded', 'disableForWait'];

function exposeScript(js) {
  const hook = `\nwindow.__qm = { ${EXPOSED.join(', ')}, setDialog: (d) => { dialog = d; }, getDialog: () => dialog, stackDepth: () => overlayStack.length };\n`;
  const end = js.lastIndexOf('})();');
  return js.slice(0, end) + hook + js.slice(end);
}

// The frame's own sections, for tests of the frame alone with test doubles
// standing in for the views the other sections draw.
const FRAME_SECTIONS = ['00-page.js', '10-overlay.js', '20-control.js', '30-notice.js', '90-start.js'];

// The same joining as the build's (src/webui/join_sections.cmake), of some sections.
function joinSections(names) {
  const dir = join(root, 'assets', 'js');
  let text = "// Quillmoor page script, joined from assets/js at build time.\n(() => {\n'use strict';\n";
  for (const name of names) text += `\n// ---- ${name}\n` + readFileSync(join(dir, name), 'utf8');
  return text + '\n})();\n';
}

function acceptKey(key) {
  return createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}

function frame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, len]);
  else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

class Socket {
  constructor(sock, server) {
    this.sock = sock;
    this.server = server;
    this.buf = Buffer.alloc(0);
    this.open = true;
    sock.on('data', (d) => this.onData(d));
    sock.on('close', () => {
      this.open = false;
      server.sockets.delete(this);
    });
    sock.on('error', () => {});
  }
  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 2) return;
      const opcode = this.buf[0] & 0x0f;
      let len = this.buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        off = 10;
      }
      const masked = (this.buf[1] & 0x80) !== 0;
      const need = off + (masked ? 4 : 0) + len;
      if (this.buf.length < need) return;
      let payload = this.buf.subarray(off + (masked ? 4 : 0), need);
      if (masked) {
        const mask = this.buf.subarray(off, off + 4);
        payload = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
      }
      this.buf = this.buf.subarray(need);
      if (opcode === 1) this.server.received.push(JSON.parse(payload.toString('utf8')));
      else if (opcode === 8) this.drop();
      else if (opcode === 9) this.sock.write(frame(10, payload));
    }
  }
  send(obj) {
    if (this.open) this.sock.write(frame(1, Buffer.from(JSON.stringify(obj))));
  }
  drop() {
    if (!this.open) return;
    this.open = false;
    try {
      this.sock.write(frame(8, Buffer.from([0x03, 0xe8])));
    } catch {
      // already gone
    }
    this.sock.destroy();
  }
}

export async function startStandin(opts = {}) {
  const table = embeddedTable();
  const server = {
    sockets: new Set(),
    received: [],
    refuse: false,
    holdCss: null,   // a promise the style sheet's answer waits for
    onConnect: opts.onConnect || null,
    expose: !!opts.expose,
    frameOnly: !!opts.frameOnly,
    // path -> { status, type, body }: further answers a test adds (such as /help.json).
    routes: opts.routes || {},
  };
  const http = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    let path = url.pathname;
    const prefix = opts.prefix || '';
    if (prefix && path.startsWith(prefix)) path = path.slice(prefix.length);
    const route = server.routes[path];
    if (route) {
      route.hits = (route.hits || 0) + 1;
      res.writeHead(route.status || 200, { 'Content-Type': route.type || 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(typeof route.body === 'string' ? route.body : JSON.stringify(route.body));
      return;
    }
    let rel;
    if (path === '/') rel = 'index.html';
    else if (path === '/libs-only.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end('<!doctype html><html><body>' +
        ['xterm', 'addon-fit', 'addon-webgl', 'addon-search'].map((n) => `<script src="assets/xterm/${n}.js"></script>`).join('') +
        '</body></html>');
      return;
    } else if (path.startsWith('/assets/')) rel = path.slice(1);
    if (!rel || !table[rel]) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    if (rel === 'assets/app.css' && server.holdCss) await server.holdCss;
    let body = rel === 'assets/app.js' && server.frameOnly ? Buffer.from(joinSections(FRAME_SECTIONS)) : readFileSync(table[rel]);
    if (rel === 'assets/app.js' && server.expose) body = Buffer.from(exposeScript(body.toString('utf8')));
    res.writeHead(200, { 'Content-Type': typeOf(rel), 'Cache-Control': 'no-store' });
    res.end(body);
  });
  http.on('upgrade', (req, sock) => {
    // A page that goes away while its upgrade is refused resets the socket;
    // that is the page's business, not a failure of the test.
    sock.on('error', () => {});
    const url = new URL(req.url, 'http://x');
    const prefix = opts.prefix || '';
    if (url.pathname !== prefix + '/ws/control' || server.refuse) {
      sock.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${acceptKey(req.headers['sec-websocket-key'])}\r\n\r\n`);
    const ws = new Socket(sock, server);
    server.sockets.add(ws);
    if (server.onConnect) server.onConnect(ws);
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  server.port = http.address().port;
  server.url = `http://127.0.0.1:${server.port}${opts.prefix || ''}/`;
  server.broadcast = (obj) => {
    for (const s of server.sockets) s.send(obj);
  };
  server.dropAll = () => {
    for (const s of [...server.sockets]) s.drop();
  };
  server.close = () => new Promise((resolve) => {
    server.dropAll();
    http.closeAllConnections();
    http.close(() => resolve());
  });
  return server;
}

// The first messages a window gets from the instance: hello, then a state.
export function helloMessage(prefs = {}) {
  return { type: 'hello', keys: [], remote: false, prefs: { helpSeen: true, dismissedTips: [], theme: 'dark', ...STEADY_CURSOR, ...prefs } };
}

export function stateMessage() {
  return {
    type: 'state', root: '/tmp/p', claudeAvailable: false, activeTab: 't1', broadcast: false, waiting: 0, working: 1,
    projects: [{ root: '/tmp/p', name: 'p', active: true, tabs: 1, waiting: 0, working: 1, panes: 2, members: [] }],
    tabs: [{ id: 't1', title: 'first', focus: 'p1', zoom: false, attention: false,
      root: { id: 'n1', dir: 'h', weight: 1, children: [{ id: 'n2', pane: 'p1', weight: 1 }, { id: 'n3', pane: 'p2', weight: 1 }] } }],
    panes: {},
    agents: { items: [], default: '' },
  };
}

// Opens the page in browser on a fresh stand-in that greets every control
// connection with messages, waits until ready(page) holds (by default: the
// first state drawn), runs fn(page, server), and checks that the page raised
// no script error. Everything it started is ended, whatever fn did. With
// touch, the page is on a device with a touch screen and no hovering pointer.
export async function withStandinPage(browser, { standin, messages, viewport, touch, ready, readyWhat }, fn) {
  const server = await startStandin(standin);
  server.onConnect = (ws) => {
    for (const m of messages) ws.send(m);
  };
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 }, hasTouch: !!touch });
  await keepNotices(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(server.url);
    const isReady = ready || ((p) => p.evaluate(() => document.getElementById('splash').hidden));
    await until(() => isReady(page), readyWhat || 'the first state');
    await fn(page, server);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.close();
  }
}
