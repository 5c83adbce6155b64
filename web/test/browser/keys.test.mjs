// The API keys sheet and the shortcut recorder against the stand-in window
// server, for what a test instance cannot be made to send: a window reached
// through the relay, answers arriving in the middle of typing or recording.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../support/browser.mjs';
import { helloMessage, stateMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const KEYS = [
  { id: 'splitDown', keys: 'Ctrl+Shift+E', label: 'Split down (agent)', section: 'Panes' },
  { id: 'zoomPane', keys: 'Ctrl+Shift+Z', label: 'Zoom pane', section: 'Panes' },
  { id: 'palette', keys: 'Ctrl+Shift+K', label: 'Command palette', section: 'Finding your way', noPalette: true },
  { id: 'apiKeys', keys: '', label: 'API keys…', short: 'API keys', section: 'Agents' },
  { id: 'settings', keys: 'Ctrl+,', label: 'Settings', section: 'The window' },
];

const ITEMS = [
  { agent: 'anthropic', name: 'Claude API', set: true, source: 'store', stored: true, vars: ['ANTHROPIC_API_KEY'] },
  { agent: 'openai', name: 'OpenAI API', set: true, source: 'env', env: 'OPENAI_API_KEY', vars: ['OPENAI_API_KEY'] },
  { agent: 'gone', set: true, source: 'store' },
];

async function withPage(hello, fn) {
  const messages = [{ ...helloMessage(), keys: KEYS, ...hello }, stateMessage()];
  await withStandinPage(browser, { messages }, fn);
}

async function openKeysSheet(page, server, items) {
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.type('API keys');
  await page.keyboard.press('Enter');
  await until(() => server.received.some((c) => c.cmd === 'keys'), 'the keys asked for');
  assert.equal(await page.textContent('#keys-list .keys-status'), 'Loading…');
  server.broadcast({ type: 'keys', items });
  await until(() => page.evaluate(() => !!document.querySelector('.key-row')), 'the key rows');
}

// Settings › Keyboard, recording a new chord for Zoom pane.
async function recordZoomPane(page) {
  await page.keyboard.press('Control+,');
  await until(() => page.evaluate(() => !!document.getElementById('settings-tab-keybindings')), 'the settings sheet');
  await page.click('#settings-tab-keybindings');
  await until(() => page.evaluate(() => !!document.getElementById('set-keybind-zoomPane')), 'the Keyboard section');
  await page.click('#set-keybind-zoomPane');
}

const rowButtons = (page, agent) => page.$$eval(`.key-row[data-key="${agent}"] button`, (bs) => bs.map((b) => b.textContent));

test('a window reached through the relay lists the keys with nothing to press', async () => {
  await withPage({ remote: true }, async (page, server) => {
    await openKeysSheet(page, server, ITEMS);
    assert.equal(await page.$$eval('.key-row button', (bs) => bs.length), 0);
    assert.equal(await page.textContent('.keys-relay'),
      'Keys are set and cleared on the machine itself: one typed here would pass through the relay, which can read what passes through it.');
    assert.equal(await page.textContent('.keys-count'), '3 agents');
  });
});

test('the sheet says when no agent that uses a key runs in this build', async () => {
  const catalog = (unbuilt) => ({ ...stateMessage(), agents: { items: [{ id: 'anthropic', runner: 'api', unbuilt }], default: '' } });
  for (const [unbuilt, note] of [
    ['runs in a chat client this build does not have yet', 'None of these agents runs in this build yet: a key set here is kept for when one does.'],
    [undefined, null],
  ]) {
    await withStandinPage(browser, { messages: [{ ...helloMessage(), keys: KEYS }, catalog(unbuilt)] }, async (page, server) => {
      await openKeysSheet(page, server, ITEMS);
      assert.equal(await page.$eval('#keys-list', (b) => b.querySelector('.keys-unbuilt')?.textContent ?? null), note);
      // Stored in the clear, and the sheet says so.
      assert.match(await page.textContent('.keys-hint'), /kept, unencrypted, in Quillmoor's own key file/);
    });
  }
});

test('rows offer Clear only for a stored key, and an answer mid-typing keeps the field', async () => {
  await withPage({}, async (page, server) => {
    await openKeysSheet(page, server, ITEMS);
    assert.deepEqual(await rowButtons(page, 'anthropic'), ['Replace…', 'Clear']);
    assert.deepEqual(await rowButtons(page, 'openai'), ['Replace…']);
    // A key kept for an agent the catalog no longer has can still be cleared.
    assert.deepEqual(await rowButtons(page, 'gone'), ['Replace…', 'Clear']);
    assert.equal(await page.textContent('.key-row[data-key="gone"] .key-name'), 'gone');
    assert.equal(await page.textContent('.key-row[data-key="anthropic"] .key-name'), 'Claude APIanthropic');

    await page.click('#key-set-openai');
    await page.keyboard.type('half a key');
    server.broadcast({ type: 'keys', items: ITEMS });
    await until(() => page.evaluate(() => document.querySelectorAll('.key-row').length === 3), 'the rows again');
    assert.equal(await page.inputValue('#key-field'), 'half a key');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'key-field');
    // The field's words appear nowhere in the page's markup.
    assert.ok(!(await page.content()).includes('half a key'));

    // Spaces alone save nothing.
    await page.fill('#key-field', '   ');
    await page.keyboard.press('Enter');
    assert.equal(await page.$('#key-field'), null);
    assert.ok(!server.received.some((c) => c.cmd === 'keySet'));

    server.broadcast({ type: 'keys', items: [] });
    await until(async () => (await page.textContent('#keys-list .keys-status')) === 'None of the agents here use an API key.', 'the empty list');
  });
});

test('a key table that arrives during a recording waits until it ends', async () => {
  await withPage({}, async (page, server) => {
    await recordZoomPane(page);
    // Another window moved splitDown and the palette; the palette's key caps show when it is here.
    const changed = KEYS.map((k) => (k.id === 'splitDown' ? { ...k, keys: 'Ctrl+Alt+E', overridden: true }
      : k.id === 'palette' ? { ...k, keys: 'Ctrl+Alt+P', overridden: true } : k));
    server.broadcast({ type: 'keyTable', keys: changed });
    await until(async () => (await page.textContent('#palette-keys')) === 'CtrlAltP', 'the table applied');
    assert.equal(await page.textContent('#set-keybind-zoomPane'), 'Press a key…');
    assert.equal(await page.textContent('#set-keybind-splitDown'), 'Ctrl+Shift+E');
    // The bindings are already the new ones: the old chord of splitDown is free.
    await page.keyboard.press('Control+Shift+E');
    await until(() => server.received.some((c) => c.cmd === 'setKeybinding'), 'the chord sent');
    assert.deepEqual(server.received.filter((c) => c.cmd === 'setKeybinding'), [{ cmd: 'setKeybinding', id: 'zoomPane', text: 'Ctrl+Shift+E' }]);
    assert.equal(await page.textContent('#set-keybind-splitDown'), 'Ctrl+Alt+E');
  });
});

test('Settings sections shown again start clean: no refusal under a shortcut, no old key list or open key form', async () => {
  await withPage({}, async (page, server) => {
    await recordZoomPane(page);
    await page.keyboard.press('Control+Shift+E');
    await until(() => page.evaluate(() => !!document.querySelector('.keybind-error')), 'the refusal');
    await page.click('#settings-tab-general');
    await page.click('#settings-tab-keybindings');
    await until(() => page.evaluate(() => !!document.getElementById('set-keybind-zoomPane')), 'the Keyboard section again');
    assert.equal(await page.$('.keybind-error'), null);

    await page.click('#settings-tab-keys');
    await until(() => server.received.some((c) => c.cmd === 'keys'), 'the keys asked for');
    server.broadcast({ type: 'keys', items: ITEMS });
    await until(() => page.evaluate(() => !!document.querySelector('#key-set-anthropic')), 'the key rows');
    await page.click('#key-set-anthropic');
    await page.keyboard.type('half a key');
    await page.click('#settings-tab-general');
    server.received.length = 0;
    await page.click('#settings-tab-keys');
    await until(() => server.received.some((c) => c.cmd === 'keys'), 'the keys asked for again');
    assert.equal(await page.textContent('#keys-list .keys-status'), 'Loading…');
    server.broadcast({ type: 'keys', items: ITEMS });
    await until(() => page.evaluate(() => !!document.querySelector('#key-set-anthropic')), 'the key rows again');
    assert.equal(await page.$('#key-field'), null);
  });
});
