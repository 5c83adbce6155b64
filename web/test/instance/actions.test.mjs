// Keys, the palette and the help against a real instance: `quillmoor
// -no-window -shell` in a private home, chromium at the address it prints.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let sentCommands = [];

before(async () => {
  if (skip) return;
  let project, env;
  ({ home, env, project } = privateHome('actions'));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/control')) return;
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') sentCommands.push(JSON.parse(f.payload));
    });
  });
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  return page;
}

test('the first start opens the instance\'s help at its first page, and it stays seen', { skip }, async () => {
  const page = await openPage();
  await until(() => page.evaluate(() => !!document.querySelector('#help-content h1')), 'the help page');
  assert.equal(await page.textContent('#overlay-title'), 'Help');
  assert.equal(await page.textContent('#help-content h1'), 'Getting started');
  assert.equal(await page.$eval('.help-hit.sel', (n) => n.dataset.slug), 'getting-started');
  await until(() => sentCommands.some((c) => c.cmd === 'helpSeen'), 'helpSeen');
  const prefsFile = join(home, 'config', 'quillmoor', 'prefs.json');
  await until(() => existsSync(prefsFile) && JSON.parse(readFileSync(prefsFile, 'utf8')).helpSeen === true, 'helpSeen saved');
  await page.close();

  const again = await openPage();
  // The hello (which would open Help) is applied once its key table is.
  await until(() => again.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the hello applied');
  assert.equal(await again.evaluate(() => document.getElementById('overlay').hidden), true);
  await again.close();
});

function press(page, init) {
  return page.evaluate((i) => {
    const target = document.activeElement || document.body;
    target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i }));
  }, init);
}

const prefsOnDisk = () => JSON.parse(readFileSync(join(home, 'config', 'quillmoor', 'prefs.json'), 'utf8'));

test('shortcuts on other layouts and a palette command reach the instance', { skip }, async () => {
  const page = await openPage();
  await until(() => page.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the key table');
  sentCommands = [];
  // US: Ctrl+Shift+= types "+", and the instance keeps the larger font.
  await press(page, { key: '+', code: 'Equal', ctrlKey: true, shiftKey: true });
  await until(() => prefsOnDisk().fontSize === 14, 'font size 14 saved');
  // AZERTY: Ctrl+0 types "à".
  await press(page, { key: 'à', code: 'Digit0', ctrlKey: true });
  await until(() => prefsOnDisk().fontSize === 13, 'font size 13 saved');
  // Russian: the N key types "т"; Ctrl+Shift+N is a new shell tab.
  await press(page, { key: 'Т', code: 'KeyN', ctrlKey: true, shiftKey: true });
  await until(() => sentCommands.some((c) => c.cmd === 'newTab' && c.kind === 'shell'), 'newTab sent');
  // By initials in the palette.
  sentCommands = [];
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.type('nat');
  assert.equal(await page.$eval('#palette-list .pal-row.sel .pal-name', (n) => n.textContent), 'New agent tab');
  await page.keyboard.press('Enter');
  await until(() => sentCommands.some((c) => c.cmd === 'newTab' && c.kind === 'agent'), 'newTab sent from the palette');
  await page.close();
});
