// The Resume sheet against a real instance: `quillmoor -no-window -shell` in
// a private home whose Claude Code store starts empty and then holds one
// conversation of the project, which the sheet resumes into a new tab.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

const ID = '5b0c1f6e-9a51-4c8e-a3a6-6f3f6f2b9c11';
const SUMMARY = 'make the parser stream its input';

let browser;
let home;
let instance;
let address = '';
let page;
let project = '';
let env;
let received = [];
let sent = [];

before(async () => {
  if (skip) return;
  ({ home, env, project } = privateHome('history', { prefs: { helpSeen: true } }));
  // Claude Code's stand-in: a program that stays up until its pane closes.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\n[ "$1" = "--version" ] && { echo "2.1.0 (Claude Code)"; exit 0; }\nexec sleep 600\n');
  chmodSync(join(bin, 'claude'), 0o755);
  env = { ...env, PATH: bin + ':' + process.env.PATH };
  delete env.CLAUDE_CONFIG_DIR;
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  ({ page, sent, received } = await openControlPage(browser, address, { viewport: { width: 1200, height: 760 } }));
});

after(() => endAll({ browser, instance, home }));

const lastState = () => {
  for (let i = received.length - 1; i >= 0; i--) if (received[i].type === 'state') return received[i];
  return null;
};
const overlayText = () => page.evaluate(() => (document.getElementById('overlay').hidden ? '' : document.getElementById('overlay').textContent));

async function openSheet() {
  const before = received.filter((m) => m.type === 'conversations').length;
  await page.click('#btn-history');
  await until(async () => (await page.textContent('#overlay-title')) === 'Resume', 'the Resume sheet');
  await until(() => received.filter((m) => m.type === 'conversations').length > before, 'the listing');
}

test('an empty store says so, and a stored conversation resumes in a new tab', { skip }, async () => {
  await openSheet();
  await until(async () => (await overlayText()).includes('No stored conversations for this project yet.'), 'the empty line');
  assert.equal(await page.locator('#history-filter').count(), 0);
  await page.keyboard.press('Escape');
  await until(async () => (await overlayText()) === '', 'the sheet closed');

  const slug = project.replace(/[^A-Za-z0-9]/g, '-');
  const dir = join(env.HOME, '.claude', 'projects', slug);
  mkdirSync(dir, { recursive: true });
  const line = { type: 'user', cwd: project, message: { role: 'user', content: SUMMARY } };
  writeFileSync(join(dir, ID + '.jsonl'), JSON.stringify(line) + '\n');

  await openSheet();
  const row = page.locator('.hs-row', { hasText: SUMMARY });
  await until(async () => (await row.count()) === 1, 'the conversation listed');
  assert.match(await row.textContent(), /1 entries/);
  assert.match(await row.textContent(), new RegExp(ID.slice(0, 8)));
  await assertAccessible(page, 'the Resume sheet', { within: '#overlay' });

  // Narrowing hides rows in place; a word that is in no row shows the line.
  await page.fill('#history-filter', 'parser stream');
  assert.equal(await row.isVisible(), true);
  await page.fill('#history-filter', 'nothing-like-this');
  assert.equal(await row.isVisible(), false);
  assert.equal(await page.locator('.hs-none').isVisible(), true);
  await page.fill('#history-filter', ID.slice(0, 6));
  assert.equal(await row.isVisible(), true);

  const tabsBefore = lastState().tabs.length;
  await row.click();
  await until(() => sent.some((m) => m.cmd === 'resumeConversation' && m.id === ID), 'the resume sent');
  const asked = sent.find((m) => m.cmd === 'resumeConversation');
  assert.equal(asked.text, SUMMARY);
  assert.equal(asked.path, project);
  await until(() => lastState()?.tabs?.length === tabsBefore + 1, 'a new tab');
  assert.ok(lastState().tabs.some((t) => t.title === 'make the parser stream i…'), JSON.stringify(lastState().tabs));

  // Listed again, it is marked open and offers no action.
  await openSheet();
  const open = page.locator('.hs-row', { hasText: SUMMARY });
  await until(async () => /already open/.test((await open.textContent()) || ''), 'marked open');
  assert.equal(await open.locator('.hs-go').count(), 0);
});
