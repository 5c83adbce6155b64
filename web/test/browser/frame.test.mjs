// The page frame in a real browser against the stand-in window server.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, screenshotColours, until } from '../support/browser.mjs';
import { helloMessage, startStandin, stateMessage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function withPage(opts, fn) {
  const server = await startStandin(opts.server || {});
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 }, colorScheme: opts.colorScheme || 'dark' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await fn(page, server);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.close();
  }
}

function greet(server, prefs) {
  server.onConnect = (ws) => {
    ws.send(helloMessage(prefs));
    ws.send(stateMessage());
  };
}

const activeId = (page) => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.className || document.activeElement.tagName));

test('the window is the dark ground before the style sheet arrives', async () => {
  await withPage({}, async (page, server) => {
    let release;
    server.holdCss = new Promise((r) => {
      release = r;
    });
    await page.goto(server.url, { waitUntil: 'commit' });
    await until(() => page.evaluate(() => !!document.body).catch(() => false), 'the body');
    const before = await page.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      html: getComputedStyle(document.documentElement).backgroundColor,
      sheetLoaded: [...document.styleSheets].some((s) => (s.href || '').endsWith('app.css')),
    }));
    release();
    assert.equal(before.sheetLoaded, false);
    assert.equal(before.bg, 'rgb(15, 20, 24)');
    assert.equal(before.html, 'rgb(15, 20, 24)');
  });
});

test('the splash stays until the first state and goes after it', async () => {
  await withPage({}, async (page, server) => {
    server.onConnect = (ws) => ws.send(helloMessage());
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    // The hello is applied (its palette is on the page), and still no state came.
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the hello applied');
    assert.equal(await page.evaluate(() => document.getElementById("splash").hidden ? "hidden" : "shown"), 'shown', 'splash before any state');
    server.broadcast(stateMessage());
    await until(async () => (await page.evaluate(() => document.getElementById("splash").hidden ? "hidden" : "shown")) === 'hidden', 'the splash to go');
  });
});

test('the page script adds no globals beyond those of the terminal library', async () => {
  await withPage({}, async (page, server) => {
    greet(server);
    await page.goto(server.url + 'libs-only.html');
    const libs = new Set(await page.evaluate(() => Object.keys(window)));
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    // quillmoorPanes is the terminal client's console aid, the one global the page sets on purpose.
    const extra = (await page.evaluate(() => Object.keys(window))).filter((k) => !libs.has(k) && k !== 'quillmoorPanes');
    assert.deepEqual(extra, []);
    for (const lib of ['Terminal', 'FitAddon', 'WebglAddon', 'SearchAddon']) assert.ok(libs.has(lib), lib);
  });
});

test('a lost connection shows the cover with the keyboard on Reconnect, retries, and comes back', async () => {
  await withPage({}, async (page, server) => {
    greet(server);
    await page.goto(server.url);
    await until(async () => (await page.evaluate(() => document.getElementById("splash").hidden ? "hidden" : "shown")) === 'hidden', 'the first state');
    await page.focus('#btn-help');
    const title = await page.title();
    server.refuse = true;
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the disconnected cover');
    assert.equal(await page.title(), 'Disconnected · Quillmoor');
    assert.equal(await activeId(page), 'retry');
    assert.match(await page.textContent('#disconnected-desc'), /^The Quillmoor process is no longer running/);
    // Tab stays on the cover's one control.
    await page.keyboard.press('Tab');
    assert.equal(await activeId(page), 'retry');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await activeId(page), 'retry');
    // Pressing Reconnect twice quickly leaves one attempt, and the server comes back.
    server.refuse = false;
    await page.evaluate(() => {
      const retry = document.getElementById('retry');
      retry.click();
      retry.click();
    });
    await until(() => page.evaluate(() => document.getElementById('disconnected').hidden), 'the cover to go');
    // A notice sent now arrives on the one socket the page kept.
    server.broadcast({ type: 'notice', text: 'still here', lifeMs: 600000 });
    await until(() => page.evaluate(() => document.getElementById('notice').textContent.includes('still here')), 'the notice');
    assert.equal(server.sockets.size, 1);
    assert.equal(await page.title(), title);
    assert.equal(await activeId(page), 'btn-help');
  });
});

test('the cover retries on its own every couple of seconds', async () => {
  await withPage({}, async (page, server) => {
    greet(server);
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    server.refuse = true;
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the cover');
    server.refuse = false;
    await until(() => page.evaluate(() => document.getElementById('disconnected').hidden), 'the cover to go without a press');
  });
});

test('a window under a path prefix shows the relay words when disconnected', async () => {
  await withPage({ server: { prefix: '/h/box' } }, async (page, server) => {
    greet(server);
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    server.refuse = true;
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the cover');
    assert.match(await page.textContent('#disconnected-desc'), /^This window reaches Quillmoor through the relay/);
  });
});

test('notices: plain news replaces itself, errors stack, a withdrawal and an action work', async () => {
  await withPage({}, async (page, server) => {
    greet(server);
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    const toasts = () => page.evaluate(() => [...document.querySelectorAll('#notice .toast')].map((t) => t.textContent));
    // Lives long enough that none goes by itself on a slow machine.
    server.broadcast({ type: 'notice', text: 'first news', lifeMs: 600000 });
    server.broadcast({ type: 'notice', text: 'second news', lifeMs: 600000 });
    await until(async () => (await toasts()).join() === 'second news', 'the second news alone');
    // Outside text is shown as text, never as markup.
    server.broadcast({ type: 'notice', text: '<img src=x onerror="document.title=1">boom', error: true, id: 'e1', lifeMs: 600000 });
    await until(async () => (await toasts()).length === 2, 'the error beside the news');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#notice img').length), 0);
    assert.equal(await page.getAttribute('#notice', 'aria-live'), 'assertive');
    server.broadcast({ type: 'noticeWithdraw', id: 'e1' });
    await until(async () => (await toasts()).join() === 'second news', 'the withdrawal');
    for (let i = 0; i < 4; i++) server.broadcast({ type: 'notice', text: 'err ' + i, error: true, lifeMs: 600000 });
    await until(async () => (await toasts()).length === 3, 'three toasts at most');
    assert.deepEqual((await toasts()).map((t) => t.replace('×', '')), ['err 1', 'err 2', 'err 3']);
    server.broadcast({ type: 'notice', text: 'Pick one', lead: 'Baton:', action: { label: 'Approve', send: { cmd: 'approveBaton', id: 'b1' } } });
    await page.click('#notice .toast >> text=Approve');
    await until(() => server.received.some((c) => c.cmd === 'approveBaton' && c.id === 'b1'), 'the action command');
  });
});

test('the theme follows the preferences: light, dark and the system', async () => {
  await withPage({ colorScheme: 'light' }, async (page, server) => {
    greet(server, { theme: 'dark' });
    await page.goto(server.url);
    await until(async () => (await page.evaluate(() => document.getElementById("splash").hidden ? "hidden" : "shown")) === 'hidden', 'the first state');
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), 'rgb(15, 20, 24)', 'dark stays dark on a light desktop');
    server.broadcast({ type: 'prefs', prefs: { theme: 'system' } });
    await until(async () => (await bg()) === 'rgb(250, 251, 251)', 'system on a light desktop');
    await page.emulateMedia({ colorScheme: 'dark' });
    await until(async () => (await bg()) === 'rgb(15, 20, 24)', 'the desktop turning dark');
    server.broadcast({ type: 'prefs', prefs: { theme: 'light', accentColor: 'orange' } });
    await until(async () => (await bg()) === 'rgb(250, 251, 251)', 'light whatever the desktop');
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    assert.equal(accent, '#9a4d08');
  });
});

test('the frame adapts: a drawer at 640px, reduced motion, raised contrast', async () => {
  await withPage({ viewport: { width: 640, height: 700 } }, async (page, server) => {
    greet(server);
    await page.goto(server.url);
    await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
    const look = () => page.evaluate(() => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      const rail = getComputedStyle(document.getElementById('rail'));
      return { drawer: rail.position === 'fixed' && rail.visibility === 'hidden', toggle: shown('rail-toggle'), collapse: shown('rail-collapse') };
    });
    assert.deepEqual(await look(), { drawer: true, toggle: true, collapse: false });
    // Settings opened from the drawer: the drawer is shut by the time it
    // closes, so the keyboard goes to the terminal, not to the page.
    await page.click('#rail-toggle');
    await until(() => page.evaluate(() => getComputedStyle(document.getElementById('rail')).visibility === 'visible'), 'the drawer open');
    await page.click('#btn-settings');
    await until(() => page.$('#settings-pane'), 'Settings');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'Settings closed');
    assert.notEqual(await activeId(page), 'BODY');
    await page.setViewportSize({ width: 641, height: 700 });
    assert.deepEqual(await look(), { drawer: false, toggle: false, collapse: true });

    const pulse = () => page.evaluate(() => {
      const d = document.createElement('span');
      d.className = 'dot working';
      document.body.append(d);
      const a = getComputedStyle(d);
      const out = [a.animationDuration, a.animationIterationCount];
      d.remove();
      return out;
    });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await pulse(), ['1.6s', 'infinite']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await pulse(), ['0.001s', '1']);

    const line = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--line').trim());
    assert.equal(await line(), '#2c363d');
    await page.emulateMedia({ contrast: 'more' });
    assert.notEqual(await line(), '#2c363d');
    server.broadcast({ type: 'prefs', prefs: { theme: 'light' } });
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'light', 'the light palette');
    assert.notEqual(await line(), '#cbd2d6', 'the light palette keeps raised contrast');
  });
});

test('screenshots of the frame in both palettes are not blank', async () => {
  const out = join(process.env.QM_BUILD_DIR || join(process.cwd(), '..', 'build', 'h-page'), 'webui-screens');
  mkdirSync(out, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await withPage({}, async (page, server) => {
      greet(server, { theme });
      await page.goto(server.url);
      await until(async () => (await page.evaluate(() => document.getElementById("splash").hidden ? "hidden" : "shown")) === 'hidden', 'the first state');
      server.broadcast({ type: 'notice', text: 'Saved the layout', error: false, lifeMs: 600000 });
      await until(() => page.evaluate(() => {
        const t = document.querySelector('#notice .toast');
        return !!t && t.getAnimations().every((a) => a.playState === 'finished');
      }), 'the toast in place');
      const file = join(out, `frame-${theme}.png`);
      const colours = await screenshotColours(page, file);
      assert.ok(colours > 8, `${theme}: only ${colours} colours`);
    });
  }
});
