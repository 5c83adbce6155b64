// Self-update in the window against a real instance: a test build playing
// v1.2.0 reads a download site of the test's own (HTTPS on loopback, keys
// made by openssl), finds the signed v1.3.0, stages it and offers it in the
// top bar; the update dialog, the version picker, the Settings rows and the
// recall banner are checked as the user sees them.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until, untilNotice } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';
import { startReleaseSite } from '../support/release_site.mjs';

let browser;
let home;
let instance;
let address = '';
let stateDir = '';
let site;
let program = '';
let output = () => '';

const NOTES = '## Fixes\r\n- **Layouts** are kept\n* a `quit` that <b>hangs</b>\n\nA paragraph\n  over two lines\n# Title';

before(async () => {
  if (skip) return;
  site = await startReleaseSite();
  const script = (v) => `#!/bin/sh\necho 'quillmoor ${v} (linux/amd64)'\n`;
  site.publish('v1.3.0', script('v1.3.0'), { notes: NOTES });
  site.publish('v1.1.0', script('v1.1.0'));
  site.setLatest('v1.3.0');
  site.putSigned('site/releases.json', JSON.stringify({ versions: [
    { version: 'v1.1.0', date: '2025-11-02T10:00:00Z', notes: 'Older.\nMore.' },
    { version: 'v1.3.0', date: '2026-01-02T03:04:05Z', notes: NOTES },
    { version: 'v1.2.0' },
  ] }));
  site.putSigned('site/recalled.json', JSON.stringify({ versions: [{ version: 'v1.2.0', reason: 'It can lose a layout.', upgrade: 'v1.3.0' }] }));
  let project, env;
  ({ home, env, project, stateDir } = privateHome('update', { prefs: { helpSeen: true } }));
  writeFileSync(join(stateDir, 'update-source.json'), site.source('v1.2.0'));
  // A copy of the program, since a restart puts the staged update in place.
  program = join(home, 'quillmoor');
  copyFileSync(exe, program);
  chmodSync(program, 0o755);
  ({ instance, address, browser, output } = await startWithBrowser(program, ['-no-window', '-shell'], { cwd: project, env }));
});

after(async () => {
  await endAll({ browser, instance, home });
  site?.stop();
});

const openPage = () => openControlPage(browser, address, { viewport: { width: 1200, height: 760 }, keyTable: true });

test('a staged release is offered in the top bar, with its notes drawn as text', { skip }, async () => {
  const { page } = await openPage();
  await until(() => page.evaluate(() => !document.getElementById('btn-update').hidden), 'the update chip');
  assert.equal((await page.textContent('#btn-update')).trim(), 'Update v1.3.0');
  assert.equal(await page.getAttribute('#btn-update', 'data-tip'), 'Version v1.3.0 has been downloaded and is ready to install');
  const pending = JSON.parse(readFileSync(join(stateDir, 'updates', 'pending.json'), 'utf8'));
  assert.equal(pending.version, 'v1.3.0');
  assert.ok(existsSync(pending.binary));

  // Snapshots that repeat the same update leave the chip as it was drawn.
  await page.evaluate(() => { document.querySelector('#btn-update .ico').dataset.kept = 'yes'; });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  assert.equal(await page.getAttribute('#btn-update .ico', 'data-kept'), 'yes');

  await page.click('#btn-update');
  await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Update to v1.3.0'), 'the update dialog');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'update-later');
  assert.equal(await page.textContent('.update-text'), 'This version has been downloaded and checked against its published checksum. Installing it saves and reopens your layout, but the agents running in panes are stopped.');
  const notes = await page.$eval('#update-notes', (n) => ({
    role: n.getAttribute('role'), label: n.getAttribute('aria-label'), tab: n.tabIndex,
    blocks: [...n.children].map((c) => ({ tag: c.tagName, text: c.textContent, html: c.innerHTML })),
  }));
  assert.deepEqual([notes.role, notes.label, notes.tab], ['region', 'Release notes', 0]);
  assert.deepEqual(notes.blocks.map((b) => b.tag), ['H4', 'UL', 'P', 'H3']);
  assert.equal(notes.blocks[0].text, 'Fixes');
  assert.equal(notes.blocks[1].html, '<li><strong>Layouts</strong> are kept</li><li>a <code>quit</code> that &lt;b&gt;hangs&lt;/b&gt;</li>');
  assert.equal(notes.blocks[2].text, 'A paragraph over two lines');
  const link = await page.$eval('.update-link', (a) => ({ text: a.textContent, href: a.href, target: a.target, rel: a.rel }));
  assert.deepEqual(link, { text: 'Release notes on GitHub', href: 'https://example.invalid/notes/v1.3.0', target: '_blank', rel: 'noreferrer noopener' });
  await page.click('#update-later');
  await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the dialog closed');
  await page.context().close();
});

test('the recall banner names the recalled version and offers the staged fix', { skip }, async () => {
  const { page } = await openPage();
  await until(() => page.evaluate(() => !document.getElementById('recall-banner').hidden), 'the recall banner');
  assert.equal(await page.textContent('#recall-banner strong'), 'v1.2.0');
  assert.match(await page.textContent('#recall-banner'), /^v1\.2\.0 has been recalled: It can lose a layout\.Install v1\.3\.0…$/);
  await page.click('#recall-banner button');
  await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Update to v1.3.0'), 'the update dialog');
  await page.keyboard.press('Escape');
  await page.context().close();
});

test('Settings shows the switch and the checks, and the picker installs a chosen release', { skip }, async () => {
  const { page, sent } = await openPage();
  await page.click('#btn-settings');
  await until(() => page.evaluate(() => !!document.getElementById('settings-pane')), 'the settings sheet');
  await page.click('#settings-tab-about');
  await until(() => page.$('#set-updates'), 'the update switch');
  assert.equal(await page.textContent('.setting-row[data-key="Check for updates"] .setting-desc'),
    'Looks for new releases in the background and downloads them, to go in when you choose to restart. QUILLMOOR_UPDATE=off in the environment stops it whatever this says.');
  assert.equal(await page.getAttribute('#set-updates', 'aria-checked'), 'true');
  assert.equal(await page.textContent('#set-install'), 'Install v1.3.0…');

  await page.click('#set-check-update');
  await untilNotice(page, 'Version v1.3.0 is already downloaded and ready to install.', 'the check answered');
  await until(async () => (await page.textContent('#set-check-update')) === 'Check for updates now', 'the check button back');
  assert.ok(sent.some((m) => m.cmd === 'checkForUpdate'));

  await page.click('#set-versions');
  await until(() => page.evaluate(() => !!document.querySelector('.versions-count')), 'the releases');
  assert.equal(await page.textContent('#overlay-title'), 'Install a specific version');
  assert.equal(await page.textContent('.versions-count'), '3 releases');
  const rows = await page.$$eval('.version-row', (ns) => ns.map((n) => ({
    version: n.querySelector('.version-name').textContent,
    flag: n.querySelector('.version-flag')?.textContent || '',
    button: n.querySelector('button').textContent,
    id: n.querySelector('button').id,
    line: n.querySelector('.version-line')?.textContent || '',
  })));
  assert.deepEqual(rows.map((r) => [r.version, r.flag, r.button, r.id]), [
    ['v1.3.0', '', 'Update to…', 'version-install-v1.3.0'],
    ['v1.2.0', 'running now', 'Reinstall', 'version-install-v1.2.0'],
    ['v1.1.0', '', 'Roll back to…', 'version-install-v1.1.0'],
  ]);
  assert.match(rows[2].line, / — Older\.$/);

  await page.click('#version-install-v1\\.1\\.0');
  assert.equal(await page.textContent('#version-install-v1\\.1\\.0'), 'Downloading…');
  await untilNotice(page, 'Rolling back to v1.1.0. Restart quillmoor when you are ready to install it.', 'the install answered');
  await until(async () => (await page.textContent('#version-install-v1\\.1\\.0')) === 'Roll back to…', 'the buttons back');
  assert.equal(await page.isDisabled('#version-install-v1\\.1\\.0'), false);
  await until(async () => (await page.textContent('#btn-update')).trim() === 'Update v1.1.0', 'the chip on the chosen version');
  const pending = JSON.parse(readFileSync(join(stateDir, 'updates', 'pending.json'), 'utf8'));
  assert.deepEqual([pending.version, pending.chosen], ['v1.1.0', true]);
  await page.context().close();
});

test('Restart now puts the staged release in place and starts it', { skip }, async () => {
  const { page, sent } = await openPage();
  await until(async () => (await page.textContent('#btn-update')).trim() === 'Update v1.1.0', 'the chip');
  await page.click('#btn-update');
  await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Update to v1.1.0'), 'the update dialog');
  await page.click('#update-restart');
  await until(() => instance.exitCode !== null, 'the instance to end');
  assert.ok(sent.some((m) => m.cmd === 'restart'));
  assert.equal(instance.exitCode, 0, output());
  assert.match(output(), /quillmoor: updated to v1\.1\.0\n/);
  // The program started again is the new one.
  await until(() => output().includes('quillmoor v1.1.0 (linux/amd64)\n'), 'the new version running');
  assert.equal(readFileSync(program, 'utf8'), "#!/bin/sh\necho 'quillmoor v1.1.0 (linux/amd64)'\n");
});
