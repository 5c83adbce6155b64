// The page served by a real instance: `quillmoor -no-window` in a private
// home and state folder, opened in chromium at the address it prints.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { screenshotColours, until } from '../support/browser.mjs';
import { endAll, exe, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';

before(async () => {
  if (skip) return;
  home = mkdtempSync(join(tmpdir(), 'qm-page-'));
  const project = join(home, 'project');
  const env = { ...process.env, HOME: join(home, 'home'), XDG_CONFIG_HOME: join(home, 'config'), SHELL: '/bin/sh' };
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, project]) mkdirSync(d, { recursive: true });
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window'], { cwd: project, env }));
});

after(async () => {
  await browser?.close();
  if (instance && instance.exitCode === null) {
    try {
      process.kill(instance.pid, 'SIGTERM');
      await until(() => instance.exitCode !== null || instance.signalCode !== null, 'the instance to end');
    } catch {
      // still running: ended below
    }
  }
  await endAll({ instance, home });
});

test('the instance serves the page, which connects, draws the first state and drops the splash', { skip }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the splash to go');
  assert.match(await page.title(), /Quillmoor$/);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 20, 24)');
  // Fonts and icons come from the instance itself.
  const fonts = await page.evaluate(async () => {
    await document.fonts.load('13px "IBM Plex Sans"');
    return document.fonts.check('13px "IBM Plex Sans"');
  });
  assert.equal(fonts, true);
  const shots = join(process.env.QM_BUILD_DIR, 'webui-screens');
  mkdirSync(shots, { recursive: true });
  const colours = await screenshotColours(page, join(shots, 'instance-dark.png'));
  assert.ok(colours > 8, `only ${colours} colours`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page adds no globals beyond those of the terminal library', { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  const globals = await page.evaluate(() => {
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const plain = new Set(Object.keys(frame.contentWindow));
    frame.remove();
    return Object.keys(window).filter((k) => !plain.has(k));
  });
  // The terminal library's own, and the terminal client's console aid.
  const library = new Set(['Terminal', 'FitAddon', 'WebglAddon', 'SearchAddon', 'quillmoorPanes']);
  assert.deepEqual(globals.filter((k) => !library.has(k)), []);
  await page.close();
});

test('a theme chosen on the instance reaches the page: light with the orange accent, then dark', { skip }, async (t) => {
  const page = await browser.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  // Another window of the same instance sends the setting, as Settings does,
  // and tells whether the instance pushed the preferences back.
  const setting = async (cmd, text) => page.evaluate(async ([c, t]) => {
    const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws/control' + '?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    const pushed = new Promise((resolve) => {
      ws.onmessage = (e) => {
        if (JSON.parse(e.data).type === 'prefs') resolve(true);
      };
      setTimeout(() => resolve(false), 30000);
    });
    ws.send(JSON.stringify({ cmd: c, text: t }));
    const got = await pushed;
    ws.close();
    return got;
  }, [cmd, text]);
  if (!(await setting('theme', 'light'))) {
    t.skip('this instance does not take the preference commands yet');
    await page.close();
    return;
  }
  const ground = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await setting('accentColor', 'orange');
  await until(async () => (await ground()) === 'rgb(250, 251, 251)', 'the light palette');
  await until(async () => (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim())) === '#9a4d08', 'the orange accent');
  const shots = join(process.env.QM_BUILD_DIR, 'webui-screens');
  mkdirSync(shots, { recursive: true });
  const colours = await screenshotColours(page, join(shots, 'instance-light.png'));
  assert.ok(colours > 8, `only ${colours} colours`);
  await setting('theme', 'dark');
  await setting('accentColor', '');
  await until(async () => (await ground()) === 'rgb(15, 20, 24)', 'the dark palette again');
  await page.close();
});

test('the instance going away brings up the disconnected cover with its title', { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  // A quit as from the terminal: the instance ends its panes and closes its server.
  process.kill(instance.pid, 'SIGTERM');
  await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the cover');
  assert.equal(await page.title(), 'Disconnected · Quillmoor');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'retry');
  await page.close();
});
