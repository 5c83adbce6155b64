// A structured pane running a real adapter: the npm adapter that speaks the
// Agent Client Protocol for Claude Code, driving the real Claude Code
// underneath, offline against the Messages API stand-in. It is registered as
// the structured Codex adapter (its command on a private PATH starts the real
// adapter with the stand-in's environment). In the page the prompt that asks
// for a file draws the permission card; Allow lets the tool run and the
// agent's reply comes back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip as noInstance, startWithBrowser } from '../support/instance.mjs';

const adapter = resolve(process.cwd(), '..', 'tests', 'acp', 'node_modules', '.bin', 'claude-code-acp');
const standinScript = '/work/shared/tools/messages-standin.py';
const skip = noInstance || (!existsSync(adapter) && 'no protocol adapter') ||
  (!existsSync(standinScript) && 'no Messages API stand-in');

let browser;
let home;
let project;
let instance;
let standin;
let address = '';

// The stand-in on a port of the system's choosing, which it prints first.
async function startStandin(log) {
  const p = spawn('python3', ['-u', standinScript, '0', log], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await until(() => out.includes('\n') || p.exitCode !== null, 'the stand-in\'s port');
  const port = out.split('\n')[0].trim();
  assert.match(port, /^\d+$/, 'the stand-in said: ' + out);
  return { p, port };
}

before(async () => {
  if (skip) return;
  let env;
  let stateDir;
  ({ home, env, project, stateDir } = privateHome('structured-adapter', { prefs: { helpSeen: true, structuredPanes: true } }));
  standin = await startStandin(join(home, 'standin.log'));
  writeFileSync(join(stateDir, 'agents.json'), JSON.stringify({
    agents: [{ id: 'test-acp', name: 'Test agent (structured)', runner: 'acp', acp: { adapter: 'codex', auth: 'none' } }],
  }));
  // Claude Code's first-run screens skipped, the project trusted, and every
  // tool call that changes something asked first.
  writeFileSync(join(env.HOME, '.claude.json'), JSON.stringify({
    hasCompletedOnboarding: true, theme: 'dark',
    customApiKeyResponses: { approved: ['sk-ant-test'], rejected: [] },
    projects: { [project]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
  }));
  mkdirSync(join(env.HOME, '.claude'));
  writeFileSync(join(env.HOME, '.claude', 'settings.json'), JSON.stringify({ permissions: { defaultMode: 'default' } }));
  // The adapter is started with a minimal environment; its command puts back
  // what the offline Claude Code needs (and the sandbox flag the adapter
  // wants before it starts a session as root).
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'codex-acp'), [
    '#!/bin/sh',
    `export HOME="${env.HOME}"`,
    `export ANTHROPIC_BASE_URL="http://127.0.0.1:${standin.port}"`,
    'export ANTHROPIC_API_KEY=sk-ant-test CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 IS_SANDBOX=1',
    `exec "${process.execPath}" "${adapter}"`,
    '',
  ].join('\n'));
  chmodSync(join(bin, 'codex-acp'), 0o755);
  env = { ...env, PATH: `${bin}:${process.env.PATH}` };
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-agent', 'test-acp'], { cwd: project, env }));
});

after(async () => {
  standin?.p.kill('SIGKILL');
  await endAll({ browser, instance, home });
});

const drawer = '.tab-page:not(.tab-page-off) .pane .structured-drawer';
const text = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), sel);

test('the real adapter asks in the window, Allow runs the tool, and the reply comes back', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  await page.goto(address);
  await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
  await until(() => page.evaluate((s) => !!document.querySelector(s), drawer), 'the drawer');
  await until(async () => (await text(page, `${drawer} .structured-state`))[0]?.includes('idle'), 'the session open');
  await page.fill(`${drawer} .structured-input`, 'please make a file');
  await page.press(`${drawer} .structured-input`, 'Enter');
  await until(() => page.evaluate((s) => !document.querySelector(`${s} .structured-card`).hidden, drawer), 'the card');
  const options = await page.evaluate((s) => [...document.querySelectorAll(`${s} .structured-option`)].map((b) => b.dataset.option), drawer);
  assert.deepEqual(options, ['allow_always', 'allow', 'reject']);
  assert.ok((await text(page, `${drawer} .structured-card`))[0].includes('touch made-by-agent.txt'));
  assert.equal(existsSync(join(project, 'made-by-agent.txt')), false);
  await page.click(`${drawer} .structured-option[data-option="allow"]`);
  await until(async () => (await text(page, `${drawer} .structured-reply`)).some((t) => t.includes('done: tool ran')), 'the reply after the tool');
  assert.equal(existsSync(join(project, 'made-by-agent.txt')), true);
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .structured-card`).hidden, drawer), true);
  await context.close();
});
