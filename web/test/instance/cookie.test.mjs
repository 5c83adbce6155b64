// What opens the instance stays with it: once a browser has opened the page,
// the pages of another server on this machine (another port of 127.0.0.1 or
// localhost, where a developer's own servers live) are sent nothing that
// opens the instance. Browsers scope cookies by host and not by port, so the
// page lives on a loopback address of the instance's own.
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let other;
const seen = [];

const LONG = 60000;

before(async () => {
  if (skip) return;
  let project, env;
  ({ home, env, project } = privateHome('cookie', { prefs: { helpSeen: true } }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  // Another local server, as a developer runs one: it keeps every request's
  // address and headers.
  other = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title><p>another server</p><script>fetch("/again")</script>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  other?.close();
  await endAll({ browser, instance, home });
});

test('pages of another local server are sent nothing that opens the instance', { skip }, async () => {
  const token = new URL(address).searchParams.get('t');
  const pageHost = new URL(address).hostname;
  assert.match(pageHost, /^127\.\d+\.\d+\.\d+$/);
  assert.notEqual(pageHost, '127.0.0.1');
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    // Opened where the instance API answers, the address is taken to the
    // page's own before its cookie is set.
    const shared = new URL(address);
    shared.hostname = '127.0.0.1';
    await page.goto(shared.href);
    await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state', LONG);
    assert.equal(new URL(page.url()).hostname, pageHost);
    const cookies = await context.cookies();
    // The page's cookie is there, and it is not the token: the token lives in
    // the page's own origin's storage.
    assert.ok(cookies.some((c) => /^quillmoor_token_/.test(c.name) && c.domain === pageHost), JSON.stringify(cookies));
    assert.ok(!cookies.some((c) => c.value === token), JSON.stringify(cookies));
    assert.equal(new URL(page.url()).searchParams.get('t'), null, 'the token is taken out of the address');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmoor-window-key')), token);

    const port = other.address().port;
    for (const host of ['127.0.0.1', 'localhost']) {
      const before = seen.length;
      await page.goto(`http://${host}:${port}/`);
      await until(() => seen.length >= before + 2, `the page at ${host} and its own request`, LONG);
    }
    assert.ok(seen.length >= 4);
    for (const r of seen) {
      const all = JSON.stringify(r.headers);
      assert.ok(!all.includes(token), `${r.url} was sent the token: ${all}`);
      assert.ok(!/quillmoor_token_/.test(all), `${r.url} was sent the instance's cookie: ${all}`);
    }

    // A server of someone else's at another port of the page's own address
    // is sent the cookie (browsers scope cookies by host), but never the
    // token, and the cookie opens no socket of the instance.
    const mine = [];
    const squatter = createServer((req, res) => {
      mine.push({ url: req.url, headers: req.headers });
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>squatter</title><script>fetch("/again")</script>');
    });
    await new Promise((resolve) => squatter.listen(0, pageHost, resolve));
    try {
      await page.goto(`http://${pageHost}:${squatter.address().port}/`);
      await until(() => mine.length >= 2, 'the squatter\'s page and its own request', LONG);
      const cookie = mine[0].headers.cookie || '';
      assert.match(cookie, /quillmoor_token_/);
      for (const r of mine) assert.ok(!JSON.stringify(r.headers).includes(token), `${r.url} was sent the token`);
      const instancePort = new URL(address).port;
      const status = await new Promise((resolve, reject) => {
        const req = request({ host: pageHost, port: instancePort, path: '/ws/control', headers: {
          Cookie: cookie, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
        req.on('response', (res) => resolve(res.statusCode));
        req.on('upgrade', () => resolve(101));
        req.on('error', reject);
        req.end();
      });
      assert.equal(status, 403);
    } finally {
      squatter.close();
    }
  } finally {
    await context.close();
  }
});
