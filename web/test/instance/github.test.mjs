// The GitHub sheet and Settings › GitHub against a real instance whose PATH
// holds a stand-in gh (a small script answering as gh does, from fixtures):
// signed in, a pull request listed and read from the palette's GitHub row,
// a comment posted on standard input, and the sign-in shown in Settings.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let page;
let received = [];
let sent = [];
let bin = '';

const NOW = new Date().toISOString();
const PR = {
  number: 7, title: 'Add the thing', state: 'OPEN', isDraft: false, author: { login: 'octo' },
  url: 'https://github.com/o/r/pull/7', headRefName: 'topic', baseRefName: 'main',
  createdAt: NOW, updatedAt: NOW, body: 'Why it matters',
  comments: [{ author: { login: 'ann' }, body: 'Looks right', createdAt: NOW, url: 'https://github.com/o/r/pull/7#c1' }],
};

// Answers by its first two arguments; records every call and what came on
// standard input, one call a line.
function standinGh(dir) {
  writeFileSync(join(dir, 'pr.json'), JSON.stringify(PR));
  writeFileSync(join(dir, 'prs.json'), JSON.stringify([{ ...PR, body: undefined, comments: undefined }]));
  const script = `#!/bin/sh
here='${dir}'
input=$(cat)
printf '%s|%s\\n' "$*" "$input" >> "$here/calls"
case "$1 $2" in
  "auth status") printf 'github.com\\n  \\342\\234\\223 Logged in to github.com account octo (keyring)\\n' >&2 ;;
  "pr list") cat "$here/prs.json" ;;
  "pr view") if [ "$3" = 7 ]; then cat "$here/pr.json"; else echo 'no pull requests found for branch "main"' >&2; exit 1; fi ;;
  "pr comment") ;;
  "issue list"|"run list") echo '[]' ;;
  "repo view") echo '{"visibility":"PUBLIC"}' ;;
  *) echo "unknown command $1" >&2; exit 1 ;;
esac
`;
  writeFileSync(join(dir, 'gh'), script);
  chmodSync(join(dir, 'gh'), 0o755);
}

before(async () => {
  if (skip) return;
  let env;
  let project;
  ({ home, env, project } = privateHome('github', { prefs: { helpSeen: true } }));
  bin = join(home, 'bin');
  mkdirSync(bin);
  standinGh(bin);
  env = { ...env, PATH: `${bin}:${process.env.PATH}` };
  let address;
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  ({ page, received, sent } = await openControlPage(browser, address, { viewport: { width: 1300, height: 850 } }));
});

after(() => endAll({ browser, instance, home }));

const calls = () => {
  try {
    return readFileSync(join(bin, 'calls'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

test('a pull request is listed, read and commented on from the sheet, and the sign-in shows in Settings', { skip }, async () => {
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.type('GitHub');
  await page.keyboard.press('Enter');
  await until(async () => (await page.textContent('#overlay-title')) === 'GitHub', 'the sheet');
  await until(() => page.$('.gh-row-title'), 'the pull request row');
  assert.equal(await page.textContent('.gh-row-title'), '#7 Add the thing');
  await assertAccessible(page, 'the GitHub sheet', { within: '#overlay' });
  assert.ok(calls().some((c) => c.startsWith('pr list --json ')), calls().join('\n'));

  await page.click('.gh-row-title');
  await until(() => page.$('.gh-item-title'), 'the pull request');
  assert.equal(await page.textContent('.gh-item-title'), '#7 Add the thing');
  assert.match(await page.textContent('.gh-panel'), /Why it matters/);
  assert.match(await page.textContent('.gh-panel'), /1 comment/);
  assert.equal(await page.getAttribute('.gh-item-meta a', 'href'), PR.url);
  await assertAccessible(page, 'a pull request', { within: '#overlay' });

  await page.fill('#gh-comment', '  $(touch x) reads as text  ');
  await page.keyboard.press('Control+Enter');
  await until(() => calls().some((c) => c.startsWith('pr comment 7 --body-file -|')), 'the comment to reach gh');
  assert.ok(calls().includes('pr comment 7 --body-file -|$(touch x) reads as text'), calls().join('\n'));
  assert.equal(await page.$eval('#gh-comment', (n) => n.value), '');
  if (process.env.QM_SHOTS) await page.screenshot({ path: join(process.env.QM_SHOTS, 'github-sheet.png') });

  await page.click('#gh-tab-checks');
  await until(async () => (await page.textContent('.gh-panel')).includes('This branch has no open pull request yet.'), 'the checks tab');
  assert.match(await page.textContent('.gh-panel'), /No workflow runs found for this branch\./);

  await page.keyboard.press('Escape');
  await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the sheet closed');
  await page.click('#btn-settings');
  await page.fill('#settings-find', 'sign in');
  await page.click('#settings-tab-github');
  await until(() => page.$('#gh-settings'), 'the GitHub section');
  await until(async () => (await page.textContent('#gh-settings')).includes('Signed in to github.com as octo'), 'the sign-in');
  if (process.env.QM_SHOTS) await page.screenshot({ path: join(process.env.QM_SHOTS, 'github-settings.png') });
  assert.ok(sent.some((c) => c.cmd === 'ghStatus'));
  // gh's answers reach the page; its environment and prompts stay gh's.
  assert.ok(received.some((m) => m.type === 'ghStatus' && m.account === 'octo' && m.installed === true));
});
