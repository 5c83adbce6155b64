// The window's own preferences, the rail, find in terminal, desktop
// notifications and presence reports against a real instance: `quillmoor
// -no-window -shell` in a private home, a shell as the pane program,
// chromium at the address it prints. The terminals draw with the DOM
// renderer here (WebGL is refused to the page) so their rows can be read.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { keepNotices, until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let context;
let page;

// Refuses WebGL (the DOM renderer is the one whose rows can be read),
// keeps the page's sockets where the test can reach them, and can hold
// preferences messages back (window.__held, a list while holding) to
// deliver them later, as a slow network would.
function instrument() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
  };
  const Native = window.WebSocket;
  window.__sockets = [];
  window.__held = null;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
    }

    get onmessage() {
      return super.onmessage;
    }

    set onmessage(fn) {
      super.onmessage = typeof fn !== 'function' ? fn : (ev) => {
        if (window.__held && typeof ev.data === 'string' && ev.data.startsWith('{"type":"prefs"')) {
          window.__held.push({ data: ev.data, deliver: () => fn.call(this, ev) });
          return;
        }
        fn.call(this, ev);
      };
    }
  };
}

// A window behind others, in a browser that grants notifications: every
// notification made is kept for the test.
function inBackground() {
  window.__notes = [];
  class Note {
    constructor(title, options) {
      this.title = title;
      this.options = options || {};
      this.closed = false;
      this.onclick = null;
      window.__notes.push(this);
    }

    close() {
      this.closed = true;
    }

    static requestPermission() {
      return Promise.resolve('granted');
    }
  }
  Note.permission = 'granted';
  window.Notification = Note;
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => 'hidden', configurable: true });
  Document.prototype.hasFocus = () => false;
}

// Sent and received control frames of one page.
function watch(p) {
  const w = { sent: [], received: [] };
  p.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/control')) return;
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') w.sent.push(JSON.parse(f.payload));
    });
    ws.on('framereceived', (f) => {
      if (typeof f.payload === 'string') w.received.push(JSON.parse(f.payload));
    });
  });
  w.state = () => w.received.filter((m) => m.type === 'state').at(-1) || null;
  w.sentOf = (cmd) => w.sent.filter((c) => c.cmd === cmd);
  return w;
}

async function openPage(ctx) {
  const p = await ctx.newPage();
  const w = watch(p);
  await p.goto(address);
  await until(() => p.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  await until(async () => (await rows(p)).some((l) => /^[$#]/.test(l)), 'the shell prompt');
  return { p, w };
}

const rows = (p) => p.evaluate(() => {
  const tab = document.querySelector('.tab-page:not(.tab-page-off)');
  return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')) : [];
});

const keyboardInTerminal = (p) => p.evaluate(() => !!document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea'));

async function typeInTerminal(p, text) {
  await p.evaluate(() => {
    const t = document.querySelector('.tab-page:not(.tab-page-off) .xterm-helper-textarea');
    if (t) t.focus();
  });
  await p.keyboard.type(text);
}

// Reports a lifecycle event for the pane from inside it, as an agent's hook would.
function hookLine(event) {
  return `echo '{"tool_name":"Bash","tool_input":{"command":"ls"}}' | '${exe}' hook --endpoint "$QUILLMOOR_API/hook" --session "$QUILLMOOR_PANE" --event ${event}\n`;
}

const prefsOnDisk = () => JSON.parse(readFileSync(join(home, 'config', 'quillmoor', 'prefs.json'), 'utf8'));

before(async () => {
  if (skip) return;
  let project, env;
  ({ home, env, project } = privateHome('window', { prefs: { helpSeen: true }, projectName: 'my-project' }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  context = await browser.newContext({ viewport: { width: 1100, height: 650 } });
  await context.addInitScript(instrument);
  await keepNotices(context);
  ({ p: page } = await openPage(context));
});

after(() => endAll({ browser, instance, home }));

test('find in terminal: matches counted, next and previous, no match, Escape gives the keyboard back', { skip }, async () => {
  await typeInTerminal(page, 'for w in alpha beta alpha; do echo found-$w; done\n');
  await until(async () => (await rows(page)).filter((l) => l === 'found-alpha').length === 2, 'the printed lines');
  const count = () => page.textContent('#search-count');

  await page.keyboard.press('Control+Shift+F');
  await until(() => page.isVisible('#searchbar'), 'the find bar');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
  const label = await page.textContent('#searchbar label');
  assert.match(label, /^Find( in .+)?$/);

  // The whole word at once: typed letter by letter on a slow machine, a
  // search for a shorter prefix ("found-a" matches the same two lines) could
  // still be answering when Enter is pressed.
  await page.fill('#search-input', 'found-alpha');
  await until(async () => /^[12] of 2$/.test(await count()), 'two matches counted');
  const first = await count();
  await page.keyboard.press('Enter');
  await until(async () => (await count()) !== first, 'the next match');
  const second = await count();
  assert.match(second, /^[12] of 2$/);
  await page.keyboard.press('Shift+Enter');
  await until(async () => (await count()) === first, 'the previous match');
  await page.keyboard.press('F3');
  await until(async () => (await count()) === second, 'F3 to the next match');
  await page.click('#search-prev');
  await until(async () => (await count()) === first, 'the previous button');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input', 'the buttons give the keyboard back to the field');
  assert.equal(await page.getAttribute('#search-input', 'aria-invalid'), null);

  await page.fill('#search-input', 'not-printed-anywhere');
  await until(async () => (await count()) === 'No matches', 'no matches');
  assert.equal(await page.getAttribute('#search-input', 'aria-invalid'), 'true');

  await page.keyboard.press('Escape');
  await until(async () => !(await page.isVisible('#searchbar')), 'the bar to close');
  await until(() => keyboardInTerminal(page), 'the keyboard back in the terminal');

  // Opened again, it holds what was searched last, selected, with no mark.
  await page.keyboard.press('Control+Shift+F');
  await until(() => page.isVisible('#searchbar'), 'the find bar again');
  assert.equal(await page.inputValue('#search-input'), 'not-printed-anywhere');
  assert.deepEqual(await page.evaluate(() => {
    const i = document.getElementById('search-input');
    return [i.selectionStart, i.selectionEnd];
  }), [0, 'not-printed-anywhere'.length]);
  assert.equal(await count(), '');
  assert.equal(await page.getAttribute('#search-input', 'aria-invalid'), null);
  await page.click('#search-close');
  await until(async () => !(await page.isVisible('#searchbar')), 'the close button');
  await until(() => keyboardInTerminal(page), 'the keyboard back after Close');
});

test('font size: two quick changes keep the newer one through the older echo; another window\'s change is taken', { skip }, async () => {
  // Both changes go out before either answer is let in; then the answers
  // arrive one by one, and the terminal is read after each is drawn.
  await page.evaluate(() => {
    window.__held = [];
    for (let i = 0; i < 2; i++) {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '=', code: 'Equal', ctrlKey: true, bubbles: true, cancelable: true }));
    }
  });
  await until(() => page.evaluate(() => window.__held.length === 2), 'both answers');
  const shown = await page.evaluate(async () => {
    const held = window.__held;
    window.__held = null;
    const out = [];
    for (const h of held) {
      h.deliver();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const r = document.querySelector('.tab-page:not(.tab-page-off) .xterm-rows');
      out.push({ sent: JSON.parse(h.data).prefs.fontSize, shown: r ? getComputedStyle(r).fontSize : '' });
    }
    return out;
  });
  assert.deepEqual(shown, [{ sent: 14, shown: '15px' }, { sent: 15, shown: '15px' }]);
  await until(() => prefsOnDisk().fontSize === 15, 'font size 15 saved');
  assert.equal(await page.evaluate(() => window.seenNotices.at(-1)), 'Font size 15px');

  // Another window makes it 12; this one follows.
  const other = await openPage(context);
  for (let i = 0; i < 3; i++) await other.p.keyboard.press('Control+Minus');
  await until(() => page.evaluate(() => {
    const r = document.querySelector('.tab-page:not(.tab-page-off) .xterm-rows');
    return r && getComputedStyle(r).fontSize === '12px';
  }), 'this window at 12px');
  // At the lower bound the size stays 8 and is still sent.
  for (let i = 0; i < 5; i++) await other.p.keyboard.press('Control+Minus');
  await until(() => other.w.sentOf('fontSize').length === 8, 'eight sizes sent');
  assert.deepEqual(other.w.sentOf('fontSize').map((c) => c.size), [14, 13, 12, 11, 10, 9, 8, 8]);
  await other.p.keyboard.press('Control+0');
  await until(() => prefsOnDisk().fontSize === 13, 'font size 13 saved');
  await other.p.close();
});

test('the rail: expanded, dragged past its widest, stepped with the arrow keys', { skip }, async () => {
  const { p, w } = await openPage(context);
  const railWidth = () => p.evaluate(() => Math.round(document.getElementById('rail').getBoundingClientRect().width));
  await p.click('#rail-collapse');
  await until(() => w.sentOf('railExpanded').length === 1, 'railExpanded sent');
  assert.deepEqual(w.sentOf('railExpanded')[0], { cmd: 'railExpanded', kind: 'on' });
  await until(async () => (await railWidth()) === 220, 'the rail at 220px');
  assert.equal(await p.getAttribute('#rail-collapse', 'aria-pressed'), 'true');
  assert.equal(await p.textContent('#rail-collapse .rail-label'), 'Narrow the rail');

  const box = await p.locator('#rail-resize').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await p.mouse.move(x, y);
  await p.mouse.down();
  for (const dx of [100, 200, 300, 400]) await p.mouse.move(x + dx, y);
  await until(async () => (await railWidth()) === 480, 'the rail stopping at 480px');
  assert.equal(w.sentOf('railWidth').length, 0, 'nothing is sent while dragging');
  await p.mouse.up();
  await until(() => w.sentOf('railWidth').length === 1, 'railWidth sent on release');
  assert.deepEqual(w.sentOf('railWidth'), [{ cmd: 'railWidth', size: 480 }]);
  assert.equal(await p.getAttribute('#rail-resize', 'aria-valuenow'), '480');

  await p.focus('#rail-resize');
  await p.keyboard.press('ArrowLeft');
  await until(() => w.sentOf('railWidth').length === 2, 'the arrow key saving at once');
  assert.deepEqual(w.sentOf('railWidth')[1], { cmd: 'railWidth', size: 464 });
  await until(async () => (await railWidth()) === 464, 'the rail at 464px');
  await until(() => prefsOnDisk().railWidth === 464 && prefsOnDisk().railExpanded === true, 'the rail kept');

  await p.click('#rail-collapse');
  await until(async () => (await railWidth()) < 100, 'the rail collapsed');
  assert.equal(await p.textContent('#rail-collapse .rail-label'), 'Widen the rail');
  await p.close();
});

test('a pane starting to wait while the window is behind others raises one notification; a click reveals it', { skip }, async () => {
  const back = await browser.newContext({ viewport: { width: 1100, height: 650 } });
  await back.addInitScript(instrument);
  await back.addInitScript(inBackground);
  try {
    const { p, w } = await openPage(back);
    const notes = () => p.evaluate(() => window.__notes.map((n) => ({ title: n.title, body: n.options.body, tag: n.options.tag, renotify: n.options.renotify, closed: n.closed })));
    await typeInTerminal(p, hookLine('PermissionRequest'));
    await until(async () => (await notes()).length === 1, 'a notification');
    const s = w.state();
    const tab = s.tabs.find((t) => t.id === s.activeTab);
    const id = tab.focus;
    assert.equal(s.panes[id].status, 'waiting');
    const name = s.panes[id].name || 'An agent';
    const [note] = await notes();
    assert.equal(note.title, name + ' needs you');
    assert.match(note.body, /(^| — )(waiting for input|wants a command to run)$/);
    assert.equal(note.tag, 'quillmoor');
    assert.equal(note.renotify, true);

    // A window opened while the pane already waits raises nothing.
    // Its first state, the one that shows the waiting pane, is applied by now.
    const late = await openPage(back);
    assert.equal(await late.p.evaluate(() => window.__notes.length), 0);
    await late.p.close();

    await p.evaluate(() => window.__notes[0].onclick());
    await until(() => w.sentOf('revealPane').length === 1, 'revealPane sent');
    assert.deepEqual(w.sentOf('revealPane')[0], { cmd: 'revealPane', node: tab.id, id });
    assert.equal((await notes())[0].closed, true);

    // The next wait notifies again; once nothing waits, it is closed.
    await typeInTerminal(p, hookLine('Stop'));
    await until(() => w.state().panes[id].status !== 'waiting', 'the pane idle');
    await typeInTerminal(p, hookLine('PermissionRequest'));
    await until(async () => (await notes()).length === 2, 'a second notification');
    assert.equal((await notes())[1].closed, false);
    await typeInTerminal(p, hookLine('Stop'));
    await until(async () => (await notes())[1].closed, 'the notification closed once nothing waits');
    await p.close();
  } finally {
    await back.close();
  }
});

test('presence: real use is reported at most every 30 seconds, and nothing typed goes with it', { skip }, async () => {
  const p = await context.newPage();
  const start = new Date('2030-01-01T00:00:00Z').getTime();
  await p.clock.setFixedTime(start);
  const w = watch(p);
  await p.goto(address);
  await until(() => p.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  const presence = () => w.sentOf('presence');
  await p.keyboard.press('Shift');
  await until(() => presence().length === 1, 'the first report');
  await p.keyboard.press('Shift');
  await p.mouse.wheel(0, 40);
  await p.mouse.click(600, 300);
  await p.clock.setFixedTime(start + 29000);
  await p.keyboard.press('Shift');
  // A later frame shows whether the presses above sent anything.
  await p.evaluate(() => {
    const ws = window.__sockets.filter((s) => s.url.includes('/ws/control') && s.readyState === 1).at(-1);
    ws.send(JSON.stringify({ cmd: 'save' }));
  });
  await until(() => w.sentOf('save').length >= 1, 'the marker frame');
  assert.equal(presence().length, 1);

  await p.clock.setFixedTime(start + 31000);
  await p.keyboard.press('Shift');
  await until(() => presence().length === 2, 'the second report');
  await p.clock.setFixedTime(start + 62000);
  await p.mouse.move(100, 100);
  await p.mouse.move(140, 120);
  await until(() => presence().length === 3, 'a pointer movement reported');
  for (const c of presence()) assert.deepEqual(c, { cmd: 'presence', kind: 'used' });
  await p.close();
});
