// The API keys sheet and the Keyboard section of Settings against a real
// instance: `quillmoor -no-window -shell` in a private home, chromium at the
// address it prints. A key typed into the sheet must cross the wire once,
// outward, and never come back in any frame or any part of the page.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

// Variables the instance would take a key from; none may leak in from the
// environment the tests run in.
const KEY_VARS = ['ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'GEMINI_API_KEY', 'GOOGLE_API_KEY', 'QUILLMOOR_API_KEY',
  'TYPESAFE_API_KEY'];

let browser;
let home;
let stateDir;
let instance;
let address = '';

before(async () => {
  if (skip) return;
  let project, env;
  ({ home, env, project, stateDir } = privateHome('keys', { prefs: { helpSeen: true } }));
  for (const v of KEY_VARS) delete env[v];
  // One agent's key comes from the environment: its row offers no Clear.
  env.OPENAI_API_KEY = 'sk-env-' + randomBytes(8).toString('hex');
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

const text = (payload) => (typeof payload === 'string' ? payload : Buffer.from(payload).toString('latin1'));

// A page with every frame of every socket recorded, both ways.
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const wire = { sent: [], received: [], commands: [], messages: [] };
  page.on('websocket', (ws) => {
    const control = ws.url().includes('/ws/control');
    ws.on('framesent', (f) => {
      wire.sent.push(text(f.payload));
      if (control && typeof f.payload === 'string') wire.commands.push(JSON.parse(f.payload));
    });
    ws.on('framereceived', (f) => {
      wire.received.push(text(f.payload));
      if (control && typeof f.payload === 'string') wire.messages.push(JSON.parse(f.payload));
    });
  });
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  await until(() => page.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the key table');
  return { page, wire };
}

async function runFromPalette(page, words) {
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.type(words);
  await page.keyboard.press('Enter');
}

const rowState = (page, agent) => page.textContent(`.key-row[data-key="${agent}"] .key-state`);
const storedKeys = () => {
  const file = join(stateDir, 'keys.json');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

test('a key is sent once, stored, never shown back, and cleared', { skip }, async () => {
  const { page, wire } = await openPage();
  await runFromPalette(page, 'API keys');
  await until(() => page.evaluate(() => !!document.getElementById('key-set-anthropic')), 'the key list');
  assert.equal(await page.textContent('#overlay-title'), 'API keys');
  // The keyboard goes to the first row; the TypeSafe key row follows the list.
  await until(() => page.evaluate(() => document.activeElement.id === 'key-set-anthropic'), 'the keyboard on the first row');
  assert.equal(await page.$$eval('#overlay-body > *', (ns) => ns.map((n) => n.id).join(' ')), 'keys-list settings-dud-key');
  assert.ok(await page.$('#settings-dud-key input[type="password"]'), 'the TypeSafe key row in its box');
  assert.equal(await rowState(page, 'anthropic'), 'not set, or export ANTHROPIC_API_KEY');
  assert.equal(await rowState(page, 'openai'), 'set — from OPENAI_API_KEY');
  assert.equal(await page.$$eval('.key-row[data-key="openai"] .chip', (bs) => bs.map((b) => b.textContent).join('|')), 'Replace…');

  // An empty field saves nothing and puts the form away.
  await page.click('#key-set-anthropic');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'key-field');
  assert.equal(await page.getAttribute('#key-field', 'placeholder'), 'Paste the key for anthropic');
  await page.click('.key-form .chip.primary');
  assert.equal(await page.$('#key-field'), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'key-set-anthropic');
  // Escape in the field puts the form away and leaves the sheet open.
  await page.keyboard.press('Enter');
  await page.keyboard.type('typed then abandoned');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#key-field'), null);
  assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false);
  assert.ok(!wire.commands.some((c) => c.cmd === 'keySet'), 'nothing saved yet');

  const secret = 'sk-ant-' + randomBytes(18).toString('hex');
  await page.click('#key-set-anthropic');
  await page.keyboard.type(secret);
  await page.keyboard.press('Enter');
  await until(async () => (await rowState(page, 'anthropic')) === 'set — stored by Quillmoor', 'the stored key listed');
  await until(() => page.evaluate(() => document.getElementById('notice').textContent.includes('Saved the key for anthropic')), 'the saved notice');
  assert.equal(await page.textContent('#key-set-anthropic'), 'Replace…');
  assert.ok(storedKeys().includes(secret), 'the key is in the key file');

  // Out once, as keySet; back never.
  assert.deepEqual(wire.sent.filter((f) => f.includes(secret)).map((f) => JSON.parse(f)),
    [{ cmd: 'keySet', id: 'anthropic', text: secret }]);
  assert.deepEqual(wire.received.filter((f) => f.includes(secret)), []);
  assert.ok(wire.messages.some((m) => m.type === 'keys'), 'a keys answer came');
  const shown = await page.evaluate(() => [document.documentElement.outerHTML,
    ...[...document.querySelectorAll('input, textarea')].map((n) => n.value)].join('\n'));
  assert.ok(!shown.includes(secret), 'no part of the page holds the key');

  // Clear: only stored keys offer it.
  await page.click('.key-row[data-key="anthropic"] .chip.danger');
  await until(async () => (await rowState(page, 'anthropic')) === 'not set, or export ANTHROPIC_API_KEY', 'the key gone from the list');
  assert.ok(wire.commands.some((c) => c.cmd === 'keyClear' && c.id === 'anthropic'));
  assert.ok(!storedKeys().includes(secret), 'the key left the key file');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'key-set-anthropic');
  assert.equal(await page.textContent('#key-set-anthropic'), 'Set…');
  assert.deepEqual(wire.received.filter((f) => f.includes(secret)), []);

  // Settings › API keys draws the same list, the TypeSafe key box below it.
  await page.keyboard.press('Escape');
  await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the sheet closed');
  await page.keyboard.press('Control+,');
  await until(() => page.evaluate(() => !!document.getElementById('settings-tab-keys')), 'the settings sheet');
  await page.click('#settings-tab-keys');
  await until(async () => (await page.$$('#settings-pane .key-row')).length === 4, 'the key rows in Settings');
  assert.equal(await rowState(page, 'openai'), 'set — from OPENAI_API_KEY');
  assert.ok(await page.$('#settings-pane #settings-host + #settings-dud-key input[type="password"]'), 'the TypeSafe key box below the list');
  await page.close();
});

async function openKeyboard(page) {
  await page.keyboard.press('Control+,');
  await until(() => page.evaluate(() => !!document.getElementById('settings-tab-keybindings')), 'the settings sheet');
  await page.click('#settings-tab-keybindings');
  await until(() => page.evaluate(() => !!document.getElementById('set-keybind-zoomPane')), 'the Keyboard section');
}

const chordOf = (page, id) => page.textContent('#set-keybind-' + id);
const errorUnder = (page, id) => page.evaluate((i) => {
  const n = document.querySelector(`.keybind-row[data-key="${i}"] .keybind-error`);
  return n ? n.textContent : '';
}, id);
const resetEnabled = (page, id) => page.$eval(`.keybind-row[data-key="${id}"] .keybind-reset`, (b) => !b.disabled);
const overridesOnDisk = () => {
  const file = join(stateDir, 'keybindings.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).overrides || {} : {};
};

test('recording a shortcut: a bare key and a taken chord are refused, a new one works and resets', { skip }, async () => {
  const { page, wire } = await openPage();
  await openKeyboard(page);
  assert.equal(await chordOf(page, 'zoomPane'), 'Ctrl+Shift+Z');
  assert.equal(await resetEnabled(page, 'zoomPane'), false);
  assert.equal(await page.$('#set-keybind-selectTab'), null);
  assert.equal(await page.textContent('.keybind-row[data-key="selectTab"] .keybind-range'), 'Alt+1 … Alt+9');
  assert.equal(await page.$('.keybind-row[data-key="nextNeedsYou"]'), null);

  // A bare letter would still reach the terminal.
  await page.click('#set-keybind-zoomPane');
  assert.equal(await chordOf(page, 'zoomPane'), 'Press a key…');
  await page.keyboard.press('k');
  assert.equal(await errorUnder(page, 'zoomPane'), "K would still reach the agent's terminal; add Ctrl or Alt, or use a function key.");
  assert.equal(await chordOf(page, 'zoomPane'), 'Ctrl+Shift+Z');

  // A chord another action holds is refused here, without asking the instance.
  await page.click('#set-keybind-zoomPane');
  await page.keyboard.down('Control');
  await page.keyboard.down('Shift');
  await page.keyboard.press('E');
  await page.keyboard.up('Shift');
  await page.keyboard.up('Control');
  assert.equal(await errorUnder(page, 'zoomPane'), 'Ctrl+Shift+E is already Split down (agent)');
  assert.ok(!wire.commands.some((c) => c.cmd === 'setKeybinding'), 'nothing sent for a refused chord');

  // A free chord is sent, kept, and shown as changed.
  await page.click('#set-keybind-zoomPane');
  await page.keyboard.press('Control+Alt+j');
  await until(async () => (await chordOf(page, 'zoomPane')) === 'Ctrl+Alt+J', 'the new chord shown');
  assert.deepEqual(wire.commands.filter((c) => c.cmd === 'setKeybinding'), [{ cmd: 'setKeybinding', id: 'zoomPane', text: 'Ctrl+Alt+J' }]);
  assert.equal(await errorUnder(page, 'zoomPane'), '');
  assert.equal(await resetEnabled(page, 'zoomPane'), true);
  assert.deepEqual(overridesOnDisk(), { zoomPane: 'Ctrl+Alt+J' });

  // The new chord runs the action; the old one no longer does.
  await page.keyboard.press('Escape');
  await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the sheet closed');
  wire.commands.length = 0;
  await page.keyboard.press('Control+Shift+Z');
  await page.keyboard.press('Control+Alt+J');
  await until(() => wire.commands.some((c) => c.cmd === 'toggleZoom'), 'toggleZoom from the new chord');
  assert.equal(wire.commands.filter((c) => c.cmd === 'toggleZoom').length, 1);

  // Reset puts the default back.
  await openKeyboard(page);
  assert.equal(await chordOf(page, 'zoomPane'), 'Ctrl+Alt+J');
  await page.click('.keybind-row[data-key="zoomPane"] .keybind-reset');
  await until(async () => (await chordOf(page, 'zoomPane')) === 'Ctrl+Shift+Z', 'the default chord back');
  assert.equal(await resetEnabled(page, 'zoomPane'), false);
  assert.deepEqual(overridesOnDisk(), {});

  // Tab while recording cancels it and moves on.
  await page.click('#set-keybind-zoomPane');
  await page.keyboard.press('Tab');
  assert.equal(await chordOf(page, 'zoomPane'), 'Ctrl+Shift+Z');
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'set-keybind-zoomPane');
  await page.close();
});

test('Backspace unbinds an action; resetting every shortcut asks, then puts them back', { skip }, async () => {
  const { page, wire } = await openPage();
  await openKeyboard(page);
  assert.equal(await page.$eval('#reset-keybinds', (b) => b.disabled), true);
  await page.click('#set-keybind-closePane');
  await page.keyboard.press('Backspace');
  await until(async () => (await chordOf(page, 'closePane')) === 'No binding', 'the action unbound');
  assert.ok(wire.commands.some((c) => c.cmd === 'setKeybinding' && c.id === 'closePane' && c.text === ''));
  assert.equal(await resetEnabled(page, 'closePane'), true);
  assert.deepEqual(overridesOnDisk(), { closePane: '' });

  // F9 alone is a function key: taken.
  await page.click('#set-keybind-paneInfo');
  await page.keyboard.press('F9');
  await until(async () => (await chordOf(page, 'paneInfo')) === 'F9', 'F9 kept');

  await page.click('#reset-keybinds');
  await until(() => page.evaluate(() => !!document.getElementById('ask-ok')), 'the question');
  assert.equal(await page.textContent('#overlay-title'), 'Put every shortcut in this window back to its default?');
  await page.click('#ask-ok');
  await until(async () => (await chordOf(page, 'closePane')) === 'Ctrl+Shift+W', 'the defaults back');
  assert.equal(await chordOf(page, 'paneInfo'), 'Ctrl+Shift+Y');
  assert.ok(wire.commands.some((c) => c.cmd === 'resetKeybindings'));
  assert.deepEqual(overridesOnDisk(), {});
  await page.close();
});
