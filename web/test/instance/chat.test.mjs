// The chat agent in a real pane: `quillmoor -no-window -shell` in a private
// home, and in its shell `quillmoor chat` against the model API stand-ins
// (one program serving all three APIs), each answer read back from the
// terminal as the user sees it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip as noInstance, startWithBrowser } from '../support/instance.mjs';

const standinExe = join(process.env.QM_BUILD_DIR || '', 'pkg', 'chat', 'qm_model_standin');
const skip = noInstance || (!existsSync(standinExe) && 'no model API stand-in');

let browser;
let home;
let instance;
let address = '';
let standin;
let apis = '';

before(async () => {
  if (skip) return;
  standin = spawn(standinExe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    standin.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    standin.on('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  apis = `http://127.0.0.1:${port}`;
  let project, env;
  ({ home, env, project } = privateHome('chat', { prefs: { helpSeen: true } }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(async () => {
  standin?.stdin.end();
  await endAll({ browser, instance, home });
});

test('a chat against each API stand-in streams its answer into the pane', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1100, height: 650 } });
  const page = await context.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  const rows = () => page.evaluate(() => {
    const tab = document.querySelector('.tab-page:not(.tab-page-off)');
    return tab ? [...tab.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')) : [];
  });
  await until(async () => (await rows()).some((l) => /^[$#]/.test(l)), 'the shell prompt');
  await until(() => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal');
  for (const [wire, base] of [['anthropic', apis], ['openai', `${apis}/v1`], ['gemini', apis]]) {
    await page.keyboard.type(`clear; ${exe} chat -wire ${wire} -base-url ${base} -model m\n`);
    await until(async () => (await rows()).some((l) => l.includes(`quillmoor chat · ${wire} · m`)), `the ${wire} chat`);
    await page.keyboard.type('hi\n');
    await until(async () => (await rows()).includes('hello from fake'), `the ${wire} answer`);
    await page.keyboard.type('/exit\n');
    await until(async () => /^[$#]/.test((await rows()).filter((l) => l).at(-1) || ''), 'the shell again');
  }
  // The three conversations each left their answer on the screen's history.
  const seen = await page.evaluate(() => document.querySelector('.tab-page:not(.tab-page-off) .xterm-rows').textContent);
  assert.match(seen, /hello from fake/);
  await context.close();
});
