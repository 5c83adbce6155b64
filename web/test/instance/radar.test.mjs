// The conflict radar against a real instance: two panes in two worktrees of
// one repository edit the same function without committing; the radar's
// chip names the other pane in both headers, its list names the file, and
// Escape gives the keyboard back to the chip.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let page;
let env;
let one = '';
let two = '';
const received = [];

const git = (dir, ...args) => execFileSync('git', args, { cwd: dir, env, encoding: 'utf8' }).trim();
const lines = (n, word) => Array.from({ length: 20 }, (_, i) => (i + 1 === n ? `int ${word}(void);` : `int f${i + 1}(void);`)).join('\n') + '\n';
const lastState = () => [...received].reverse().find((m) => m.type === 'state');

before(async () => {
  if (skip) return;
  let project;
  ({ home, env, project } = privateHome('radar', { prefs: { helpSeen: true, conflictRadar: true } }));
  env = {
    ...env,
    GIT_AUTHOR_NAME: 'Test',
    GIT_AUTHOR_EMAIL: 'test@example.invalid',
    GIT_COMMITTER_NAME: 'Test',
    GIT_COMMITTER_EMAIL: 'test@example.invalid',
    GIT_CONFIG_NOSYSTEM: '1',
  };
  git(project, 'init', '-q', '-b', 'main');
  writeFileSync(join(project, 'code.c'), lines(0, ''));
  git(project, 'add', '-A');
  git(project, 'commit', '-q', '-m', 'first');
  one = join(home, 'one');
  two = join(home, 'two');
  git(project, 'worktree', 'add', '-q', '-b', 'feat-one', one);
  git(project, 'worktree', 'add', '-q', '-b', 'feat-two', two);
  writeFileSync(join(one, 'code.c'), lines(10, 'alpha'));
  writeFileSync(join(two, 'code.c'), lines(10, 'beta'));

  ({ instance, address: env.address, browser } = await startWithBrowser(exe, ['-no-window', '-solo', '-shell'], { cwd: one, env }));
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  page = await context.newPage();
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/control')) return;
    ws.on('framereceived', (f) => {
      if (typeof f.payload === 'string') received.push(JSON.parse(f.payload));
    });
  });
  await page.goto(env.address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
});

after(() => endAll({ browser, instance, home }));

// Sends one command on a control connection of the test's own, opened once
// and kept: the instance drops what a window sent but it had not yet handled
// when that window goes, so a connection closed after each command could
// lose it.
function command(msg) {
  return page.evaluate((m) => {
    if (!window.testSide) {
      window.testSide = new Promise((resolve) => {
        const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws/control' + '?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
        ws.onopen = () => resolve(ws);
      });
    }
    return window.testSide.then((ws) => ws.send(JSON.stringify(m)));
  }, msg);
}

test('two panes editing one function show a conflict chip and list before either commits', { skip }, async () => {
  const first = lastState();
  const mine = first.tabs[0].focus;
  await command({ cmd: 'splitPane', id: mine, dir: 'h', kind: 'shell', path: two });
  await until(() => Object.keys(lastState().panes || {}).length === 2, 'the second pane', 30000);
  const ids = Object.keys(lastState().panes);
  const other = ids.find((id) => id !== mine);

  // The radar reports a pair seen conflicting in two refreshes 5 s apart;
  // switching the setting on again asks for a git refresh at once.
  const chip = page.locator(`.pane[data-pane="${mine}"] .pane-conflict`);
  let asked = 0;
  await until(async () => {
    if (Date.now() - asked > 5500) {
      await command({ cmd: 'conflictRadar', kind: 'on' });
      asked = Date.now();
    }
    return chip.isVisible();
  }, 'the conflict chip', 90000);
  const s = lastState();
  assert.equal(s.panes[mine].conflicts[0].id, other);
  assert.deepEqual(s.panes[mine].conflicts[0].paths, ['code.c']);
  assert.equal(s.panes[other].conflicts[0].id, mine);
  assert.equal(s.panes[mine].conflicts[0].branch, 'feat-two');

  const name = s.panes[other].name;
  assert.equal((await chip.textContent()).trim(), '⚠ ' + name);
  assert.equal(await chip.getAttribute('role'), 'button');
  assert.equal(await chip.getAttribute('aria-expanded'), 'false');
  assert.ok((await chip.getAttribute('data-tip')).startsWith('Conflicts predicted with another pane. ' + name + ' (feat-two): git reports a conflict in code.c.'));

  // The list closes when its chip or pane moves or changes size, which a
  // terminal settling after the chip appeared may do: open it again then.
  const pop = page.locator('#conflict-pop');
  for (let i = 0; i < 10 && !(await pop.isVisible()); i++) {
    await chip.focus();
    await page.keyboard.press('Enter');
    await pop.waitFor({ state: 'visible', timeout: 1000 }).catch(() => {});
  }
  await until(() => pop.isVisible(), 'the conflict list');
  assert.equal(await pop.getAttribute('role'), 'dialog');
  assert.equal(await chip.getAttribute('aria-expanded'), 'true');
  assert.equal(await pop.locator('.cp-head').textContent(), 'Predicted conflicts with another pane');
  assert.equal(await pop.locator('.cp-name').textContent(), name + ' (feat-two)');
  assert.deepEqual(await pop.locator('.cp-files li').allTextContents(), ['code.c']);

  await page.keyboard.press('Escape');
  await until(async () => (await pop.count()) === 0, 'the list closed');
  assert.equal(await chip.getAttribute('aria-expanded'), 'false');
  assert.ok(await page.evaluate(() => document.activeElement && document.activeElement.classList.contains('pane-conflict')));

  // Switching the radar off clears the chips.
  await command({ cmd: 'conflictRadar', kind: 'off' });
  await until(async () => !(await chip.isVisible()), 'the chip gone', 60000);
});
