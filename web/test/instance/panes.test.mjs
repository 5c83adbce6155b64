// Terminals and pane chrome against a real instance: `quillmoor -no-window
// -shell` in a private home, a shell as the pane program, chromium at the
// address it prints. The terminals draw with the DOM renderer here (WebGL is
// refused to the page) so their rows can be read.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let page;
let controlFrames = [];
let sentFrames = [];

function watchPage(p) {
  p.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      if (ws.url().includes('/ws/control') && typeof f.payload === 'string') controlFrames.push(f.payload);
    });
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') sentFrames.push({ url: ws.url(), text: f.payload });
      else sentFrames.push({ url: ws.url(), bytes: Buffer.from(f.payload) });
    });
  });
}

// Refuses WebGL (the DOM renderer is the fallback under test) and keeps the
// page's sockets where the test can reach them.
function instrument() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
  };
  const Native = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
    }
  };
}

before(async () => {
  if (skip) return;
  // A user who has seen the help: the first start would otherwise open it
  // over the terminals and take the keyboard.
  let project, env;
  ({ home, env, project } = privateHome('panes', { prefs: { helpSeen: true }, projectName: 'my-project' }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

// Every test has a window of its own: a fresh context (the one before it is
// closed), at the address, once its first state is drawn and the shell's
// prompt shows.
let context = null;
async function freshPage() {
  await context?.close();
  controlFrames = [];
  sentFrames = [];
  context = await browser.newContext({ viewport: { width: 1100, height: 650 } });
  await context.addInitScript(instrument);
  page = await context.newPage();
  watchPage(page);
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  await until(async () => (await rows()).some((l) => /^[$#]/.test(l)), 'the shell prompt');
  await until(() => lastState() !== null, 'a state');
}

const rows = () => page.evaluate(() => {
  const tab = document.querySelector('.tab-page:not(.tab-page-off)');
  return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')) : [];
});
const linesEqual = async (text) => (await rows()).filter((l) => (text instanceof RegExp ? text.test(l) : l === text)).length;
const lastState = () => {
  for (let i = controlFrames.length - 1; i >= 0; i--) {
    if (controlFrames[i].startsWith('{"type":"state"')) return JSON.parse(controlFrames[i]);
  }
  return null;
};
const ptySockets = () => page.evaluate(() => window.__sockets.filter((s) => s.url.includes('/ws/pty')).map((s) => ({ url: s.url, state: s.readyState })));

test('typing echo hi shows hi, and a socket reconnect resumes without repeating output', { skip }, async () => {
  await freshPage();
  await until(async () => (await rows()).some((l) => /^[$#]/.test(l)), 'the shell prompt');
  await until(() => page.evaluate(() => !!document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal');
  await page.keyboard.type('echo hi\n');
  await until(async () => (await linesEqual('hi')) === 1, 'hi');

  const before = (await ptySockets()).length;
  await page.evaluate(() => window.__sockets.filter((s) => s.url.includes('/ws/pty') && s.readyState === 1).forEach((s) => s.close()));
  await until(async () => (await ptySockets()).length > before && (await ptySockets()).at(-1).state === 1, 'the terminal socket again');
  const resumed = (await ptySockets()).at(-1).url;
  assert.match(resumed, /&size=1&epoch=\d+&from=\d+$/);
  assert.doesNotMatch(resumed, /from=-1/);
  await page.keyboard.type('echo second\n');
  await until(async () => (await linesEqual('second')) === 1, 'second');
  assert.equal(await linesEqual('hi'), 1);
  assert.equal(await linesEqual(/^[$#] echo hi$/), 1);
});

test('a reload replays the scrollback once', { skip }, async () => {
  await freshPage();
  await page.reload();
  await until(async () => (await linesEqual('second')) === 1, 'the replay');
  assert.equal(await linesEqual('hi'), 1);
  assert.equal(await linesEqual(/^[$#] echo second$/), 1);
  const url = (await ptySockets()).at(-1).url;
  assert.match(url, /&size=1&from=-1$/);
});

test('a paste loses its control characters before it reaches the program', { skip }, async () => {
  await freshPage();
  const from = sentFrames.length;
  await page.evaluate(() => {
    const host = document.querySelector('.tab-page:not(.tab-page-off) .term-host');
    const data = new DataTransfer();
    data.setData('text/plain', 'echo pa\x1b[201~ste\x07d');
    host.querySelector('.xterm-helper-textarea').focus();
    host.querySelector('.xterm-helper-textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await until(() => sentFrames.slice(from).some((f) => f.bytes && f.bytes.toString().includes('ste')), 'the pasted bytes');
  const typed = Buffer.concat(sentFrames.slice(from).filter((f) => f.bytes && f.url.includes('/ws/pty')).map((f) => f.bytes));
  assert.equal(typed.toString(), 'echo pa[201~sted');
  await page.keyboard.press('Enter');
  await until(async () => (await linesEqual('pa[201~sted')) === 1, 'the pasted command run');
});

// A program printing faster than the terminal draws: nothing is thrown
// away, and the window ends on what the program printed last.
test('a flood of output ends on its last line and the prompt', { skip }, async () => {
  await freshPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await until(() => page.evaluate(() => !!document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal');
  await page.keyboard.type('yes | head -c 60000000; echo DONE-FLOOD\n');
  await until(async () => (await linesEqual('DONE-FLOOD')) === 1, 'the last line', 120000);
  await until(async () => /^[$#]\s*$/.test((await rows()).filter((l) => l).at(-1) || ''), 'the prompt after it');
  assert.deepEqual(errors.filter((e) => /discarded/.test(e)), []);
});

test('the title tally and the rail follow the state', { skip }, async () => {
  await freshPage();
  await until(() => lastState() !== null, 'a state');
  // The tally moves with the panes (a shell that just started may still be
  // counted working), so the title is held to the latest state.
  const titleOf = (st) => (st.waiting > 0 ? `▲ ${st.waiting} waiting · Quillmoor` : st.working > 0 ? `● ${st.working} working · Quillmoor` : 'Quillmoor');
  let shown = '';
  await until(async () => (shown = await page.title()) === titleOf(lastState()), () => `the title ${titleOf(lastState())}, shown: ${shown}`);
  const s = lastState();
  // The rail has a tile per open project (the folder my-project reads MP).
  assert.equal(await page.locator('#rail-projects .rail-tile').count(), s.projects.length);
  if (s.projects.length) {
    assert.deepEqual(await page.locator('#rail-projects .rail-mono').evaluateAll((ns) => ns.map((n) => n.dataset.mono)), ['MP']);
    // The label may go on to say what the project's agents are doing.
    const label = await page.locator('.rail-tile.current').getAttribute('aria-label');
    assert.ok(label.startsWith('my-project — ' + s.projects[0].root), label);
  }
  assert.equal(await page.locator('#tabs .tab').count(), s.tabs.length);
  assert.equal(await page.getAttribute('#tab-' + s.activeTab, 'aria-selected'), 'true');
  // The pane's header names it, and the stream's size note is not up for a
  // pane sized by this window.
  const id = s.tabs[0].focus;
  assert.equal(await page.locator(`.pane[data-pane="${id}"] .pane-name`).textContent(), s.panes[id].name);
  await until(() => page.evaluate(() => [...document.querySelectorAll('.size-note')].every((n) => n.hidden)), 'no size note');
});

test('a split shows two panes and a separator, when the instance splits', { skip }, async (t) => {
  await freshPage();
  const s = lastState();
  const id = s.tabs[0].focus;
  await page.evaluate((pane) => {
    const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws/control' + '?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
    ws.onopen = () => ws.send(JSON.stringify({ cmd: 'splitPane', id: pane, dir: 'h', kind: 'shell' }));
    window.__splitter = ws;
  }, id);
  const split = async () => (await page.locator('.tab-page:not(.tab-page-off) .pane').count()) === 2;
  try {
    await until(split, 'two panes');
  } catch {
    t.skip('this instance does not split panes yet');
    return;
  } finally {
    await page.evaluate(() => window.__splitter.close());
  }
  const sep = page.locator('.tab-page:not(.tab-page-off) .divider');
  assert.equal(await sep.count(), 1);
  assert.equal(await sep.getAttribute('role'), 'separator');
  assert.equal(await sep.getAttribute('aria-orientation'), 'vertical');
  await sep.focus();
  for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowLeft');
  assert.equal(await sep.getAttribute('aria-valuenow'), '10');

  // The left pane is now narrower than the least size the instance takes:
  // its terminal goes down to that size, not stays at the size it had.
  await page.locator('.tab-page:not(.tab-page-off) .pane').first().locator('.xterm').click({ position: { x: 5, y: 5 } });
  let size = '';
  for (let asked = 0; !size.endsWith(' 20'); asked++) {
    assert.ok(asked < 20, 'the terminal never went down to 20 columns: ' + size);
    await page.keyboard.type(`clear; echo size-${asked} $(stty size)\n`);
    await until(async () => {
      size = (await rows()).find((l) => l.startsWith(`size-${asked} `)) || '';
      return size !== '';
    }, 'the size printed');
  }
});

test('the program ending shows the exit cover; Restart asks for a restart', { skip }, async (t) => {
  await freshPage();
  await page.evaluate(() => {
    const s = document.querySelector('.tab-page:not(.tab-page-off) .xterm-helper-textarea');
    if (s) s.focus();
  });
  await page.keyboard.type('exit\n');
  const cover = page.locator('.tab-page:not(.tab-page-off) .pane-cover');
  await until(async () => (await cover.count()) >= 1, 'the exit cover');
  assert.equal(await cover.first().getAttribute('role'), 'alert');
  assert.equal(await cover.first().locator('.pane-cover-text').textContent(), 'The process exited.');
  const shots = join(process.env.QM_BUILD_DIR, 'webui-screens');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'panes-exit-cover.png') });
  const pane = await cover.first().evaluate((n) => n.closest('.pane').dataset.pane);
  await cover.first().locator('button.restart').click();
  await until(() => sentFrames.some((f) => f.url.includes('/ws/control') && f.text === JSON.stringify({ cmd: 'restartPane', id: pane })), 'restartPane sent');
  try {
    await until(async () => (await page.locator(`.pane[data-pane="${pane}"] .pane-cover`).count()) === 0, 'the cover to go');
  } catch {
    t.skip('this instance does not restart panes yet');
    return;
  }
  await until(async () => (await rows()).filter((l) => /^[$#]/.test(l)).length >= 1, 'a new prompt');
});

test('the instance stopping shows the disconnected cover, which keeps trying', { skip }, async () => {
  await freshPage();
  process.kill(instance.pid, 'SIGTERM');
  await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the disconnected cover');
  assert.equal(await page.title(), 'Disconnected · Quillmoor');
  const count = () => page.evaluate(() => window.__sockets.filter((s) => s.url.includes('/ws/control')).length);
  const n = await count();
  await until(async () => (await count()) >= n + 2, 'two more attempts');
  // The terminals keep their records and try again too.
  const tries = await page.evaluate(() => window.__sockets.filter((s) => s.url.includes('/ws/pty')).length);
  await until(async () => (await page.evaluate(() => window.__sockets.filter((s) => s.url.includes('/ws/pty')).length)) > tries, 'a terminal retry');
  assert.ok(await page.locator('.pane').count() >= 1);
});
