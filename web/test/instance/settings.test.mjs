// The Settings sheet against a real instance: `quillmoor -no-window -shell`
// in a private home, chromium at the address it prints. What is checked is
// what the user sees and what goes over the control socket.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let stateDir = '';

before(async () => {
  if (skip) return;
  let project, env;
  // Two hints sent away earlier, for the General section to offer back, and
  // the blinking cursor, which a switch here stops.
  ({ home, env, project, stateDir } = privateHome('settings', {
    prefs: { helpSeen: true, dismissedTips: ['tip-a', 'tip-b'], cursorSteady: false },
  }));
  delete env.TYPESAFE_API_KEY;
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

const prefsOnDisk = () => JSON.parse(readFileSync(join(stateDir, 'prefs.json'), 'utf8'));

// A page with the control frames it sends and receives, once its key table is in.
const openPage = (viewport) =>
  openControlPage(browser, address, { viewport: viewport || { width: 1100, height: 700 }, keyTable: true });

async function openSettings(page) {
  await page.click('#btn-settings');
  await until(() => page.evaluate(() => !!document.getElementById('settings-pane')), 'the settings sheet');
}

const tabLabels = (page) => page.$$eval('#settings-tabs .settings-tab', (ns) => ns.map((n) => n.textContent));
const paneTitle = (page) => page.textContent('#settings-pane .settings-title');
const toasts = (page) => page.$$eval('#notice .toast', (ns) => ns.map((n) => ({ text: n.querySelector('.toast-text').textContent, error: n.classList.contains('error') })));

test('Find a setting narrows the sections, and a query matching nothing says so', { skip }, async () => {
  const { page, received } = await openPage();
  await openSettings(page);
  assert.equal(await page.textContent('#overlay-title'), 'Settings');
  assert.equal(await page.getAttribute('#settings-find', 'placeholder'), 'Find a setting');
  // Routing is listed once the catalog carries its view.
  const states = received.filter((m) => m.type === 'state');
  const routing = states.length > 0 && !!(states[states.length - 1].agents || {}).routing;
  const sections = ['General', 'Appearance', 'Terminal', 'Keyboard', 'Agents & models', ...(routing ? ['Routing'] : []),
    'API keys', 'Status detection', 'GitHub', 'About & updates'];
  assert.deepEqual(await tabLabels(page), sections);
  assert.deepEqual(await page.$$eval('#settings-tabs .settings-group', (ns) => ns.map((n) => n.textContent)), ['Window', 'Agents', 'Connections', 'About']);
  assert.equal(await paneTitle(page), 'General');

  const cases = [
    ['cursor', ['Terminal'], 'Terminal'],
    ['scrollback', ['Terminal'], 'Terminal'],
    ['spend', ['Agents & models'], 'Agents & models'],
    ['typesafe', ['API keys', 'Status detection'], 'API keys'],
    // Nothing matches: the list says so and the section on show stays.
    ['zzz', [], 'API keys'],
  ];
  for (const [query, labels, shown] of cases) {
    await page.fill('#settings-find', query);
    await until(async () => JSON.stringify(await tabLabels(page)) === JSON.stringify(labels), 'the matches of ' + query);
    assert.equal(await paneTitle(page), shown, query);
  }
  assert.equal(await page.textContent('#settings-tabs'), 'No setting matches that.');

  // Down arrow moves from the field to the section's tab; Escape empties the field first.
  await page.fill('#settings-find', 'scrollback');
  await page.press('#settings-find', 'ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tab-terminal');
  await page.focus('#settings-find');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#settings-find'), '');
  assert.equal((await tabLabels(page)).length, sections.length);
  assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false);

  // Reopening keeps the section last on show, with the search emptied.
  await page.keyboard.press('Escape');
  await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the sheet closed');
  await openSettings(page);
  assert.equal(await paneTitle(page), 'Terminal');
  assert.equal(await page.inputValue('#settings-find'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tab-terminal');
  await page.context().close();
});

test('the hints sent away are counted, and Show them again brings them back', { skip }, async () => {
  const { page, sent } = await openPage();
  await openSettings(page);
  await page.click('#settings-tab-general');
  assert.match(await page.textContent('#set-tips-desc'), /each sent away for good with its ×\. 2 have been sent away\.$/);
  await page.click('#set-tips');
  await until(() => sent.some((c) => c.cmd === 'resetTips'), 'resetTips sent');
  await until(() => (prefsOnDisk().dismissedTips || []).length === 0, 'the list emptied on disk');
  assert.match(await page.textContent('#set-tips-desc'), /None has been sent away\.$/);
  assert.equal(await page.isDisabled('#set-tips'), true);
  assert.ok((await toasts(page)).some((t) => t.text === 'The hints will show again where they apply'));
  await page.context().close();
});

test('a scrollback out of range is refused with its text, and one in range is sent and listed', { skip }, async () => {
  const { page, sent } = await openPage();
  await openSettings(page);
  await page.click('#settings-tab-terminal');
  for (const wrong of ['500', '200001', '1500.5']) {
    sent.length = 0;
    await page.evaluate(() => document.getElementById('notice').replaceChildren());
    await page.fill('#set-scrollback-custom', wrong);
    await page.press('#set-scrollback-custom', 'Enter');
    await until(async () => (await toasts(page)).length > 0, 'the refusal of ' + wrong);
    assert.deepEqual(await toasts(page), [{ text: 'Scrollback has to be a whole number of lines from 1,000 to 200,000.', error: true }]);
    assert.equal(sent.filter((c) => c.cmd === 'scrollback').length, 0, wrong);
  }
  await page.fill('#set-scrollback-custom', '12345');
  await page.press('#set-scrollback-custom', 'Enter');
  await until(() => sent.some((c) => c.cmd === 'scrollback' && c.size === 12345), 'scrollback sent');
  await until(() => prefsOnDisk().scrollback === 12345, 'scrollback saved');
  await until(async () => (await page.inputValue('#set-scrollback')) === '12345', 'the list on the new value');
  assert.equal(await page.inputValue('#set-scrollback-custom'), '');
  const options = await page.$$eval('#set-scrollback option', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(options, ['1,000 lines', '5,000 lines', '10,000 lines', '12,345 lines', '25,000 lines', '50,000 lines',
    '100,000 lines', '200,000 lines']);
  // Choosing from the list sends that value.
  await page.selectOption('#set-scrollback', '50000');
  await until(() => prefsOnDisk().scrollback === 50000, 'scrollback 50,000 saved');
  await page.context().close();
});

test('a font this machine lacks is refused and kept in the field for correcting', { skip }, async () => {
  const { page, sent } = await openPage();
  await openSettings(page);
  await page.click('#settings-tab-terminal');
  await page.fill('#set-font-family', 'No Such Font Qx');
  await page.press('#set-font-family', 'Enter');
  await until(() => page.evaluate(() => !!document.getElementById('set-font-error')), 'the refusal');
  assert.equal(await page.textContent('#set-font-error'),
    'No font called No Such Font Qx was found on this machine, so the terminals keep the default font');
  assert.equal(await page.getAttribute('#set-font-family', 'aria-invalid'), 'true');
  assert.equal(await page.inputValue('#set-font-family'), 'No Such Font Qx');
  assert.equal(sent.filter((c) => c.cmd === 'fontFamily').length, 0);
  // Another change redraws the section; the refused name stays to be corrected.
  await page.click('#set-cursor-blink');
  await until(() => prefsOnDisk().cursorSteady === true, 'the steady cursor saved');
  assert.equal(await page.getAttribute('#set-cursor-blink', 'aria-checked'), 'false');
  assert.equal(await page.inputValue('#set-font-family'), 'No Such Font Qx');
  // A generic family is always there: taken, sent, and the refusal goes.
  await page.fill('#set-font-family', 'monospace');
  await page.press('#set-font-family', 'Enter');
  await until(() => sent.some((c) => c.cmd === 'fontFamily' && c.text === 'monospace'), 'fontFamily sent');
  await until(() => prefsOnDisk().fontFamily === 'monospace', 'the font saved');
  assert.equal(await page.evaluate(() => !!document.getElementById('set-font-error')), false);
  assert.equal(await page.getAttribute('#set-font-family', 'aria-invalid'), null);
  await page.context().close();
});

test('a switch sends its command and draws the value the instance echoes', { skip }, async () => {
  const { page, sent, received } = await openPage();
  await openSettings(page);
  await page.click('#settings-tab-terminal');
  assert.equal(await page.getAttribute('#set-screen-reader', 'aria-checked'), 'false');
  assert.equal(await page.getAttribute('#set-screen-reader', 'aria-label'), 'Screen reader support');
  received.length = 0;
  await page.click('#set-screen-reader');
  await until(() => sent.some((c) => c.cmd === 'screenReader' && c.kind === 'on'), 'screenReader on sent');
  await until(() => received.some((m) => m.type === 'prefs' && m.prefs.screenReader === true), 'the echo');
  assert.equal(await page.getAttribute('#set-screen-reader', 'aria-checked'), 'true');
  assert.equal(prefsOnDisk().screenReader, true);
  // The keyboard stays on the switch across the redraw.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-screen-reader');

  // The cursor shape: a radio group whose choice is sent by name.
  await page.click('#set-cursor-bar');
  await until(() => sent.some((c) => c.cmd === 'cursorStyle' && c.text === 'bar'), 'cursorStyle sent');
  await until(() => prefsOnDisk().cursorStyle === 'bar', 'cursor saved');
  assert.equal(await page.getAttribute('#set-cursor-bar', 'aria-checked'), 'true');
  assert.equal(await page.evaluate(() => document.querySelector('#set-preview .pv-cursor').classList.contains('bar')), true);

  // A font size changed with the keys updates the stepper and the preview.
  const size = Number((await page.textContent('#set-font-size')).replace(' px', ''));
  await page.keyboard.press('Control+Equal');
  await until(async () => (await page.textContent('#set-font-size')) === size + 1 + ' px', 'the stepper on the new size');
  assert.equal(await page.$eval('#set-preview', (n) => n.style.fontSize), size + 1 + 'px');
  await page.click('#set-font-down');
  await until(() => prefsOnDisk().fontSize === size, 'the size back');
  assert.equal(await page.textContent('#set-font-size'), size + ' px');

  // A build from a checkout is no release: the switch and the checks are
  // there, and checking now says why there is nothing to compare with.
  await page.click('#settings-tab-about');
  await until(() => page.$('#set-updates'), 'the version row');
  assert.equal(await page.getAttribute('#set-updates', 'aria-checked'), 'true');
  assert.equal(await page.textContent('#set-versions'), 'Install a specific version…');
  await page.click('#set-check-update');
  await until(async () => (await toasts(page)).some((t) => t.error &&
    t.text === 'This build was not made from a release, so there is no released version to compare it with.'), 'the check refused');
  await until(async () => (await page.textContent('#set-check-update')) === 'Check for updates now', 'the check button back');
  await page.context().close();
});

test('the sheet follows a change made in another window while it is open', { skip }, async () => {
  const a = await openPage();
  const b = await openPage();
  await openSettings(a.page);
  await a.page.click('#settings-tab-appearance');
  assert.equal(await a.page.getAttribute('#set-theme-dark', 'aria-checked'), 'true');

  await openSettings(b.page);
  await b.page.click('#settings-tab-appearance');
  await b.page.click('#set-theme-light');
  await until(() => b.sent.some((c) => c.cmd === 'theme' && c.text === 'light'), 'theme sent');
  await until(async () => (await a.page.getAttribute('#set-theme-light', 'aria-checked')) === 'true', 'the other window redrawn');
  assert.equal(await a.page.getAttribute('#set-theme-dark', 'aria-checked'), 'false');
  assert.equal(await a.page.evaluate(() => document.documentElement.dataset.theme), 'light');

  // Back to the default accent from a stored blue: an empty text is sent.
  await b.page.click('#set-accent-blue');
  await until(async () => (await a.page.getAttribute('#set-accent-blue', 'aria-checked')) === 'true', 'blue in the other window');
  await b.page.click('#set-accent-cyan');
  await until(() => b.sent.some((c) => c.cmd === 'accentColor' && c.text === ''), 'the default accent sent');
  await until(async () => (await a.page.getAttribute('#set-accent-cyan', 'aria-checked')) === 'true', 'cyan in the other window');
  assert.equal(await a.page.evaluate(() => document.documentElement.dataset.accent), undefined);

  await b.page.click('#set-theme-dark');
  await until(() => prefsOnDisk().theme === undefined || prefsOnDisk().theme === '', 'dark saved as the default');
  await a.page.context().close();
  await b.page.context().close();
});

test('status detection: the switch is sent, and the TypeSafe key is stored without coming back', { skip }, async () => {
  const { page, sent, received } = await openPage();
  await openSettings(page);
  await page.fill('#settings-find', 'dud');
  await page.click('#settings-tab-status');
  assert.equal(await paneTitle(page), 'Status detection');
  await until(async () => /Status: not set\./.test(await page.textContent('#set-dud-key-row')), 'the key status');
  await until(() => sent.some((c) => c.cmd === 'dudKey'), 'dudKey sent');
  assert.equal(sent.filter((c) => c.cmd === 'dudKey').length, 1);
  assert.deepEqual(sent.find((c) => c.cmd === 'dudKey'), { cmd: 'dudKey', kind: 'get' });

  assert.equal(await page.getAttribute('#set-dud-status', 'aria-checked'), 'false');
  await page.click('#set-dud-status');
  await until(() => sent.some((c) => c.cmd === 'dudStatus' && c.kind === 'on'), 'dudStatus on sent');
  await until(() => prefsOnDisk().dudStatus === true, 'dudStatus saved');
  assert.equal(await page.getAttribute('#set-dud-status', 'aria-checked'), 'true');
  assert.ok((await toasts(page)).some((t) => t.text === 'Recent terminal output may now be sent to TypeSafe to help read pane status' && !t.error));

  // The link leads to the API keys section, where the key row is.
  await page.click('#set-dud-key-link');
  assert.equal(await paneTitle(page), 'API keys');
  assert.match(await page.textContent('#set-dud-key-status'), /^Key status: Not set\.$/);
  const secret = 'ts-test-key-4f1d9a77c2';
  received.length = 0;
  await page.fill('#set-dud-key-field', '  ' + secret + ' ');
  await page.press('#set-dud-key-field', 'Enter');
  await until(() => sent.some((c) => c.cmd === 'dudKey' && c.kind === 'set'), 'the key sent');
  assert.equal(sent.find((c) => c.cmd === 'dudKey' && c.kind === 'set').text, secret);
  await until(async () => (await page.textContent('#set-dud-key-status')) === 'Key status: Set.', 'the key shown as set');
  assert.equal(await page.inputValue('#set-dud-key-field'), '');
  assert.equal(await page.getAttribute('#set-dud-key-field', 'placeholder'), 'Paste a new key to replace it');
  assert.equal(await page.textContent('#set-dud-key-save'), 'Replace');
  assert.ok(readFileSync(join(stateDir, 'keys.json'), 'utf8').includes(secret));
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  assert.ok(!html.includes(secret), 'the key is not in the page');
  for (const m of received) assert.ok(!JSON.stringify(m).includes(secret), 'a frame carried the key back: ' + JSON.stringify(m));

  await page.click('#set-dud-key-clear');
  await until(async () => (await page.textContent('#set-dud-key-status')) === 'Key status: Not set.', 'the key cleared');
  assert.ok(!readFileSync(join(stateDir, 'keys.json'), 'utf8').includes(secret));
  await page.context().close();
});

test('in a narrow window the list and the section are two pages', { skip }, async () => {
  const { page } = await openPage({ width: 600, height: 700 });
  // The rail is folded into a menu here; the shortcut opens the sheet.
  await page.keyboard.press('Control+Comma');
  await until(() => page.evaluate(() => !!document.getElementById('settings-pane')), 'the settings sheet');
  const shown = (sel) => page.evaluate((s) => {
    const n = document.querySelector(s);
    return !!n && n.getClientRects().length > 0;
  }, sel);
  assert.equal(await shown('#settings-tabs'), true);
  assert.equal(await shown('#settings-pane'), false);
  await page.click('#settings-tab-about');
  assert.equal(await shown('#settings-tabs'), false);
  assert.equal(await shown('#settings-pane'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-back');
  assert.equal(await page.textContent('#settings-back'), '← All settings');
  await page.click('#settings-back');
  assert.equal(await shown('#settings-tabs'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tab-about');
  await page.context().close();
});
