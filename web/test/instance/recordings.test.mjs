// Recordings against a real instance: `quillmoor -no-window -agent claude` in
// a private home, with a stand-in for Claude Code whose stored conversation
// the test writes, and stand-ins for the desktop's opener and file manager
// that note what they were asked to show. From the page: record the pane
// (with the consent question), export its transcript, reveal it and open the
// recordings folder; from the command line: list the recordings and export
// the conversation again.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

const run = promisify(execFile);

let browser;
let home;
let instance;
let address = '';
let page;
let project = '';
let stateDir = '';
let env;
let shown = '';
let received = [];

before(async () => {
  if (skip) return;
  ({ home, env, project, stateDir } = privateHome('recordings', { prefs: { helpSeen: true } }));
  const bin = join(home, 'bin');
  mkdirSync(bin);
  shown = join(home, 'shown.log');
  writeFileSync(join(bin, 'claude'), '#!/bin/sh\n[ "$1" = "--version" ] && { echo "2.1.0 (Claude Code)"; exit 0; }\nexec sleep 600\n');
  // The desktop: each program notes its arguments on one line.
  for (const name of ['xdg-open', 'dbus-send']) {
    writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} $*" >> "${shown}"\n`);
    chmodSync(join(bin, name), 0o755);
  }
  chmodSync(join(bin, 'claude'), 0o755);
  env = { ...env, PATH: bin + ':' + process.env.PATH };
  delete env.CLAUDE_CONFIG_DIR;
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-agent', 'claude'], { cwd: project, env }));
  ({ page, received } = await openControlPage(browser, address, { viewport: { width: 1280, height: 800 } }));
});

after(() => endAll({ browser, instance, home }));

const lastState = () => {
  for (let i = received.length - 1; i >= 0; i--) if (received[i].type === 'state') return received[i];
  return null;
};
const notices = () => received.filter((m) => m.type === 'notice').map((m) => m.text);
const cli = (...args) => run(exe, args, { cwd: project, env });
const shownLines = () => (existsSync(shown) ? readFileSync(shown, 'utf8').trim().split('\n') : []);

// Runs a command from the palette by its name.
async function fromPalette(name) {
  await page.keyboard.press('Control+Shift+K');
  await until(() => page.evaluate(() => !!document.querySelector('#palette-list .pal-row')), 'the palette');
  await page.keyboard.type(name);
  assert.equal(await page.$eval('#palette-list .pal-row.sel .pal-name', (n) => n.textContent), name);
  await page.keyboard.press('Enter');
}

// Claude Code's stored conversation for the pane: a prompt and a reply.
function storeConversation(id) {
  const dir = join(env.HOME, '.claude', 'projects', project.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const lines = [
    { type: 'user', cwd: project, timestamp: '2026-03-14T09:05:00Z', message: { role: 'user', content: 'make the parser stream its input' } },
    { type: 'assistant', cwd: project, timestamp: '2026-03-14T09:05:04Z', message: { role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'It streams now.' }] } },
  ];
  writeFileSync(join(dir, id + '.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('a pane is recorded, exported, revealed and listed, from the page and the command line', { skip }, async () => {
  await until(() => Object.values(lastState()?.panes || {}).some((p) => p.kind !== 'shell'), 'the agent pane');
  const pane = Object.values(lastState().panes).find((p) => p.kind !== 'shell');
  const id = pane.id;
  storeConversation(id);
  const header = page.locator(".pane-header").first();
  const recordBtn = header.locator('.record-btn');
  const mark = header.locator('.pane-recording');
  assert.equal(await mark.isVisible(), false);
  assert.equal(await recordBtn.getAttribute('aria-pressed'), 'false');

  // Turning recording on asks first; dismissing sends nothing.
  await recordBtn.click();
  await until(async () => (await page.textContent('#overlay-title')) === "Record this pane's agent interaction?", 'the consent question');
  assert.match(await page.textContent('#ask-body'), /A transcript stops at 16 MiB/);
  await page.click('#ask-cancel');
  await recordBtn.click();
  await until(async () => (await page.textContent('#overlay-title')) === "Record this pane's agent interaction?", 'the question again');
  await page.click('#ask-ok');
  await until(() => notices().includes('Recording this pane, from the start of its conversation. Transcripts are saved on this machine'), 'the recording notice');
  await until(() => lastState()?.panes?.[id]?.recording === true, 'the pane recording in the state');
  await until(async () => (await mark.textContent()) === '● Recording', 'the mark');
  assert.equal(await recordBtn.getAttribute('aria-pressed'), 'true');
  const prefs = JSON.parse(readFileSync(join(stateDir, 'prefs.json'), 'utf8'));
  assert.equal(prefs.recordingAcknowledged, true);

  // The recorder writes the stored conversation; the command line lists it.
  let listed = [];
  await until(async () => {
    const { stdout } = await cli('recordings', '-json');
    listed = stdout.trim() ? stdout.trim().split('\n').map((l) => JSON.parse(l)) : [];
    return listed.some((r) => r.conversation === id && r.size > 200);
  }, 'the recording listed');
  const recording = listed.find((r) => r.conversation === id);
  assert.equal(recording.agent, 'claude');
  const lines = readFileSync(recording.path, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines[0].type, 'recording_started');
  assert.ok(lines.some((l) => JSON.stringify(l).includes('make the parser stream its input')), JSON.stringify(lines));
  const { stdout: table } = await cli('recordings');
  assert.ok(table.includes(id.slice(0, 8)) && table.includes(recording.path), table);

  if (process.env.QM_SHOTS) await page.screenshot({ path: join(process.env.QM_SHOTS, 'recording.png') });

  // Export from the header asks every time.
  await header.locator('.export-btn').click();
  await until(async () => (await page.textContent('#overlay-title')) === "Export this pane's transcript?", 'the export question');
  await page.click('#ask-ok');
  await until(() => notices().some((t) => t.startsWith('Exported ')), 'the export notice');
  const exported = notices().find((t) => t.startsWith('Exported '));
  const path = /^Exported \d+ lines to (\S+?)\. It may contain secrets/.exec(exported)?.[1];
  assert.ok(path && existsSync(path), exported);
  assert.ok(path.startsWith(join(stateDir, 'recordings')), path);

  // Reveal shows the recording in the file manager; the folder opens too.
  await fromPalette('Reveal transcript');
  await until(() => shownLines().some((l) => l.startsWith('dbus-send ')), 'the file manager asked');
  const reveal = shownLines().find((l) => l.startsWith('dbus-send '));
  assert.ok(reveal.includes('array:string:file://' + encodeURI(recording.path).replace(/,/g, '%2C')), reveal);
  await fromPalette('Open recordings folder');
  await until(() => shownLines().includes('xdg-open ' + join(stateDir, 'recordings')), 'the folder opened');

  // The command line exports the same conversation again, replacing the
  // window's export, which had nothing more.
  const { stdout: again } = await cli('recordings', 'export', id);
  assert.match(again, /^exported \d+ lines \(1 prompts, 1 messages, 0 tool calls\) to /);
  assert.match(again, /replaced the earlier export of this conversation/);

  // Off: the mark goes and no notice comes.
  const before = notices().length;
  await recordBtn.click();
  await until(() => lastState()?.panes?.[id]?.recording !== true, 'recording off');
  await until(async () => !(await mark.isVisible()), 'the mark gone');
  assert.equal(notices().length, before);
});
