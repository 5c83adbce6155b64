// The page as a demanding user finds it, against a real instance
// (`quillmoor -no-window -shell` in a private home): the accessibility check
// in both palettes and at both widths, the exit cover on the terminal ground,
// moving between the window's parts with F6, the keyboard after Help opens,
// where the dialogs put their close button, toasts beside the prompt bar,
// the pane buttons' icons, telling same-named panes and tabs apart, and the
// refusal of a move in a zoomed tab. One browser for the file, a fresh
// context for every test.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';

// Generous: on a loaded machine a browser page can take many seconds.
const LONG = 60000;

before(async () => {
  if (skip) return;
  let project, env;
  ({ home, env, project } = privateHome('user', { prefs: { helpSeen: true } }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

// A fresh context and page at the instance's address, once the first state
// is drawn and the shell has printed its prompt.
async function withPage(fn, viewport = { width: 1440, height: 900 }, prepare = null) {
  const context = await browser.newContext({ viewport });
  // The terminals draw with the DOM renderer (WebGL refused) so their rows can be read.
  await context.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
    };
  });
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

const shownRows = (page) => page.evaluate(() => {
  const tab = document.querySelector('.tab-page:not(.tab-page-off)');
  return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent) : [];
});

// Sends one control command over a socket of the test's own, as a second
// window of the same browser would; the socket stays open (a command is
// carried out only for a connected window) and keeps the latest state.
async function command(page, cmd) {
  await page.evaluate((c) => new Promise((resolve, reject) => {
    const ready = window.__qmSocket;
    if (ready && ready.readyState === WebSocket.OPEN) {
      ready.send(JSON.stringify(c));
      resolve();
      return;
    }
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/control');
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
const stateTab = (page) => page.evaluate(() => {
  const s = window.__qmState;
  return s ? s.tabs.find((t) => t.id === s.activeTab) || null : null;
});

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  if (a.closest('#rail')) return 'rail';
  if (a.closest('#topbar')) return 'topbar';
  if (a.closest('.pane-header')) return 'header';
  if (a.closest('.pane-body')) return 'terminal';
  return a.id || a.className || a.tagName;
});

const activeTabId = (page) => page.evaluate(() => document.querySelector('#tabs .tab.active')?.dataset.tab || '');

async function setTheme(page, theme) {
  await command(page, { cmd: 'theme', text: theme });
  await until(() => page.evaluate((t) => document.documentElement.dataset.theme === t, theme), 'the ' + theme + ' palette', LONG);
}

const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('#notice .toast')].map((t) => t.textContent));

test('the accessibility check finds nothing on the page, in Help or in Settings, in either palette at either width', { skip }, async () => {
  for (const theme of ['dark', 'light']) {
    for (const width of [1440, 700]) {
      await withPage(async (page) => {
        await setTheme(page, theme);
        try {
          await assertAccessible(page, `the page, ${theme}, ${width} px`);
          await page.keyboard.press('F1');
          await until(() => page.evaluate(() => !!document.querySelector('.help-frame')), 'the help pages', LONG);
          await assertAccessible(page, `Help, ${theme}, ${width} px`);
          await page.keyboard.press('Escape');
          await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'Help to close', LONG);
          await page.keyboard.press('Control+,');
          await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Settings' &&
            !!document.getElementById('set-tips')), 'Settings', LONG);
          await assertAccessible(page, `Settings, ${theme}, ${width} px`);
        } finally {
          await setTheme(page, 'dark');
        }
      }, { width, height: 900 });
    }
  }
});

test('in the light palette, what the terminal ground shows is readable', { skip }, async () => {
  await withPage(async (page) => {
    await setTheme(page, 'light');
    const before = await activeTabId(page);
    await command(page, { cmd: 'newTab', kind: 'shell' });
    await until(async () => (await activeTabId(page)) !== before, 'the new tab', LONG);
    const tab = await activeTabId(page);
    try {
      await until(() => shownRows(page).then((rows) => rows.some((l) => /^[$#] ?$/.test(l.trim()))), 'its prompt', LONG);
      await page.keyboard.type('exit\n');
      await until(() => page.evaluate(() => !!document.querySelector('.tab-page:not(.tab-page-off) .pane-cover')), 'the exit cover', LONG);
      // The way back to the newest output and the size note share that ground.
      await page.evaluate(() => {
        const body = document.querySelector('.tab-page:not(.tab-page-off) .pane-body');
        for (const b of body.querySelectorAll('.latest-btn, .size-note')) {
          b.hidden = false;
          if (!b.textContent) b.textContent = 'Viewing 95×40 · fit to this window';
        }
      });
      await assertAccessible(page, 'the exited pane, light', { within: '.tab-page:not(.tab-page-off) .pane-body', rules: ['color-contrast'] });
    } finally {
      await command(page, { cmd: 'closeTab', id: tab });
      await until(async () => (await activeTabId(page)) !== tab, 'the tab to close', LONG);
      await setTheme(page, 'dark');
    }
  });
});

test('F6 and Shift+F6 go round the rail, the top bar, the pane header and the terminal', { skip }, async () => {
  await withPage(async (page) => {
    await until(async () => (await active(page)) === 'terminal', 'the keyboard in the terminal', LONG);
    const forward = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('F6');
      forward.push(await active(page));
    }
    assert.deepEqual(forward, ['rail', 'topbar', 'header', 'terminal']);
    const back = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Shift+F6');
      back.push(await active(page));
    }
    assert.deepEqual(back, ['header', 'topbar', 'rail', 'terminal']);
  });
});

test('the first F1 gives the keyboard to the help search, and so does Try again', { skip }, async () => {
  await withPage(async (page) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => !!document.getElementById('help-search')), 'the help pages', LONG);
    // Typed at once, with no push from the instance in between.
    await page.keyboard.type('zoom');
    assert.equal(await page.inputValue('#help-search'), 'zoom');
  });
  let fail = true;
  await withPage(async (page) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => [...document.querySelectorAll('#overlay-body button')].some((b) => b.textContent === 'Try again')), 'Try again', LONG);
    await until(() => page.evaluate(() => document.activeElement?.textContent === 'Try again'), 'the keyboard on Try again', LONG);
    fail = false;
    await page.keyboard.press('Enter');
    await until(() => page.evaluate(() => !!document.getElementById('help-search')), 'the help pages', LONG);
    await until(() => page.evaluate(() => document.activeElement?.id === 'help-search'), 'the keyboard on the help search', LONG);
  }, undefined, (page) => page.route('**/help.json', (route) => (fail ? route.abort() : route.continue())));
});

test('every dialog keeps its close button at the far edge of its head', { skip }, async () => {
  const dialogs = [
    ['Rename tab', async (page) => {
      await page.focus('#tabs .tab.active .tab-btn');
      await page.keyboard.press('F2');
    }],
    ['Pane info', (page) => page.keyboard.press('Control+Shift+Y')],
    ['Find pane', (page) => page.keyboard.press('Control+Shift+L')],
    ['API keys', async (page) => {
      await page.keyboard.press('Control+Shift+K');
      await page.keyboard.type('API keys');
      await page.keyboard.press('Enter');
    }],
    ['Projects', (page) => page.keyboard.press('Control+Shift+O')],
    ['Help', (page) => page.keyboard.press('F1')],
    ['Settings', (page) => page.keyboard.press('Control+,')],
  ];
  await withPage(async (page) => {
    for (const [title, open] of dialogs) {
      await page.click('.tab-page:not(.tab-page-off) .pane-body');
      await until(async () => (await active(page)) === 'terminal', 'the keyboard in the terminal', LONG);
      await open(page);
      await until(() => page.evaluate((t) => !document.getElementById('overlay').hidden &&
        document.getElementById('overlay-title').textContent === t, title), title, LONG);
      const gap = await page.evaluate(() => {
        const head = document.getElementById('overlay-head').getBoundingClientRect();
        const close = document.getElementById('overlay-close').getBoundingClientRect();
        return Math.round(head.right - close.right);
      });
      assert.ok(gap >= 0 && gap <= 12, `${title}: the close button stands ${gap} px from the head's edge`);
      await page.click('#overlay-close');
      await until(() => page.evaluate(() => document.getElementById('overlay').hidden), title + ' to close', LONG);
    }
  });
});

test('toasts never cover the prompt bar\'s Send and Cancel', { skip }, async () => {
  await withPage(async (page) => {
    await page.keyboard.press('Control+Shift+P');
    await until(() => page.evaluate(() => !document.getElementById('promptbar').hidden), 'the prompt bar', LONG);
    await page.keyboard.press('Control+=');
    await until(async () => (await toastTexts(page)).some((t) => t.startsWith('Font size')), 'the font size toast', LONG);
    const overlaps = await page.evaluate(() => {
      const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const toasts = [...document.querySelectorAll('#notice .toast')].map((t) => t.getBoundingClientRect());
      return ['prompt-send', 'prompt-cancel'].filter((id) => toasts.some((t) => hit(t, document.getElementById(id).getBoundingClientRect())));
    });
    assert.deepEqual(overlaps, []);
    await page.keyboard.press('Control+0');
    await until(async () => (await toastTexts(page)).some((t) => t === 'Font size 13px'), 'the font size back', LONG);
  });
});

test('the pane header\'s buttons draw the page\'s own icons, not font glyphs', { skip }, async () => {
  await withPage(async (page) => {
    const buttons = await page.evaluate(() => [...document.querySelectorAll('.pane-header .pane-btn')].map((b) =>
      ({ name: b.getAttribute('aria-label') || b.className, icon: !!b.querySelector('svg'), text: b.textContent })));
    assert.ok(buttons.length > 0);
    for (const b of buttons) assert.ok(b.icon || b.text === '×', `${b.name}: drawn as "${b.text}"`);
    assert.ok(buttons.some((b) => b.name === 'Pane info' && b.icon && b.text === ''));
  });
});

test('same-named panes and tabs read differently in the strip and in Find pane', { skip }, async () => {
  await withPage(async (page) => {
    const tabsBefore = await page.evaluate(() => document.querySelectorAll('#tabs .tab').length);
    for (let i = 0; i < 2; i++) {
      const before = await activeTabId(page);
      await command(page, { cmd: 'newTab', kind: 'shell' });
      await until(async () => (await activeTabId(page)) !== before, 'a new tab', LONG);
    }
    await until(() => page.evaluate((n) => document.querySelectorAll('#tabs .tab').length === n, tabsBefore + 2), 'three tabs', LONG);
    const labels = await page.evaluate(() => [...document.querySelectorAll('#tabs .tab-btn')].map((b) => b.getAttribute('aria-label')));
    assert.equal(new Set(labels).size, labels.length, 'tab names: ' + labels.join(', '));
    await page.keyboard.press('Control+Shift+L');
    await until(() => page.evaluate(() => document.querySelectorAll('#find-pane-list .fp-row').length >= 3), 'the Find pane rows', LONG);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#find-pane-list .fp-row')].map((r) => r.textContent));
    assert.equal(new Set(rows).size, rows.length, 'rows: ' + rows.join(' | '));
    await page.keyboard.press('Escape');
    for (const id of await page.evaluate(() => [...document.querySelectorAll('#tabs .tab')].slice(1).map((t) => t.dataset.tab))) {
      await command(page, { cmd: 'closeTab', id });
    }
    await until(() => page.evaluate((n) => document.querySelectorAll('#tabs .tab').length === n, tabsBefore), 'the extra tabs closed', LONG);
  });
});

test('a move in a zoomed tab is refused naming the zoom action with its keys', { skip }, async () => {
  await withPage(async (page) => {
    await command(page, { cmd: 'keys' });
    await page.keyboard.press('Control+Shift+Z');
    await until(async () => (await stateTab(page))?.zoom === true, 'the zoom', LONG);
    await page.keyboard.press('Control+Shift+ArrowRight');
    await until(async () => (await toastTexts(page)).some((t) => t.includes('a zoomed pane fills the tab')), 'the refusal', LONG);
    const said = (await toastTexts(page)).find((t) => t.includes('a zoomed pane fills the tab'));
    assert.match(said, /unzoom it first with Zoom pane \(Ctrl\+Shift\+Z\)/);
    await page.keyboard.press('Control+Shift+Z');
    await until(async () => (await stateTab(page))?.zoom === false, 'the zoom undone', LONG);
  });
});
