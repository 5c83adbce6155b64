// The Make-baton dialog against a real instance: `quillmoor -no-window` in a
// private home whose agents are two stand-in programs of different makers.
// A baton made from the first pane is handed to a new pane of the same
// agent; handing it to the other agent waits for the "Send it there" tick,
// and nothing is sent or saved until it is given.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until, untilNotice } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';
let page;
let stateDir = '';
let out = '';
let received = [];
let sent = [];

// A stand-in agent: notes the arguments it was started with, then stays up.
const agentScript = (name) =>
  `#!/bin/sh\nprintf '%s\\n' "$@" > "$BATON_OUT/${name}-$QUILLMOOR_PANE.args"\nexec sleep 600\n`;

before(async () => {
  if (skip) return;
  let env;
  let project;
  ({ home, env, stateDir, project } = privateHome('baton', { prefs: { helpSeen: true } }));
  const bin = join(home, 'bin');
  out = join(home, 'out');
  mkdirSync(bin);
  mkdirSync(out);
  for (const name of ['alpha', 'beta']) {
    writeFileSync(join(bin, name + 'cli'), agentScript(name));
    chmodSync(join(bin, name + 'cli'), 0o755);
  }
  writeFileSync(join(stateDir, 'agents.json'), JSON.stringify({
    defaults: { agent: 'alpha' },
    agents: [
      { id: 'alpha', name: 'Alpha', exe: 'alphacli', defaultModel: 'a1', models: [{ id: 'a1', name: 'A one', tier: 'mid' }], args: [{ value: '{{prompt}}', if: 'prompt' }] },
      { id: 'beta', name: 'Beta', exe: 'betacli', args: [{ value: '{{prompt}}', if: 'prompt' }] },
    ],
  }));
  // A .env line naming the project is where the work is, not a secret; the
  // other value is one.
  writeFileSync(join(project, '.env'), `APP_ROOT=${project}\nAPP_SECRET=zq81-vv03-plk2-xx9a\n`);
  env = { ...env, PATH: bin + ':' + process.env.PATH, BATON_OUT: out, PWD: project };
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window'], { cwd: project, env }));
  ({ page, sent, received } = await openControlPage(browser, address, { viewport: { width: 1280, height: 860 } }));
});

after(() => endAll({ browser, instance, home }));

const lastState = () => {
  for (let i = received.length - 1; i >= 0; i--) if (received[i].type === 'state') return received[i];
  return null;
};
const paneIds = () => Object.keys(lastState()?.panes || {});
const savedBatons = () => (existsSync(join(stateDir, 'batons')) ? readdirSync(join(stateDir, 'batons')).filter((f) => f.endsWith('.md')) : []);

async function openDialog() {
  const drafts = received.filter((m) => m.type === 'batonDraft').length;
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.type('make baton');
  await page.keyboard.press('Enter');
  await until(async () => (await page.textContent('#overlay-title')) === 'Make baton', 'the dialog');
  await until(() => received.filter((m) => m.type === 'batonDraft').length > drafts, 'the draft');
  await until(() => page.locator('#baton-text').count(), 'the draft drawn');
}

test('a baton goes to a new pane, and to another company only with the tick', { skip }, async () => {
  await until(() => paneIds().length === 1, 'the first agent pane');
  const first = paneIds()[0];
  await openDialog();
  const draft = received.filter((m) => m.type === 'batonDraft').at(-1);
  assert.equal(draft.paneId, first);
  assert.equal(draft.agent, 'alpha');
  const text = await page.inputValue('#baton-text');
  const project = join(home, 'project');
  // The folder is kept; the .env secret would be marked wherever it showed.
  assert.ok(text.includes(project), text);
  assert.ok(!text.includes('known-secret'), text);
  assert.match(await page.textContent('#overlay-scope'), /^from .* · Alpha$/);
  assert.equal(await page.textContent('#baton-count'), '0 secrets removed');
  // Marks typed into the text count at once.
  await page.fill('#baton-text', text + '\n[REDACTED: known-secret] [REDACTED: jwt]\n');
  assert.equal(await page.textContent('#baton-count'), '2 secrets removed');
  await page.fill('#baton-text', text);
  await page.fill('#baton-task', 'carry on with the parser');
  assert.equal(await page.isHidden('#baton-warn'), true);
  if (process.env.QM_SHOTS) await page.screenshot({ path: join(process.env.QM_SHOTS, 'baton-same.png') });

  // The same agent: no question; a new pane starts from the framed baton.
  await page.click('#baton-start');
  const starts = () => sent.filter((c) => c.cmd === 'startFromBaton');
  await until(() => starts().length === 1, 'startFromBaton sent');
  const start = starts()[0];
  assert.equal(start.agent, 'alpha');
  assert.equal(start.task, 'carry on with the parser');
  await until(() => received.some((m) => m.type === 'batonSaved' && m.req === start.req), 'batonSaved');
  const saved = received.find((m) => m.type === 'batonSaved' && m.req === start.req);
  await until(async () => (await page.evaluate(() => document.getElementById('overlay').hidden)), 'the dialog closed');
  await until(() => paneIds().includes(saved.started), 'the new pane in the state');
  const args = join(out, `alpha-${saved.started}.args`);
  await until(() => existsSync(args) && readFileSync(args, 'utf8').includes(saved.id), 'the new agent started from the baton');
  assert.ok(readFileSync(args, 'utf8').includes('carry on with the parser'));
  await untilNotice(page, 'Started a new pane from baton ' + saved.id + '.', 'the notice');

  // Another company: the warning, and New pane waits for the tick.
  await openDialog();
  const before = savedBatons().length;
  const panesBefore = paneIds().length;
  await page.selectOption('#baton-agent', { value: 'beta\n' });
  await until(() => page.isVisible('#baton-warn'), 'the company warning');
  assert.match(await page.textContent('#baton-warn'), /This sends the baton to betacli, not alphacli\./);
  assert.equal(await page.isDisabled('#baton-start'), true);
  assert.equal(await page.getAttribute('#baton-start', 'data-tip'), 'Tick Send it there first');
  if (process.env.QM_SHOTS) await page.screenshot({ path: join(process.env.QM_SHOTS, 'baton-other.png') });
  await page.click('#baton-start', { force: true });

  // With it, the beta agent starts from the baton. The press without the
  // tick went first on the same socket, so had it sent anything, that would
  // be among the starts now: there is one more, beta's, confirmed.
  await page.check('#baton-tick');
  assert.equal(await page.isDisabled('#baton-start'), false);
  await page.click('#baton-start');
  await until(() => starts().length > 1, 'the start for beta sent');
  assert.deepEqual(starts().slice(1).map((c) => [c.agent, c.confirmed]), [['beta', true]], 'nothing was sent without the tick');
  const other = starts()[1];
  await until(() => received.some((m) => m.type === 'batonSaved' && m.req === other.req), 'batonSaved for beta');
  const helper = received.find((m) => m.type === 'batonSaved' && m.req === other.req).started;
  await until(() => paneIds().includes(helper), 'the beta pane in the state');
  assert.equal(savedBatons().length, before + 1);
  assert.equal(paneIds().length, panesBefore + 1);
  await until(() => existsSync(join(out, `beta-${helper}.args`)), 'the beta agent started');
});

test('a refused save leaves the dialog open with the keyboard back on Save', { skip }, async () => {
  await openDialog();
  // A file where the batons folder should be: the save cannot make it.
  const dir = join(stateDir, 'batons');
  const away = dir + '.away';
  if (existsSync(dir)) renameSync(dir, away);
  writeFileSync(dir, '');
  try {
    const refusals = received.filter((m) => m.type === 'batonError').length;
    await page.focus('#baton-save');
    await page.keyboard.press('Enter');
    await until(() => received.filter((m) => m.type === 'batonError').length > refusals, 'the refusal');
    await until(() => page.evaluate(() => document.activeElement.id === 'baton-save'), 'the keyboard back on Save');
    assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false);
  } finally {
    rmSync(dir);
    if (existsSync(away)) renameSync(away, dir);
  }
  await page.keyboard.press('Escape');
});
