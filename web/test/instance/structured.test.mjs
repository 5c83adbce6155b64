// Structured panes in a real instance: with structuredPanes on, a test
// agent registered as the structured Codex adapter opens as a pane without a terminal, its adapter
// being the scripted protocol agent of tests/acp (written with the
// protocol's SDK) under the adapter's command name on a private PATH. The
// page draws the pane's drawer; prompts, permission answers and Stop go
// from it to the agent; a crash shows the adapter's last error line; and the
// pane comes back after `quillmoor -quit` and a new start, reopening its
// session where the adapter offers session/load and saying so where the
// load is refused.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { command } from '../support/user_page.mjs';
import { endAll, exe, privateHome, skip as noInstance, startInstance, startWithBrowser } from '../support/instance.mjs';

const peers = resolve(process.cwd(), '..', 'tests', 'acp');
const node = process.execPath;
const skip = noInstance || (!existsSync(join(peers, 'node_modules', '@agentclientprotocol', 'sdk')) && 'no protocol SDK');

let browser;
let home;
let env;
let project;
let instance;
let address = '';
let scenarioFile = '';

before(async () => {
  if (skip) return;
  let stateDir;
  ({ home, env, project, stateDir } = privateHome('structured', { prefs: { helpSeen: true, structuredPanes: true } }));
  // A test agent registered as the structured Codex adapter.
  writeFileSync(join(stateDir, 'agents.json'), JSON.stringify({
    agents: [{ id: 'test-acp', name: 'Test agent (structured)', runner: 'acp', acp: { adapter: 'codex', auth: 'none' } }],
  }));
  // The adapter's command runs the scripted agent in the scenario the test
  // names in a file, read as each pane's adapter starts.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  scenarioFile = join(home, 'scenario');
  writeFileSync(scenarioFile, 'updates');
  // The folder the session-keeping scenarios keep their sessions in, across
  // runs of the adapter.
  const journal = join(home, 'agent-sessions');
  mkdirSync(journal);
  writeFileSync(join(bin, 'codex-acp'),
    `#!/bin/sh\nexec "${node}" "${join(peers, 'agent.mjs')}" "$(cat "${scenarioFile}")" "${journal}"\n`);
  chmodSync(join(bin, 'codex-acp'), 0o755);
  env = { ...env, PATH: `${bin}:${process.env.PATH}` };
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-agent', 'test-acp'], { cwd: project, env }));
});

after(async () => {
  await endAll({ browser, instance, home });
});

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  return { context, page };
}

// The drawer of the pane shown last in the tab on show.
const drawer = '.tab-page:not(.tab-page-off) .pane:last-of-type .structured-drawer';
const text = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), sel);
const paneIds = (page) => page.evaluate(() => [...document.querySelectorAll('.tab-page:not(.tab-page-off) .pane')].map((p) => p.dataset.pane));

async function splitWith(page, scenario) {
  writeFileSync(scenarioFile, scenario);
  const before = await paneIds(page);
  await command(page, { cmd: 'splitPane', id: before.at(-1), dir: 'h', agent: 'test-acp' });
  await until(async () => (await paneIds(page)).length === before.length + 1, 'the new pane');
  const id = (await paneIds(page)).find((p) => !before.includes(p));
  const sel = `.pane[data-pane="${id}"] .structured-drawer`;
  await until(() => page.evaluate((s) => !!document.querySelector(s), sel), 'its drawer');
  return sel;
}

async function prompt(page, sel, words) {
  await page.fill(`${sel} .structured-input`, words);
  await page.press(`${sel} .structured-input`, 'Enter');
}

test('a structured pane talks, thinks, plans and uses tools in its drawer', { skip }, async () => {
  const { context, page } = await openPage();
  await until(() => page.evaluate((s) => !!document.querySelector(s), drawer), 'the drawer in place of a terminal');
  assert.equal(await page.evaluate((s) => document.querySelector(s).closest('.pane').querySelector('.term-host').hidden, drawer), true);
  await until(async () => (await text(page, `${drawer} .structured-state`))[0]?.includes('idle'), 'the session open');
  await prompt(page, drawer, 'hello');
  await until(async () => (await text(page, `${drawer} .structured-reply`)).some((t) => t === 'you said: hello'), 'the streamed reply');
  assert.deepEqual(await text(page, `${drawer} .structured-prompt .structured-text`), ['hello']);
  await until(async () => (await text(page, `${drawer} .structured-thinking`)).some((t) => t.includes('3 characters')), 'the thinking');
  const tool = await text(page, `${drawer} .structured-tool`);
  assert.ok(tool.some((t) => t.includes('List files') && t.includes('ok')), tool.join('|'));
  await until(async () => (await text(page, `${drawer} .structured-plan li`)).join('|') === 'read|write', 'the plan');
  await context.close();
});

test('a permission card is drawn, answered from the window, and the tool runs', { skip }, async () => {
  const { context, page } = await openPage();
  const sel = await splitWith(page, 'permission');
  await prompt(page, sel, 'go');
  await until(() => page.evaluate((s) => !document.querySelector(`${s} .structured-card`).hidden, sel), 'the card');
  assert.match((await text(page, `${sel} .structured-card-title`))[0], /execute: touch p1/);
  assert.deepEqual(await text(page, `${sel} .structured-card-command`), ['touch p1']);
  // The pane's status follows the card: the window's title counts it waiting.
  await until(() => page.evaluate(() => document.title.startsWith('▲ 1 waiting')), 'the waiting title');
  await page.click(`${sel} .structured-option[data-option="allow"]`);
  await until(async () => (await text(page, `${sel} .structured-reply`)).includes('selected allow'), 'the agent told of the answer');
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .structured-card`).hidden, sel), true);
  await until(() => page.evaluate(() => !document.title.includes('waiting')), 'the waiting title gone');
  await context.close();
});

test('Stop cancels the turn mid-way and withdraws its cards', { skip }, async () => {
  const { context, page } = await openPage();
  const sel = await splitWith(page, 'cancel');
  await prompt(page, sel, 'go');
  await until(() => page.evaluate((s) => !document.querySelector(`${s} .structured-card`).hidden, sel), 'the card');
  await page.click(`${sel} .structured-stop`);
  await until(async () => (await text(page, `${sel} .structured-notice`)).includes('Turn cancelled.'), 'the cancelled turn');
  assert.ok((await text(page, `${sel} .structured-reply`)).some((t) => t.includes('cancelled')));
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .structured-card`).hidden, sel), true);
  await context.close();
});

test('a crashed adapter shows the pane exited with its last error line', { skip }, async () => {
  const { context, page } = await openPage();
  const sel = await splitWith(page, 'crash');
  await until(async () => (await text(page, `${sel} .structured-state`))[0]?.includes('idle'), 'the session open');
  await prompt(page, sel, 'boom');
  await until(async () => (await text(page, `${sel} .structured-err`))[0] === 'the agent exited: fatal: the model exploded', 'the exit text');
  assert.match((await text(page, `${sel} .structured-state`))[0], /exited/);
  await context.close();
});

test('a restarted structured pane keeps its conversation and talks in a new session', { skip }, async () => {
  const { context, page } = await openPage();
  const sel = await splitWith(page, 'updates');
  const id = await page.evaluate((s) => document.querySelector(s).closest('.pane').dataset.pane, sel);
  await until(async () => (await text(page, `${sel} .structured-state`))[0]?.includes('idle'), 'the session open');
  await prompt(page, sel, 'one');
  await until(async () => (await text(page, `${sel} .structured-reply`)).includes('you said: one'), 'the first reply');
  await command(page, { cmd: 'restartPane', id });
  await until(async () => (await text(page, `${sel} .structured-notice`)).includes('The agent was restarted. This is a new session.'), 'the restart notice');
  assert.ok((await text(page, `${sel} .structured-reply`)).includes('you said: one'), 'the first session is still shown');
  await until(async () => (await text(page, `${sel} .structured-state`))[0]?.includes('idle'), 'the new session open');
  await prompt(page, sel, 'two');
  await until(async () => (await text(page, `${sel} .structured-reply`)).includes('you said: two'), 'the reply in the new session');
  await context.close();
});

test('a pane of an adapter that keeps its sessions talks', { skip }, async () => {
  const { context, page } = await openPage();
  const sel = await splitWith(page, 'load');
  await until(async () => (await text(page, `${sel} .structured-state`))[0]?.includes('idle'), 'the session open');
  await prompt(page, sel, 'remember me');
  await until(async () => (await text(page, `${sel} .structured-reply`)).includes('you said: remember me'), 'the reply');
  await context.close();
});

test('after quillmoor -quit and a new start the structured panes come back', { skip }, async () => {
  const { context, page } = await openPage();
  const count = (await paneIds(page)).length;
  const lastId = (await paneIds(page)).at(-1);
  await context.close();
  // Every pane comes back with an adapter that offers session/load: the one
  // whose session it kept reopens it, the others' are refused.
  writeFileSync(scenarioFile, 'load');
  const quit = spawnSync(exe, ['-quit'], { cwd: project, env, encoding: 'utf8' });
  assert.equal(quit.status, 0, quit.stderr);
  await until(() => instance.exitCode !== null || instance.signalCode !== null, 'the instance gone');
  ({ instance, address } = await startInstance(exe, ['-no-window'], { cwd: project, env }));
  const again = await openPage();
  await until(async () => (await paneIds(again.page)).length === count, 'the panes restored');
  await until(() => again.page.evaluate((s) => !!document.querySelector(s), drawer), 'a drawer again');
  await until(async () => (await text(again.page, `${drawer} .structured-state`))[0]?.includes('idle'), 'the session open');
  assert.equal((await paneIds(again.page)).at(-1), lastId);
  // The reopened session's replay is its conversation, shown once.
  assert.deepEqual(await text(again.page, `${drawer} .structured-prompt .structured-text`), ['remember me']);
  assert.deepEqual(await text(again.page, `${drawer} .structured-reply`), ['you said: remember me']);
  assert.ok(!(await text(again.page, `${drawer} .structured-notice`)).some((t) => t.includes('could not be reopened')));
  // A pane whose session the adapter refused opened a new one and says why.
  const first = `.tab-page:not(.tab-page-off) .pane:first-of-type .structured-drawer`;
  await until(async () => (await text(again.page, `${first} .structured-notice`)).some((t) =>
    t.startsWith('The earlier session could not be reopened (') && t.endsWith('), so this is a new session.')), 'the refusal notice');
  await until(async () => (await text(again.page, `${first} .structured-state`))[0]?.includes('idle'), 'its new session open');
  await prompt(again.page, drawer, 'back');
  await until(async () => (await text(again.page, `${drawer} .structured-reply`)).includes('you said: back'), 'the restored pane talks');
  await again.context.close();
});
