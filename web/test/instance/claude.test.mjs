// The real Claude Code CLI in panes of a running instance, offline against
// the Messages API stand-in, which keeps every request it is sent: prompts of
// every length are submitted, a prompt sent the moment a new pane appears is
// too, the folder trust question and the first start's question about auto
// mode show the pane waiting, and in the window an answer typed right after
// the agents overview's Enter reaches the question it answers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip as noInstance, startWithBrowser } from '../support/instance.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cliBin = join(here, '..', '..', '..', 'tests', 'claude-code', 'node_modules', '.bin');
const standinScript = '/work/shared/tools/messages-standin.py';
const skip = noInstance || (!existsSync(join(cliBin, 'claude')) && 'no Claude Code CLI (scripts/deps installs it)') ||
  (!existsSync(standinScript) && 'no Messages API stand-in');
// The CLI starts, draws and answers in seconds, many times that on a loaded machine.
const LONG = 120000;

let run = {};
let standin;
let bodies = '';

// The stand-in, keeping each request's body as one line of bodies, since its
// own log names only the route and the model.
function startStandin(dir) {
  bodies = join(dir, 'standin.bodies');
  const keep = [
    'import json, runpy, sys',
    'real = json.loads',
    'def loads(raw, *a, **k):',
    '    if isinstance(raw, (bytes, bytearray)):',
    `        with open(${JSON.stringify(bodies)}, 'ab') as f:`,
    "            f.write(bytes(raw) + b'\\n')",
    '    return real(raw, *a, **k)',
    'json.loads = loads',
    'sys.argv = sys.argv[1:]',
    "runpy.run_path(sys.argv[0], run_name='__main__')",
  ].join('\n');
  standin = spawn('python3', ['-c', keep, standinScript, '0', join(dir, 'standin.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    standin.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    standin.on('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
}

// Every text the user's turns of the requests so far carried, trimmed.
function promptsSent() {
  if (!existsSync(bodies)) return [];
  const out = [];
  for (const line of readFileSync(bodies, 'utf8').split('\n')) {
    let body;
    try {
      body = JSON.parse(line);
    } catch {
      continue;
    }
    for (const m of body.messages || []) {
      if (m.role !== 'user') continue;
      const parts = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content || [];
      for (const p of parts) if (p.type === 'text') out.push(String(p.text).trim());
    }
  }
  return out;
}

const lastState = () => [...run.received].reverse().find((m) => m.type === 'state');
const paneOf = (id) => lastState()?.panes?.[id];

before(async () => {
  if (skip) return;
  const { home, env, project } = privateHome('claude', { prefs: { helpSeen: true } });
  run.home = home;
  run.project = project;
  run.untrusted = join(home, 'untrusted');
  run.asking = join(home, 'asking');
  mkdirSync(run.untrusted);
  mkdirSync(run.asking);
  const port = await startStandin(home);
  Object.assign(env, {
    PATH: cliBin + ':' + process.env.PATH,
    ANTHROPIC_BASE_URL: 'http://127.0.0.1:' + port,
    ANTHROPIC_API_KEY: 'sk-ant-test',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
  });
  delete env.CLAUDECODE;
  // Claude Code started under CI=true (as CI runs this file) takes itself for
  // a CI job and draws its start questions otherwise; a user's terminal has
  // no such variable.
  delete env.CI;
  delete env.CLAUDE_CONFIG_DIR;
  writeFileSync(join(env.HOME, '.claude.json'), JSON.stringify({
    hasCompletedOnboarding: true,
    theme: 'dark',
    customApiKeyResponses: { approved: ['sk-ant-test'], rejected: [] },
    projects: Object.fromEntries([project, run.asking].map((p) => [p, { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true }])),
  }), { mode: 0o600 });
  // Claude Code asks before it runs a command that changes files.
  mkdirSync(join(env.HOME, '.claude'));
  writeFileSync(join(env.HOME, '.claude', 'settings.json'), JSON.stringify({ permissions: { defaultMode: 'default' } }));
  Object.assign(run, await startWithBrowser(exe, ['-no-window', '-solo'], { cwd: project, env }));
  Object.assign(run, await openControlPage(run.browser, run.address));
  // Asked to run in manual mode, Claude Code first asks, once, whether auto
  // mode should become the default instead; Escape declines.
  const rows = () => run.page.evaluate(() => [...document.querySelectorAll('.tab-page:not(.tab-page-off) .xterm-rows > div')].map((r) => r.textContent).join('\n'));
  await until(async () => (await rows()).includes('Make auto mode your default permission mode?'), 'the auto mode question', LONG);
  // No event reports that question: the screen shows the pane waiting on it.
  const first = lastState().tabs[0].focus;
  await until(() => paneOf(first)?.status === 'waiting', 'the auto mode question waiting', LONG);
  await until(() => run.page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal', LONG);
  await run.page.keyboard.press('Escape');
  await until(async () => !(await rows()).includes('Make auto mode your default permission mode?'), 'the auto mode question answered', LONG);
  await until(() => paneOf(first)?.status === 'idle', 'the pane idle once the question is answered', LONG);
});

after(async () => {
  // A quit ends every pane's process tree, which killing the instance would
  // leave running (each pane is a process session of its own).
  if (run.page && run.instance?.exitCode === null) {
    await command({ cmd: 'quit' }).catch(() => {});
    await until(() => run.instance.exitCode !== null || run.instance.signalCode !== null, 'the instance to quit', LONG).catch(() => {});
  }
  await endAll(run);
  standin?.kill();
});

// Sends one command on the page's own control socket.
function command(msg) {
  return run.page.evaluate((m) => {
    if (!window.testSide) {
      window.testSide = new Promise((resolve) => {
        const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws/control' + '?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
        ws.onopen = () => resolve(ws);
      });
    }
    return window.testSide.then((ws) => ws.send(JSON.stringify(m)));
  }, msg);
}

async function submitted(text, what) {
  await until(() => promptsSent().includes(text), what, LONG);
}

test('prompts of every length sent to a Claude Code pane are submitted', { skip }, async () => {
  const first = lastState().tabs[0].focus;
  // Each of exactly n characters.
  const sized = (n, words) => (words + ' ' + 'x'.repeat(n)).slice(0, n);
  const prompts = [
    sized(5, 'hi'),
    sized(20, 'a short prompt'),
    sized(63, 'one character short of a long line'),
    sized(64, 'a long line'),
    sized(500, 'a long prompt'),
    'a prompt of three lines\nthe second line\nand the third',
  ];
  for (const text of prompts) {
    // One turn at a time: a prompt typed into a working Claude Code waits
    // in its queue and may go out joined to the one before it.
    await until(() => paneOf(first)?.status === 'idle', 'the pane idle before ' + JSON.stringify(text.slice(0, 20)), LONG);
    await command({ cmd: 'paneSend', id: first, text });
    await submitted(text, 'the request of ' + JSON.stringify(text.slice(0, 20)));
  }
});

test('a prompt sent the moment a new Claude Code pane appears is submitted', { skip }, async () => {
  const first = lastState().tabs[0].focus;
  const before = new Set(Object.keys(lastState().panes));
  await command({ cmd: 'splitPane', id: first, dir: 'h' });
  await until(() => Object.keys(lastState().panes).some((id) => !before.has(id)), 'the new pane', LONG);
  const fresh = Object.keys(lastState().panes).find((id) => !before.has(id));
  // Until its program reads the terminal the pane is not idle.
  assert.notEqual(paneOf(fresh).status, 'idle');
  const text = 'the first words to a new pane';
  await command({ cmd: 'paneSend', id: fresh, text });
  await submitted(text, 'the request of the first prompt');
});

test('the folder trust question shows the pane waiting', { skip }, async () => {
  const home = lastState().root;
  await command({ cmd: 'openProject', path: run.untrusted });
  await until(() => lastState().root === run.untrusted && lastState().tabs.length > 0, 'the untrusted project', LONG);
  const asking = lastState().tabs[0].focus;
  await until(() => paneOf(asking)?.status === 'waiting', 'the trust question waiting', LONG);
  await command({ cmd: 'selectProject', root: home });
  await until(() => lastState().root === home, 'the first project again', LONG);
});

// The asking pane is in another project, so its terminal opens only once
// the overview's Enter has put it on show: the 1 typed at once must wait for
// the terminal instead of being dropped.
test('1 typed right after the agents overview\'s Enter answers a permission question', { skip }, async () => {
  const { page } = run;
  const home = lastState().root;
  await command({ cmd: 'openProject', path: run.asking });
  await until(() => lastState().root === run.asking && lastState().tabs.length > 0, 'the second project', LONG);
  const asking = lastState().tabs[0].focus;
  await until(() => paneOf(asking)?.status === 'idle', 'the second project\'s pane idle', LONG);
  await command({ cmd: 'paneSend', id: asking, text: 'make a file' });
  await until(() => paneOf(asking)?.status === 'waiting', 'the permission question', LONG);
  // This pane's Claude Code may ask its own first-start auto-mode question
  // (whether it does depends on when the first pane's answer reached its
  // settings), which takes the prompt: declined, the prompt is sent again.
  const shown = () => page.evaluate(() => [...document.querySelectorAll('.tab-page:not(.tab-page-off) .xterm-rows > div')].map((r) => r.textContent).join('\n'));
  await until(async () => /made-by-agent|Make auto mode your default permission mode\?/.test(await shown()), 'a question on the asking pane', LONG);
  if ((await shown()).includes('Make auto mode your default permission mode?')) {
    await page.locator(`.pane[data-pane="${asking}"] .xterm-screen`).click();
    await until(() => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), 'the keyboard in the asking terminal', LONG);
    await page.keyboard.press('Escape');
    await until(async () => !(await shown()).includes('Make auto mode your default permission mode?'), 'the auto mode question declined', LONG);
    await until(() => paneOf(asking)?.status === 'idle', 'the asking pane idle again', LONG);
    await command({ cmd: 'paneSend', id: asking, text: 'make a file' });
    await until(() => paneOf(asking)?.status === 'waiting', 'the permission question', LONG);
  }

  await command({ cmd: 'selectProject', root: home });
  await until(() => lastState().root === home, 'the first project again', LONG);
  await until(() => page.evaluate((id) => !document.querySelector(`.pane[data-pane="${id}"]`), asking), 'the asking pane off the page', LONG);

  await page.locator('#btn-agents').click();
  const row = page.locator('#agent-row-' + asking);
  await row.waitFor({ timeout: LONG });
  await row.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.type('1');
  await until(() => existsSync(join(run.asking, 'made-by-agent.txt')), 'the file the answered tool made', LONG);
  await until(() => promptsSent().length > 0 && paneOf(asking)?.status === 'idle', 'the pane idle after its turn', LONG);
});
