// An API agent in a real pane: `quillmoor -no-window -agent standin` in a
// private home whose agents.json names an API agent at the model API
// stand-in (one program serving all three APIs, scripted through its
// standard input). The pane runs `quillmoor chat`, which reports to the
// instance; the test reads the terminal as the user sees it, the states the
// window receives, and the transcript the chat keeps.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip as noInstance, startWithBrowser, startInstance } from '../support/instance.mjs';
import { command } from '../support/user_page.mjs';

const standinExe = join(process.env.QM_BUILD_DIR || '', 'pkg', 'chat', 'qm_model_standin');
const skip = noInstance || (!existsSync(standinExe) && 'no model API stand-in');
const LONG = 90000;

let browser;
let home;
let env;
let project;
let stateDir;
let instance;
let address = '';
let standin;
let apis = '';
let chatId = '';
// What the stand-in has printed: its port, then a line for each stalled answer begun.
let standinOut = '';

before(async () => {
  if (skip) return;
  standin = spawn(standinExe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    standin.stdout.on('data', (d) => {
      out += d;
      standinOut += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    standin.on('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  apis = `http://127.0.0.1:${port}`;
  ({ home, env, project, stateDir } = privateHome('chatagent', { prefs: { helpSeen: true } }));
  env = { ...env, COLUMNS: '' };
  for (const n of ['ANTHROPIC_API_KEY', 'QUILLMOOR_API_KEY', 'REMOTE_KEY']) delete env[n];
  writeFileSync(join(stateDir, 'agents.json'), JSON.stringify({
    agents: [
      { id: 'standin', name: 'Stand-in', runner: 'api', api: { wire: 'anthropic', baseURL: apis }, models: [{ id: 'm' }], defaultModel: 'm' },
      { id: 'remote', name: 'Remote', runner: 'api', api: { wire: 'anthropic', baseURL: 'https://models.example.invalid', keyEnv: ['REMOTE_KEY'] } },
    ],
  }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-agent', 'standin'], { cwd: project, env }));
});

after(async () => {
  standin?.stdin.end();
  await endAll({ browser, instance, home });
});

const script = (line) => standin.stdin.write(line + '\n');

// The rows of the terminal on show.
const rows = (page) => page.evaluate(() => {
  const tab = document.querySelector('.tab-page:not(.tab-page-off)');
  return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')) : [];
});
// The screen as one text, wrapped lines joined again, for the longer lines.
const screen = async (page) => (await rows(page)).join(' ').replace(/\s+/g, ' ');
const shows = async (page, text) => (await screen(page)).includes(text);
// The chat waits at its prompt: the last line on the screen is "you >".
const atPrompt = async (page) => /^you >/.test((await rows(page)).filter((l) => l).at(-1) || '');
const lastState = (received) => {
  for (let i = received.length - 1; i >= 0; i--) if (received[i].type === 'state') return received[i];
  return null;
};
const chatPane = (received) => {
  const s = lastState(received);
  return s ? Object.entries(s.panes || {}).find(([, p]) => p.agent === 'standin') : undefined;
};

// The chat's transcript, one entry a line.
const transcriptOf = (id) => {
  const file = join(stateDir, 'chats', id + '.jsonl');
  return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').filter((l) => l).map((l) => JSON.parse(l)) : [];
};
const answers = (id) => transcriptOf(id).filter((e) => e.type === 'assistant').length;

async function focusTerminal(page) {
  await page.click('.tab-page:not(.tab-page-off) .xterm');
  await until(() => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal');
}

test('an API agent chats in its pane: turns, a command asked about and run, retries, Ctrl+C, commands, status, spend and the transcript', { skip }, async () => {
  const { context, page, received } = await openControlPage(browser, address);
  try {
    await until(() => shows(page, 'quillmoor chat · standin · m · /help for commands'), 'the chat banner', LONG);
    await until(() => shows(page, 'you >'), 'the prompt', LONG);
    await focusTerminal(page);
    const [id] = chatPane(received);
    chatId = id;

    await page.keyboard.type('hi\n');
    await until(() => shows(page, 'hello from fake'), 'the answer', LONG);

    // A command the model wants run is asked about, the pane waits on the
    // user meanwhile, and it runs once approved.
    await page.keyboard.type('run a command\n');
    await until(() => shows(page, 'Run `echo from the tool` in ' + project + '?'), 'the question', LONG);
    await until(() => shows(page, '[a] always for `echo from`'), 'the always choice', LONG);
    // The question's notification names the tool the pane waits on; the
    // turn's stop after the tool ran leaves the pane idle.
    const asked = received.length;
    await until(() => lastState(received)?.panes?.[id]?.status === 'waiting', 'the pane waiting', LONG);
    assert.equal(lastState(received).panes[id].detail, 'run_command');
    await page.keyboard.type('y\n');
    await until(() => shows(page, 'done: tool ran'), 'the answer after the tool', LONG);
    await until(() => lastState(received)?.panes?.[id]?.status === 'idle', 'the pane idle after the tool', LONG);
    const statuses = received.slice(asked).filter((m) => m.type === 'state' && m.panes?.[id]).map((m) => m.panes[id].status);
    assert.ok(statuses.indexOf('waiting') < statuses.lastIndexOf('idle'), statuses.join(' '));

    // A busy API is asked again after 2 s and 6 s, saying so each time.
    script('busy 2');
    await page.keyboard.type('and again\n');
    await until(() => shows(page, '(the API is failing on its side (503 Service Unavailable); trying again in 2s)'), 'the first retry', LONG);
    await until(() => shows(page, '(the API is failing on its side (503 Service Unavailable); trying again in 6s)'), 'the second retry', LONG);
    await until(() => transcriptOf(id).at(-1)?.text === 'hello from fake' && transcriptOf(id).at(-2)?.text === 'and again', 'the answer after the retries', LONG);

    // A turn shows working on the pane; Ctrl+C stops it and the pane goes idle.
    script('stall');
    const seen = received.length;
    await page.keyboard.type('take your time\n');
    await until(() => received.slice(seen).some((m) => m.type === 'state' && m.panes?.[id]?.status === 'working'), 'the pane working', LONG);
    // Stopped only once its request has come: a stall still waiting for one
    // would take the next request, the one /retry sends after the restart.
    await until(() => standinOut.includes('stalled 1\n'), 'the stalled answer begun', LONG);
    await page.keyboard.press('Control+C');
    await until(() => shows(page, '(interrupted; /retry carries on)'), 'the interruption', LONG);
    script('release');
    await until(() => lastState(received)?.panes?.[id]?.status === 'idle', 'the pane idle', LONG);

    await page.keyboard.type('/help\n');
    await until(() => shows(page, '/retry carry on a turn that failed, was interrupted or hit its limit'), 'the help', LONG);
    await page.keyboard.type('/hlep\n');
    await until(() => shows(page, 'no such command: /hlep — did you mean /help?'), 'the hint', LONG);

    // The pane's spend: tokens, as the agent talks to an address of its own.
    await until(() => page.evaluate(() => {
      const n = document.querySelector('.tab-page:not(.tab-page-off) .pane-spend');
      return !!n && !n.hidden && / tok$/.test(n.textContent);
    }), 'the spend mark', LONG);
    const tip = await page.$eval('.tab-page:not(.tab-page-off) .pane-spend', (n) => n.dataset.tip);
    assert.match(tip, /^Tokens in this conversation: \d+ in( \(\d+ cached\))?, \d+ out\. This agent talks to an address of your own/);

    // The transcript: the pane's id names it, only its owner reads it, and
    // it holds the prompts and answers in order (commands are not in it).
    const file = join(stateDir, 'chats', id + '.jsonl');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const entries = transcriptOf(id);
    assert.deepEqual(entries.map((e) => [e.type, e.text]), [
      ['user', 'hi'], ['assistant', 'hello from fake'],
      ['user', 'run a command'], ['assistant', 'running it'], ['tool', 'from the tool\n[exit status 0]\n'], ['assistant', 'done: tool ran'],
      ['user', 'and again'], ['assistant', 'hello from fake'],
      ['user', 'take your time'],
    ]);
    assert.ok(entries.every((e) => e.agent === 'standin' && e.cwd === project));
    assert.equal(entries[1].model, 'm');
  } finally {
    await context.close();
  }
});

test('an API agent without a key says which one to set and waits for it', { skip }, async () => {
  const { context, page, received } = await openControlPage(browser, address, { viewport: { width: 1500, height: 760 } });
  try {
    await command(page, { cmd: 'newTab', kind: 'agent', agent: 'remote' });
    await until(() => shows(page, 'no API key for remote: set REMOTE_KEY or QUILLMOOR_API_KEY, or run `quillmoor keys set remote`'), 'the missing key', LONG);
    await until(() => shows(page, 'this waits for it (Ctrl+C leaves)'), 'the wait', LONG);
    // The pane waits on the user until a key is there.
    const remote = () => Object.values(lastState(received)?.panes || {}).find((p) => p.agent === 'remote');
    await until(() => remote()?.status === 'waiting', 'the pane waiting', LONG);
    const keys = spawnSync(exe, ['keys', 'set', 'remote'], { env, input: 'sk-remote-test-key\n', encoding: 'utf8' });
    assert.equal(keys.status, 0, keys.stderr);
    await until(() => shows(page, '(found a key stored with `quillmoor keys set remote`; carrying on)'), 'the key found', LONG);
    await until(() => remote()?.status !== 'waiting', 'the pane no longer waiting', LONG);
    // The key itself never reaches the screen.
    assert.ok(!(await rows(page)).some((l) => l.includes('sk-remote-test-key')));
  } finally {
    await context.close();
  }
});

test('a chat conversation is resumed from the Resume sheet after a quit and a new start', { skip }, async () => {
  const quit = spawnSync(exe, ['-quit'], { env, cwd: project, encoding: 'utf8' });
  assert.equal(quit.status, 0, quit.stderr + quit.stdout);
  await until(() => instance.exitCode !== null || instance.signalCode !== null, 'the instance gone', LONG);
  ({ instance, address } = await startInstance(exe, ['-no-window', '-new', '-agent', 'standin'], { cwd: project, env }));
  const { context, page, received } = await openControlPage(browser, address);
  try {
    await until(() => shows(page, 'you >'), 'a new chat', LONG);
    await page.click('#btn-history');
    await until(async () => (await page.textContent('#overlay-title')) === 'Resume', 'the Resume sheet');
    const row = page.locator('.hs-row', { hasText: chatId.slice(0, 8) });
    await until(async () => (await row.count()) === 1, 'the chat conversation listed', LONG);
    const tabs = lastState(received).tabs.length;
    await row.click();
    await until(() => (lastState(received)?.tabs.length || 0) > tabs, 'the resumed tab', LONG);
    // The conversation is drawn again, and the unanswered prompt is offered to /retry.
    await until(() => shows(page, '(the last prompt had no answer when the pane closed; /retry asks it again)'), 'the replay', LONG);
    assert.ok(await shows(page, 'hello from fake'));
    await until(() => atPrompt(page), 'the prompt after the replay', LONG);
    await focusTerminal(page);
    const before = answers(chatId);
    await page.keyboard.type('/retry\n');
    let screenRows = [];
    await until(async () => {
      screenRows = await rows(page);
      return answers(chatId) > before && transcriptOf(chatId).at(-1).text === 'hello from fake';
    }, () => 'the retried answer; the screen:\n' + screenRows.join('\n'), LONG);
  } finally {
    await context.close();
  }
});

test('after another quit, the restored layout resumes the chat where it was', { skip }, async () => {
  const quit = spawnSync(exe, ['-quit'], { env, cwd: project, encoding: 'utf8' });
  assert.equal(quit.status, 0, quit.stderr + quit.stdout);
  await until(() => instance.exitCode !== null || instance.signalCode !== null, 'the instance gone', LONG);
  ({ instance, address } = await startInstance(exe, ['-no-window', '-agent', 'standin'], { cwd: project, env }));
  const { context, page, received } = await openControlPage(browser, address);
  try {
    let tab;
    await until(() => (tab = lastState(received)?.tabs?.find((t) => t.focus === chatId)), 'the chat tab restored', LONG);
    await command(page, { cmd: 'selectTab', id: tab.id });
    await until(() => shows(page, 'take your time'), 'the conversation drawn again', LONG);
    await until(() => atPrompt(page), 'the prompt', LONG);
    await focusTerminal(page);
    const before = transcriptOf(chatId).length;
    await page.keyboard.type('one more\n');
    await until(() => transcriptOf(chatId).length === before + 2 && transcriptOf(chatId).at(-1).text === 'hello from fake', 'the answer in the same transcript', LONG);
    assert.equal(transcriptOf(chatId).at(-2).text, 'one more');
  } finally {
    await context.close();
  }
});
