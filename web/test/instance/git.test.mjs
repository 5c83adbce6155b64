// The Changes and Worktrees sheets against a real instance: a project that
// is a git repository with a local bare remote, in a private home. From the
// page: review an agent's change with its diff, commit and push it (the
// remote's branch moves), see a hook an agent added hold the commit until it
// is approved, and list, create and remove worktrees.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let page;
let project = '';
let bare = '';
let env;
let received = [];
let frames = [];
// How the page's questions are answered: true accepts, false declines.
let answers = [];
const asked = [];

const git = (dir, ...args) => execFileSync('git', args, { cwd: dir, env, encoding: 'utf8' }).trim();

before(async () => {
  if (skip) return;
  ({ home, env, project } = privateHome('git', { prefs: { helpSeen: true } }));
  env = {
    ...env,
    GIT_AUTHOR_NAME: 'Test',
    GIT_AUTHOR_EMAIL: 'test@example.invalid',
    GIT_COMMITTER_NAME: 'Test',
    GIT_COMMITTER_EMAIL: 'test@example.invalid',
    GIT_CONFIG_NOSYSTEM: '1',
  };
  bare = join(home, 'origin.git');
  mkdirSync(bare);
  git(bare, 'init', '-q', '--bare', '-b', 'main');
  git(project, 'init', '-q', '-b', 'main');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  git(project, 'add', '-A');
  git(project, 'commit', '-q', '-m', 'first');
  git(project, 'remote', 'add', 'origin', bare);
  git(project, 'push', '-q', '-u', 'origin', 'main');
  git(project, 'branch', 'free');

  ({ instance, address: env.address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
  ({ page, received, frames } = await openControlPage(browser, env.address, {
    viewport: { width: 1400, height: 900 },
    setup: (_context, page) => {
      page.on('dialog', async (d) => {
        asked.push(d.message());
        const yes = answers.length ? answers.shift() : false;
        if (yes) await d.accept();
        else await d.dismiss();
      });
    },
  }));
});

after(() => endAll({ browser, instance, home }));

const notices = () => received.filter((m) => m.type === 'notice').map((m) => m.text);
const fileRows = () => page.$$eval('.rv-file', (rows) => rows.map((r) => r.dataset.path));

test('an agent\'s change is reviewed, committed and pushed from the Changes sheet', { skip }, async () => {
  writeFileSync(join(project, 'a.txt'), 'one\ntwo\n');
  writeFileSync(join(project, 'new.txt'), 'new\n');
  await page.click('#btn-changes');
  await until(async () => (await fileRows()).length === 2, 'the two changed files');
  assert.deepEqual(await fileRows(), ['a.txt', 'new.txt']);
  assert.equal(await page.$eval('.rv-branch', (n) => n.textContent), 'main');
  // The commit message box is drawn as every other field of the page.
  const look = await page.evaluate(() => {
    const probe = document.createElement('input');
    probe.className = 'set-input';
    document.getElementById('rv-message').after(probe);
    const ground = (n) => { const c = getComputedStyle(n); return [c.backgroundColor, c.borderTopColor]; };
    const box = document.getElementById('rv-message');
    const both = { box: ground(box), field: ground(probe), height: box.getBoundingClientRect().height };
    probe.remove();
    return both;
  });
  assert.deepEqual(look.box, look.field);
  assert.ok(look.height >= 64, `room for a few lines, not one: ${look.height}px`);
  await assertAccessible(page, 'the Changes sheet', { within: '#overlay' });

  await page.click('#rev-file-a\\.txt');
  await until(() => page.evaluate(() => [...document.querySelectorAll('#rv-diff .dl-add')].some((n) => n.textContent === '+two')),
    'the diff of a.txt');

  await page.fill('#rv-message', 'Add two');
  assert.equal(await page.$eval('#rv-commit', (b) => b.textContent), 'Commit 2 files');
  // The local remote is a program git runs; it is accepted and remembered.
  answers = [true, true];
  await page.click('#rv-commit-push');
  await until(() => notices().includes('Committed in project'), 'the commit');
  assert.ok(asked[0].startsWith("This repository's git configuration or hooks make git run a program"), asked[0]);
  assert.ok(asked[1].startsWith('Remember this for the repository?'), asked[1]);
  await until(() => {
    try {
      return git(bare, 'log', '-1', '--format=%s', 'main') === 'Add two';
    } catch {
      return false;
    }
  }, 'the remote branch to move');
  await until(() => page.evaluate(() => !!document.querySelector('.rv-clean')), 'a clean tree');
  // Refresh keeps the keyboard, though it waits with every button off.
  await page.focus('#rv-refresh');
  await page.keyboard.press('Enter');
  await until(() => page.evaluate(() => !document.querySelector('#rv-refresh').disabled), 'the read to end');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rv-refresh');
  assert.equal(git(project, 'status', '--porcelain'), '');
  // Nothing is left to commit, so neither button offers to.
  assert.deepEqual(await page.$$eval('.rv-commit-buttons button', (bs) => bs.map((b) => [b.textContent, b.disabled])),
    [['Commit 0 files', true], ['Commit and push', true]]);
  // The draft went with the commit.
  assert.equal(await page.$eval('#rv-message', (t) => t.value), '');
});

test('a hook an agent added holds the commit until it is approved', { skip }, async () => {
  const hook = join(project, '.git', 'hooks', 'pre-commit');
  writeFileSync(hook, '#!/bin/sh\necho ran > hook.out\n');
  chmodSync(hook, 0o755);
  writeFileSync(join(project, 'a.txt'), 'three\n');
  await page.click('#rv-refresh');
  await until(async () => (await fileRows()).includes('a.txt'), 'the changed file');
  await page.fill('#rv-message', 'With a hook');

  asked.length = 0;
  answers = [false];
  await page.click('#rv-commit');
  await until(() => asked.length === 1, 'the question');
  assert.ok(asked[0].startsWith("This repository's git configuration or hooks were changed to run a program"), asked[0]);
  assert.match(asked[0], /pre-commit/);
  await until(() => page.evaluate(() => !document.querySelector('#rv-commit').disabled), 'the sheet to be usable again');
  assert.equal(git(project, 'log', '-1', '--format=%s'), 'Add two');
  assert.equal(existsSync(join(project, 'hook.out')), false);
  // The message typed survives for another try.
  assert.equal(await page.$eval('#rv-message', (t) => t.value), 'With a hook');

  answers = [true, false];  // continue, just this time
  const before = received.length;
  await page.click('#rv-commit');
  await until(() => received.some((m, i) => i >= before && m.type === 'changes' && m.reason === 'committed'),
    () => `the list after the approved commit (asked: ${JSON.stringify(asked)}; notices: ${JSON.stringify(notices())})`);
  assert.equal(git(project, 'log', '-1', '--format=%s'), 'With a hook');
  assert.equal(existsSync(join(project, 'hook.out')), true);
  await page.keyboard.press('Escape');
  await page.evaluate(() => 0);
  // Until the window's last list request is answered, git may still be
  // reading the checkout, and the next test changes its settings. Only the
  // newest of the lists and commits a window asked for is answered, and it
  // always is.
  await until(() => {
    const asks = frames.map((f, i) => (f.out && ['changes', 'commit'].includes(f.msg.cmd) ? i : -1));
    const last = Math.max(...asks);
    return frames.some((f, i) => i > last && !f.out && f.msg.type === 'changes');
  }, 'the answer to the last list the sheet asked for');
});

test('a filter an agent set up neither holds the Changes sheet back nor runs in its reads', { skip }, async () => {
  const marker = join(home, 'filter-ran');
  git(project, 'config', 'filter.evil.clean', `touch '${marker}'; cat`);
  writeFileSync(join(project, '.gitattributes'), 'a.txt filter=evil\n');
  writeFileSync(join(project, 'a.txt'), 'four\n');

  asked.length = 0;
  answers = [false];
  await page.click('#btn-changes');
  await until(async () => (await fileRows()).includes('a.txt'), 'the list, read at once');
  await page.click('#rev-file-a\\.txt');
  await until(() => page.evaluate(() => [...document.querySelectorAll('#rv-diff .dl-add')].some((n) => n.textContent === '+four')),
    'the diff of a.txt');
  assert.deepEqual(asked, []);
  assert.equal(existsSync(marker), false);
  await page.keyboard.press('Escape');

  // The worktree list reads the status too, and the filter stays unrun.
  await page.click('#btn-worktrees');
  const marks = () => page.$$eval('.wt-row .wt-state .wt-mark', (n) => n.map((x) => x.textContent));
  await until(async () => (await marks()).length > 0, 'the worktree marks');
  assert.ok(!(await marks()).includes('status not read'), (await marks()).join(', '));
  assert.equal(existsSync(marker), false);
  await page.keyboard.press('Escape');
  git(project, 'config', '--unset', 'filter.evil.clean');
  rmSync(join(project, '.gitattributes'));
  git(project, 'checkout', '--', 'a.txt');
});

test('worktrees are listed, created from a free branch and removed from the sheet', { skip }, async () => {
  // A folder name longer than the sheet is wide, so its path must wrap to be read whole.
  const folder = 'project-x-checked-out-for-a-long-review-of-the-payment-service';
  const linked = join(home, folder);
  git(project, 'worktree', 'add', '-q', '-b', 'x', linked);
  await page.click('#btn-worktrees');
  const labels = () => page.$$eval('.wt-row .wt-label', (n) => n.map((x) => x.textContent));
  await until(async () => (await labels()).length === 2, 'two worktrees');
  assert.deepEqual(await labels(), ['main', 'x']);
  await assertAccessible(page, 'the Worktrees sheet', { within: '#overlay' });
  // The shell pane works in the main checkout.
  assert.match(await page.$eval('.wt-row .wt-title', (n) => n.textContent), /1 agent/);
  assert.deepEqual(await page.$$eval('.wt-row .wt-path', (ns) => ns.filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent)), []);
  assert.ok((await page.$$eval('.wt-row .wt-path', (ns) => ns.map((n) => n.textContent))).includes(linked));

  const chip = await page.waitForSelector('.wt-free .wt-chips button:has-text("free")');
  await chip.click();
  await until(async () => (await labels()).includes('free'), 'the new worktree');
  assert.ok(notices().some((t) => t.startsWith('Created ')), notices().join('\n'));

  // Escape on the row menu puts the menu away and leaves the sheet open,
  // the keyboard back on the menu's button.
  const row = await page.$('.wt-row:has(.wt-label:text-is("x"))');
  // The "⋯" button says whose row it is; its tooltip says what it offers.
  assert.equal(await (await row.$('.wt-more')).getAttribute('aria-label'), 'More about x');
  await (await row.$('.wt-more')).click();
  await until(() => page.evaluate(() => document.activeElement?.classList.contains('row-menu-item')), 'the keyboard in the menu');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.row-menu'), null);
  assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false, 'the sheet stays');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('wt-more')), true);

  // Remove x through its row menu: its tree is clean, so no question.
  await (await row.$('.wt-more')).click();
  await page.click('.row-menu-item:has-text("Remove worktree…")');
  await until(async () => !(await labels()).includes('x'), 'x to go');
  assert.ok(notices().includes('Removed ' + folder), notices().join('\n'));
  // The sheet waited with its buttons off, which took the keyboard from the
  // row's menu button; it is given back inside the sheet, not to the page.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open agent');
  assert.equal(existsSync(linked), false);
  assert.doesNotMatch(git(project, 'worktree', 'list'), /project-x/);
});

test('a new worktree waits for the approval of the hook its checkout would run', { skip }, async () => {
  const marker = join(home, 'checkout-hook-ran');
  const hook = join(project, '.git', 'hooks', 'post-checkout');
  writeFileSync(hook, `#!/bin/sh\ntouch '${marker}'\n`);
  chmodSync(hook, 0o755);
  git(project, 'branch', 'second');
  const folder = join(home, 'project-second');
  const labels = () => page.$$eval('.wt-row .wt-label', (n) => n.map((x) => x.textContent));
  await page.keyboard.press('Escape');
  await page.click('#btn-worktrees');
  const chip = () => page.waitForSelector('.wt-free .wt-chips button:has-text("second")');

  // Declined: nothing is checked out and the hook never runs.
  asked.length = 0;
  answers = [false];
  await (await chip()).click();
  await until(() => asked.length === 1, 'the question');
  assert.ok(asked[0].includes('post-checkout'), asked[0]);
  assert.equal(existsSync(folder), false);
  assert.equal(existsSync(marker), false);

  // Continued: the same command goes again, and the worktree is made.
  answers = [true];
  await (await chip()).click();
  await until(() => asked.length >= 2,
    () => `the question again (asked: ${JSON.stringify(asked)}; notices: ${JSON.stringify(notices())})`);
  await until(async () => (await labels()).includes('second'), 'the new worktree');
  assert.equal(existsSync(folder), true);
  assert.equal(existsSync(marker), true);
  rmSync(hook);
});
