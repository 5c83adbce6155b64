// What the page tests of a demanding user share: a fresh page at a real
// instance's address, a control socket of the test's own, and what the
// page shows (its terminal rows, the keyboard's place, the toasts).
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { refuseWebGL, until, WAIT_MS } from './browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from './instance.mjs';

// Generous: on a loaded machine a browser page can take many seconds.
export const LONG = WAIT_MS;

// Sets up a test file: before its tests, an instance (`quillmoor -no-window
// -shell` in a private home named name) and a browser; after them, the end
// of both. Gives withPage for them.
export function userInstance(name) {
  const run = {};
  before(async () => {
    if (skip) return;
    const { home, env, project } = privateHome(name, { prefs: { helpSeen: true } });
    run.home = home;
    Object.assign(run, await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  });
  after(() => endAll(run));
  return (fn, viewport, prepare) => withPage(run.browser, run.address, fn, viewport, prepare);
}

// A fresh context and page of browser at the instance's address, once the
// first state is drawn and the shell has printed its prompt.
async function withPage(browser, address, fn, viewport = { width: 1440, height: 900 }, prepare = null) {
  const context = await browser.newContext({ viewport });
  await refuseWebGL(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    if (prepare) await prepare(page);
    await page.goto(address);
    await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state', LONG);
    await until(() => page.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the key table', LONG);
    await until(() => shownRows(page).then((rows) => rows.some((l) => /^[$#] ?$/.test(l.trim()))), 'the shell prompt', LONG);
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

export const shownRows = (page) => page.evaluate(() => {
  const tab = document.querySelector('.tab-page:not(.tab-page-off)');
  return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent) : [];
});

// Sends one control command over a socket of the test's own, as a second
// window of the same browser would; the socket stays open (a command is
// carried out only for a connected window) and keeps the latest state.
export async function command(page, cmd) {
  await page.evaluate((c) => new Promise((resolve, reject) => {
    const ready = window.__qmSocket;
    if (ready && ready.readyState === WebSocket.OPEN) {
      ready.send(JSON.stringify(c));
      resolve();
      return;
    }
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/control' + '?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
    window.__qmSocket = ws;
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === 'state') window.__qmState = m;
    };
    ws.onopen = () => {
      ws.send(JSON.stringify(c));
      resolve();
    };
    ws.onerror = () => reject(new Error('no control socket'));
  }), cmd);
}

// The active tab of the latest state the test's own socket received.
export const stateTab = (page) => page.evaluate(() => {
  const s = window.__qmState;
  return s ? s.tabs.find((t) => t.id === s.activeTab) || null : null;
});

export const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  if (a.closest('#rail')) return 'rail';
  if (a.closest('#topbar')) return 'topbar';
  if (a.closest('.pane-header')) return 'header';
  if (a.closest('.pane-body')) return 'terminal';
  return a.id || a.className || a.tagName;
});

export const activeTabId = (page) => page.evaluate(() => document.querySelector('#tabs .tab.active')?.dataset.tab || '');

export async function setTheme(page, theme) {
  await command(page, { cmd: 'theme', text: theme });
  await until(() => page.evaluate((t) => document.documentElement.dataset.theme === t, theme), 'the ' + theme + ' palette', LONG);
}

export const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('#notice .toast')].map((t) => t.textContent));
