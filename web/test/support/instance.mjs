// Starts the built quillmoor as a user would, headless, and waits for the
// serving lines that carry the address to open.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { keepNotices, launch, STEADY_CURSOR, until } from './browser.mjs';

// The program CTest built (QM_BUILD_DIR), and why a test must skip when there
// is none: a test file's `skip` option, false when the program is there.
export const exe = join(process.env.QM_BUILD_DIR || '', 'quillmoor');
export const skip = !(process.env.QM_BUILD_DIR && existsSync(exe)) && 'no built quillmoor';

// Runs `exe args` in cwd with env, in a process group of its own so a test
// can end everything it started. Resolves once the address is printed (or
// fails with what the instance said); `output()` gives all it said so far.
export async function startInstance(exe, args, { cwd, env }) {
  let output = '';
  let address = '';
  const instance = spawn(exe, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  instance.stdout.on('data', (d) => {
    output += d;
    const m = /^ {2}(http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?t=[0-9a-f]+)$/m.exec(output);
    if (m) address = m[1];
  });
  instance.stderr.on('data', (d) => {
    output += d;
  });
  try {
    await until(() => address || instance.exitCode !== null, 'the serving lines');
    assert.ok(address, 'no serving lines; the instance said:\n' + output);
  } catch (e) {
    await endAll({ instance });
    throw e;
  }
  return { instance, address, output: () => output };
}

// startInstance and a browser launched side by side, as each takes seconds
// on a loaded machine; when either fails, the other is ended too.
export async function startWithBrowser(exe, args, opts) {
  const [started, launched] = await Promise.allSettled([startInstance(exe, args, opts), launch()]);
  if (started.status === 'rejected' || launched.status === 'rejected') {
    await endAll({ browser: launched.value, instance: started.value?.instance });
    throw started.reason || launched.reason;
  }
  return { ...started.value, browser: launched.value };
}

// A private place for one test file's instance: a fresh temporary folder that
// holds the home, the config folder and a project folder, with a plain shell
// and prompt. With prefs, the preferences file starts with them (helpSeen
// keeps the first-run help from opening over the terminals) and with the
// steady cursor unless they say otherwise (see STEADY_CURSOR).
export function privateHome(name, { prefs, projectName = 'project' } = {}) {
  const home = mkdtempSync(join(tmpdir(), `qm-${name}-`));
  const env = { ...process.env, HOME: join(home, 'home'), XDG_CONFIG_HOME: join(home, 'config'), SHELL: '/bin/sh', PS1: '$ ' };
  const stateDir = join(env.XDG_CONFIG_HOME, 'quillmoor');
  const project = join(home, projectName);
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, project]) mkdirSync(d, { recursive: true });
  if (prefs) {
    mkdirSync(stateDir, { mode: 0o700 });
    writeFileSync(join(stateDir, 'prefs.json'), JSON.stringify({ ...STEADY_CURSOR, ...prefs }, null, 2) + '\n', { mode: 0o600 });
  }
  return { home, env, stateDir, project };
}

// Ends what a test file started: the browser, the instance's whole process
// group, and the temporary folder.
export async function endAll({ browser, instance, home }) {
  await browser?.close();
  if (instance && instance.exitCode === null && instance.signalCode === null) {
    try {
      process.kill(-instance.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  if (home) rmSync(home, { recursive: true, force: true });
}

// Opens the instance's page in a context of its own and records its control
// connection both ways, parsed: `sent` holds the commands, `received` the
// messages, and `frames` both in the order they crossed, as { out, msg }.
// `setup(context, page)` runs before the page loads (init scripts,
// dialog answers). Resolves once the first state is drawn, and with
// `keyTable` once the key table from the hello is in too.
export async function openControlPage(browser, address, { viewport, keyTable = false, setup } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1200, height: 760 } });
  await keepNotices(context);
  const page = await context.newPage();
  const sent = [];
  const received = [];
  const frames = [];
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/control')) return;
    ws.on('framesent', (f) => {
      if (typeof f.payload !== 'string') return;
      const msg = JSON.parse(f.payload);
      sent.push(msg);
      frames.push({ out: true, msg });
    });
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string') return;
      const msg = JSON.parse(f.payload);
      received.push(msg);
      frames.push({ out: false, msg });
    });
  });
  if (setup) await setup(context, page);
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  if (keyTable) {
    await until(() => page.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the key table');
  }
  return { context, page, sent, received, frames };
}
