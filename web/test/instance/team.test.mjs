// The Team panel, the agents overview, the agent picker, Settings › Agents &
// models and the pane header's spend mark against a real instance
// (`quillmoor -no-window -shell` in a private home), in Debian's chromium:
// what the user sees, what the page sends, and the accessibility check over
// each of these views in both palettes.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { keepNotices, refuseWebGL, until, untilNotice } from '../support/browser.mjs';
import { endAll, exe, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let home;
let instance;
let address = '';

const LONG = 60000;

before(async () => {
  if (skip) return;
  let project, env;
  let stateDir;
  ({ home, env, project, stateDir } = privateHome('team', { prefs: { helpSeen: true } }));
  // An older version's routing history: the first built-in rule kept three
  // times and overridden once.
  const line = (outcome) => JSON.stringify({ at: '2026-01-02T10:00:00Z', kind: 'spawn', rule: 'rename or move', outcome }) + '\n';
  writeFileSync(join(stateDir, 'routing.jsonl'), line('kept') + line('kept') + line('kept') + line('overridden:mid'), { mode: 0o600 });
  // An agent that is only a shell: a team member whose inbox the user can
  // write to and whose terminal reads it.
  writeFileSync(join(stateDir, 'agents.json'), JSON.stringify({ agents: [{ id: 'plainsh', name: 'Plain shell agent', exe: '/bin/sh' }] }));
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

// A fresh page once the first state is drawn, with the commands it sends and
// the states it receives; page errors fail the test.
async function withPage(fn, { theme } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await keepNotices(context);
  await refuseWebGL(context);
  const page = await context.newPage();
  const errors = [];
  const sent = [];
  const states = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/control')) return;
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload));
    });
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string' || !f.payload.startsWith('{"type":"state"')) return;
      states.push(JSON.parse(f.payload));
    });
  });
  try {
    await page.goto(address);
    await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state', LONG);
    await until(() => page.evaluate(() => !!document.getElementById('btn-team').dataset.tip), 'the key table', LONG);
    if (theme) await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await fn(page, { sent, states });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const announced = (page) => text(page, '#announcer');

async function openTeam(page) {
  await page.click('#btn-team');
  await until(() => page.evaluate(() => !!document.getElementById('team-panel') &&
    !document.getElementById('team-panel').textContent.includes('Reading the team')), 'the team picture', LONG);
}

test('an empty team explains itself, and a task added shows under Planned as text and is announced', { skip }, async () => {
  await withPage(async (page, { sent }) => {
    await openTeam(page);
    assert.equal(await text(page, '#overlay-title'), 'Team');
    assert.equal(await text(page, '#overlay-scope'), 'project');
    await until(() => sent.some((c) => c.cmd === 'teamWatch'), 'the panel to watch the project');
    assert.equal(await text(page, '#team-panel .tm-note'),
      'A team is agents in roles (manager, worker, reviewer) that share a task board and message each other.');
    assert.equal(await text(page, '#team-start'), 'Start a team');
    assert.deepEqual(await page.$$eval('#overlay-tabs .overlay-tab', (ns) => ns.map((n) => n.textContent)), ['Roster0', 'Tasks0', 'Messages0']);

    // "Start a team" opens its dialog over the panel; a blank goal is refused.
    await page.click('#team-start');
    await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Start a team'), 'the start dialog');
    await page.click('#start-team-go');
    await untilNotice(page, 'Write the goal first', 'the blank goal refused');
    assert.ok(!sent.some((c) => c.cmd === 'startAgent'));
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => !!document.getElementById('team-panel')), 'back on the panel');

    await page.click('#overlay-tab-tasks');
    await until(() => page.$('#team-add-toggle'), 'the board');
    assert.equal(await text(page, '#team-panel .tm-note'), "No tasks on this project's board. Add one, or start a team and its manager adds them.");
    await page.click('#team-add-toggle');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'team-add-title');
    // An empty title is refused in the form and sends nothing.
    await page.press('#team-add-title', 'Enter');
    await until(async () => (await text(page, '#team-add-form')).includes('Give the task a title.'), 'the empty title refused');
    assert.ok(!sent.some((c) => c.cmd === 'taskAdd'));

    await page.fill('#team-add-title', '<b>x</b>');
    await page.press('#team-add-title', 'Enter');
    await until(() => page.$('.tm-col[data-state="planned"] .tm-card'), 'the card under Planned', LONG);
    const add = sent.filter((c) => c.cmd === 'taskAdd');
    assert.equal(add.length, 1);
    assert.equal(add[0].title, '<b>x</b>');
    assert.match(add[0].req, /^team-[0-9a-z]+$/);
    const card = await page.$eval('.tm-col[data-state="planned"] .tm-card', (n) => ({
      title: n.querySelector('.tm-title').textContent,
      bold: n.querySelectorAll('b').length,
      id: n.querySelector('.tm-id').textContent,
    }));
    assert.deepEqual(card, { title: '<b>x</b>', bold: 0, id: 'T1' });
    assert.match(await announced(page), /Task T1 added/);
    assert.equal(await page.$('#team-add-form'), null, 'the form closes on success');
    assert.equal(await text(page, '.tm-col[data-state="planned"] .count'), '1');
    assert.equal(await text(page, '#overlay-tab-tasks'), 'Tasks1');

    // The card opens the task; Escape goes back to the board first.
    await page.click('#team-card-T1');
    await until(async () => (await text(page, '#team-panel')).includes('Added by'), 'the task open');
    assert.equal(await text(page, '.tm-task-title'), '<b>x</b>');
    await until(async () => (await text(page, '#team-panel')).includes('No notes yet.'), 'the full view');
    await page.keyboard.press('Escape');
    await until(() => page.$('#team-card-T1'), 'back on the board');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'team-card-T1');

    // Leaving the panel stops watching.
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the panel closed');
    await until(() => sent.some((c) => c.cmd === 'teamUnwatch'), 'teamUnwatch sent');
  });
});

test('the message counter counts bytes, and a message of 8,193 bytes cannot be sent', { skip }, async () => {
  await withPage(async (page, { sent }) => {
    await openTeam(page);
    await page.click('#overlay-tab-messages');
    await until(() => page.$('#team-text'), 'the compose form');
    assert.equal(await page.$eval('#team-to option', (o) => o.textContent), 'No agent is running');
    assert.equal(await text(page, '#team-counter'), '0 / 8192 bytes');
    assert.equal(await page.isDisabled('#team-send'), true);
    const cases = [
      // 4,096 two-byte letters and one more byte: 4,097 characters, 8,193 bytes.
      ['é'.repeat(4096) + 'a', '8193 / 8192 bytes', true, true],
      ['é'.repeat(4096), '8192 / 8192 bytes', false, false],
      ['   ', '3 / 8192 bytes', false, true],
    ];
    for (const [value, counter, over, disabled] of cases) {
      await page.fill('#team-text', value);
      assert.equal(await text(page, '#team-counter'), counter);
      assert.equal(await page.$eval('#team-counter', (n) => n.classList.contains('over')), over, counter);
      assert.equal(await page.isDisabled('#team-send'), disabled, counter);
    }
    // Within the limit but with nobody chosen: the form says so and sends nothing.
    await page.fill('#team-text', 'hello');
    await page.click('#team-send');
    await until(async () => (await text(page, '.tm-compose')).includes('Choose who to send it to.'), 'no target');
    assert.ok(!sent.some((c) => c.cmd === 'msgSend'));
    assert.equal(await page.inputValue('#team-text'), 'hello', 'the text is kept across the redraw');
    assert.equal(await text(page, '#team-panel .tm-note'), 'No messages in this project yet. Agents write to each other with quillmoor msg, and you can write to them above.');
  });
});

test('the agents overview lists the pane and reveals it; the picker narrows on two words', { skip }, async () => {
  await withPage(async (page, { sent }) => {
    await page.click('#btn-agents');
    await until(() => page.$('.ag-row'), 'the overview', LONG);
    assert.equal(await text(page, '#overlay-title'), 'Agents');
    assert.equal(await text(page, '.ag-head'), '1 pane');
    assert.match(await text(page, '.ag-row'), /shell/);
    await page.click('#agents-view-project');
    assert.equal(await text(page, '.ag-head'), 'project · 1 pane');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'agents-view-project');
    await page.click('.ag-main');
    await until(() => sent.some((c) => c.cmd === 'revealPane' && c.id && c.node && c.root), 'revealPane sent');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the overview closed');

    await page.click('#new-tab-pick');
    await until(() => page.$('#agent-list .pk-agent'), 'the picker', LONG);
    assert.equal(await text(page, '#overlay-title'), 'New agent tab');
    await until(() => sent.some((c) => c.cmd === 'refreshAgents'), 'refreshAgents sent');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'agent-filter');
    const names = () => page.$$eval('#agent-list .pk-agent .pk-name', (ns) => ns.map((n) => n.textContent));
    const all = await names();
    assert.ok(all.length > 3, 'the whole catalog is listed: ' + all);
    // Every word has to occur in an agent's id, name, address or models.
    const cases = [
      ['open api', (n) => /open/i.test(n) && /api/i.test(n)],
      ['gemini cli', (n) => n === 'Gemini CLI'],
      ['zzzz', () => false],
    ];
    for (const [query, keep] of cases) {
      await page.fill('#agent-filter', query);
      const shown = await names();
      assert.deepEqual(shown, all.filter(keep), query);
    }
    assert.equal(await text(page, '.pk-empty'), 'No agent matches that.');
    // Escape empties the filter first, then closes the picker.
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#agent-filter'), '');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the picker closed');
    assert.ok(!sent.some((c) => c.cmd === 'newTab'));
  });
});

test('a status-line report puts the spend mark in the pane header', { skip }, async () => {
  await withPage(async (page, { states }) => {
    const pane = () => states.length ? Object.keys(states[states.length - 1].panes || {})[0] : '';
    await until(() => pane(), 'a pane');
    await page.click('.xterm');
    await until(() => page.evaluate(() => document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')), 'the keyboard in the terminal');
    const report = JSON.stringify({ session_id: 'conv-1', cost: { total_cost_usd: 0.4321 }, context_window: { total_input_tokens: 12345, total_output_tokens: 678 } });
    await page.keyboard.type(`printf '%s' '${report}' | '${exe}' statusline --endpoint "$QUILLMOOR_API/usage" --session "$QUILLMOOR_PANE"\n`);
    await until(() => page.evaluate(() => {
      const n = document.querySelector('.pane-spend');
      return !!n && !n.hidden && n.textContent !== '';
    }), 'the spend mark', LONG);
    const got = await page.$eval('.pane-spend', (n) => ({ text: n.textContent, label: n.getAttribute('aria-label'), tip: n.dataset.tip, role: n.getAttribute('role') }));
    assert.equal(got.text, '~$0.432');
    assert.equal(got.role, 'img');
    assert.equal(got.tip, "Tokens in this conversation: 12,345 in, 678 out. The agent puts this session at ~$0.432: The agent's own estimate, at list price. An estimate at published prices, not your bill.");
    assert.equal(got.label, 'About $0.432 spent in this conversation, an estimate. ' + got.tip);
    assert.equal(await page.$eval('.pane-limit', (n) => n.hidden), true, 'no limit mark without usage windows');
  });
});

test('Settings › Agents & models lists the defaults, the usage-limit choice and the roles', { skip }, async () => {
  await withPage(async (page, { sent, states }) => {
    await page.click('#btn-settings');
    await until(() => page.$('#settings-tab-agents'), 'the section listed');
    const asked = sent.filter((c) => c.cmd === 'refreshAgents').length;
    await page.click('#settings-tab-agents');
    assert.equal(await text(page, '#settings-pane .settings-title'), 'Agents & models');
    // Showing the section asks again which agents are installed.
    await until(() => sent.filter((c) => c.cmd === 'refreshAgents').length > asked, 'refreshAgents sent');
    assert.equal(await page.$eval('#set-agent-project option', (o) => o.textContent), 'Same as every project');
    assert.equal(await page.$eval('#set-status-line', (s) => s.value), 'auto');
    await page.selectOption('#set-status-line', 'off');
    await until(() => sent.some((c) => c.cmd === 'statusLine' && c.text === 'off'), 'statusLine sent');
    await untilNotice(page, 'Claude panes started from now on will use this', 'the notice');
    const roles = (states[states.length - 1].agents.roles || []).map((r) => r.name);
    assert.deepEqual(await page.$$eval('.set-role-name', (ns) => ns.map((n) => n.textContent)), roles);
    const routing = !!states[states.length - 1].agents.routing;
    assert.equal(!!(await page.$('#settings-tab-routing')), routing, 'Routing is listed exactly when the catalog carries it');
  });
});

test('Settings › Routing shows the built-in rules with how often each was overridden, and saves the policy', { skip }, async () => {
  await withPage(async (page, { sent }) => {
    await page.click('#btn-settings');
    await until(() => page.$('#settings-tab-routing'), 'the Routing section listed', LONG);
    await page.click('#settings-tab-routing');
    assert.equal(await text(page, '#settings-pane .settings-title'), 'Routing');
    const rules = await page.$$eval('#set-routing-rules li', (ns) => ns.map((n) => n.textContent));
    assert.equal(rules.length, 5, rules.join('\n'));
    const renamed = rules.filter((r) => r.startsWith('rename or move'));
    assert.equal(renamed.length, 1, rules.join('\n'));
    assert.match(renamed[0], /when the task matches \/.*\/, and it is at most 25 wordsoverridden 25% of the time \(1 of 4\)$/);
    assert.equal(rules.filter((r) => r.includes('overridden')).length, 1, 'rules never used show no figure');
    assert.match(await text(page, '#settings-pane'), /The built-in rules\. The first to match a task decides\./);
    await page.selectOption('#set-routing-every', 'auto');
    await untilNotice(page, 'Routing now chooses models for every project', 'the saved notice', LONG);
    await until(() => sent.some((c) => c.cmd === 'setRouting'), 'setRouting sent');
    assert.deepEqual(sent.find((c) => c.cmd === 'setRouting'), { cmd: 'setRouting', kind: 'all', target: 'mode', text: 'auto' });
    await until(() => page.evaluate(() => document.getElementById('set-routing-every').value === 'auto'), 'the new view drawn', LONG);
    await page.click('#set-routing-clear');
    await untilNotice(page, 'Cleared the routing history', 'the history cleared', LONG);
  });
});

// The accessibility check over each new view, in both palettes.
for (const theme of ['dark', 'light']) {
  test(`the team panel, the overview, the picker and the agent settings pass the accessibility check (${theme})`, { skip }, async () => {
    await withPage(async (page) => {
      await openTeam(page);
      await assertAccessible(page, 'the roster', { within: '#overlay-panel' });
      await page.click('#overlay-tab-tasks');
      await page.click('#team-add-toggle');
      await assertAccessible(page, 'the board with its add form', { within: '#overlay-panel' });
      await page.click('#overlay-tab-messages');
      await assertAccessible(page, 'the messages', { within: '#overlay-panel' });
      await page.click('#overlay-close');
      await page.click('#btn-agents');
      await until(() => page.$('.ag-row'), 'the overview', LONG);
      await assertAccessible(page, 'the agents overview', { within: '#overlay-panel' });
      await page.keyboard.press('Escape');
      await page.click('#new-tab-pick');
      await until(() => page.$('#agent-list .pk-agent'), 'the picker', LONG);
      await page.selectOption('#pick-role', 'worker');
      await assertAccessible(page, 'the agent picker', { within: '#overlay-panel' });
      await page.keyboard.press('Escape');
      await page.click('#btn-settings');
      await page.click('#settings-tab-agents');
      await assertAccessible(page, 'Settings › Agents & models', { within: '#overlay-panel' });
    }, { theme });
  });
}

test('mail to an agent pane shows in its header until the agent reads it', { skip }, async () => {
  await withPage(async (page, { states }) => {
    const agentPane = () => {
      const panes = states.length ? states[states.length - 1].panes || {} : {};
      return Object.keys(panes).find((id) => panes[id].agent === 'plainsh') || '';
    };
    await page.click('#new-tab-pick');
    await until(() => page.$('#agent-list .pk-agent'), 'the picker', LONG);
    await page.fill('#agent-filter', 'plain shell');
    await page.keyboard.press('Enter');
    await until(() => agentPane(), 'the agent pane', LONG);
    const id = agentPane();
    const mark = () => page.evaluate((pane) => {
      const n = document.querySelector(`[data-pane="${pane}"] .pane-unread`);
      return n && !n.hidden ? n.textContent : '';
    }, id);
    assert.equal(await mark(), '');

    await openTeam(page);
    await page.click('#overlay-tab-messages');
    await until(() => page.$(`#team-to option[value="${id}"]`), 'the pane among the receivers', LONG);
    await page.selectOption('#team-to', id);
    await page.fill('#team-text', 'Read this when you can');
    await page.click('#team-send');
    await untilNotice(page, 'Message sent to 1 pane');
    await page.keyboard.press('Escape');
    await until(async () => (await mark()) === '✉ 1 unread', 'the unread mark', LONG);

    await page.click(`[data-pane="${id}"] .xterm`);
    await page.keyboard.type(`'${exe}' inbox read 1\n`);
    await until(async () => (await mark()) === '', 'the mark gone once read', LONG);
  });
});

test('two agents of one checkout, named alike, can be told apart where a pane is chosen', { skip }, async () => {
  await withPage(async (page, { states }) => {
    const agentPanes = () => {
      const panes = states.length ? states[states.length - 1].panes || {} : {};
      return Object.keys(panes).filter((id) => panes[id].agent === 'plainsh');
    };
    while (agentPanes().length < 2) {
      const before = agentPanes().length;
      await page.click('#new-tab-pick');
      await until(() => page.$('#agent-list .pk-agent'), 'the picker', LONG);
      await page.fill('#agent-filter', 'plain shell');
      await page.keyboard.press('Enter');
      await until(() => agentPanes().length > before, 'another agent pane', LONG);
    }
    const [one, two] = agentPanes();
    await openTeam(page);
    await page.click('#overlay-tab-messages');
    const option = (sel, value) => page.$eval(`${sel} option[value="${value}"]`, (o) => o.textContent);
    await until(() => page.$(`#team-to option[value="${one}"]`) && page.$(`#team-to option[value="${two}"]`),
      'both panes among the receivers', LONG);
    for (const [sel, prefix] of [['#team-to', ''], ['#team-filter', 'pane:']]) {
      const a = await option(sel, prefix + one);
      const b = await option(sel, prefix + two);
      assert.notEqual(a, b, sel);
      assert.ok(a.endsWith(' · ' + one.slice(0, 8)), a);
      assert.ok(b.endsWith(' · ' + two.slice(0, 8)), b);
    }
  });
});

test('once the manager of a started team runs, Start a team opens again with an empty goal', { skip }, async () => {
  await withPage(async (page, { sent }) => {
    await openTeam(page);
    await page.click('#team-start');
    await until(() => page.$('#start-team-goal'), 'the start dialog');
    await page.fill('#start-team-goal', 'Make the tests pass');
    const plain = await page.$eval('#start-team-agent', (s) => [...s.options].find((o) => o.value.startsWith('plainsh\n'))?.value);
    assert.ok(plain, 'the shell agent is offered as manager');
    await page.selectOption('#start-team-agent', plain);
    await page.click('#start-team-go');
    const start = () => sent.find((c) => c.cmd === 'startAgent' && c.role === 'manager');
    await until(() => start(), 'startAgent sent');
    assert.equal(start().task, 'Make the tests pass');
    await until(() => sent.some((c) => c.cmd === 'revealPane'), 'the new pane revealed', LONG);
    await until(async () => !(await page.$('#start-team-goal')), 'the dialog closed');
    // With a manager running the panel offers no start button: the palette does.
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the panel closed');
    await page.keyboard.press('Control+Shift+K');
    await page.keyboard.type('Start a team');
    await page.keyboard.press('Enter');
    await until(() => page.$('#start-team-goal'), 'the start dialog again');
    assert.equal(await page.inputValue('#start-team-goal'), '');
  });
});

// Starts the shell agent in a tab of its own, so that its terminal is on
// screen, and gives its pane id.
async function newAgentTab(page, states) {
  const agentPanes = () => {
    const panes = states.length ? states[states.length - 1].panes || {} : {};
    return Object.keys(panes).filter((id) => panes[id].agent === 'plainsh');
  };
  await until(() => states.length > 0, 'the first state', LONG);
  const before = agentPanes();
  await page.click('#new-tab-pick');
  await until(() => page.$('#agent-list .pk-agent'), 'the picker', LONG);
  await page.fill('#agent-filter', 'plain shell');
  await page.keyboard.press('Enter');
  await until(() => agentPanes().some((p) => !before.includes(p)), 'a new agent pane', LONG);
  return agentPanes().find((p) => !before.includes(p));
}

test('the agents overview shows background work as the pane header does, with its tooltip', { skip }, async () => {
  await withPage(async (page, { states }) => {
    const id = await newAgentTab(page, states);
    await page.click(`[data-pane="${id}"] .xterm`);
    // A subagent the agent started in the background, as its hook reports it.
    const start = JSON.stringify({ session_id: 'conv-bg', agent_id: 'sub1', agent_type: 'explorer', description: 'Look around' });
    await page.keyboard.type(`printf '%s' '${start}' | '${exe}' hook --endpoint "$QUILLMOOR_API/hook" --session "$QUILLMOOR_PANE" --event SubagentStart\n`);
    const header = () => page.evaluate((pane) => {
      const n = document.querySelector(`[data-pane="${pane}"] .pane-bg, [data-pane="${pane}"] .pane-background`);
      return n && !n.hidden ? n.textContent : '';
    }, id);
    await until(async () => (await header()).startsWith('◔ 1 in background'), 'the header badge', LONG);
    await page.click('#btn-agents');
    await until(() => page.$('.ag-bg'), 'the overview mark', LONG);
    const mark = await page.$eval('.ag-bg', (n) => ({ text: n.textContent, tip: n.dataset.tip || '' }));
    assert.equal(mark.text, await header());
    assert.match(mark.tip, /^1 background task/);
    assert.match(mark.tip, /Look around/);
  });
});

test('a message kept for a pane that has since ended is not sent unseen', { skip }, async () => {
  await withPage(async (page, { sent, states }) => {
    const id = await newAgentTab(page, states);

    await openTeam(page);
    await page.click('#overlay-tab-messages');
    await until(() => page.$(`#team-to option[value="${id}"]`), 'the pane among the receivers', LONG);
    await page.selectOption('#team-to', id);
    await page.fill('#team-text', 'Are you still there?');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the panel closed');

    await page.click(`[data-pane="${id}"] .xterm`);
    await page.keyboard.type('exit\n');
    await until(() => {
      const p = states.length ? (states[states.length - 1].panes || {})[id] : null;
      return p && p.status === 'exited';
    }, 'the pane ended', LONG);

    await openTeam(page);
    await page.click('#overlay-tab-messages');
    await until(async () => !(await page.$(`#team-to option[value="${id}"]`)), 'the pane no longer offered', LONG);
    assert.equal(await page.inputValue('#team-text'), 'Are you still there?');
    await page.click('#team-send');
    await until(async () => (await text(page, '#team-panel')).includes('Choose who to send it to.'), 'the refusal', LONG);
    assert.ok(!sent.some((c) => c.cmd === 'msgSend' && c.target === id), 'nothing sent to the ended pane');
  });
});

test('the Team panel goes on updating while the keyboard rests on a closed list box', { skip }, async () => {
  await withPage(async (page, { states }) => {
    const id = await newAgentTab(page, states);
    await openTeam(page);
    await page.click('#overlay-tab-messages');
    await until(() => page.$(`#team-to option[value="${id}"]`), 'the pane among the receivers', LONG);
    await page.focus('#team-to');
    // A message sent from another window reaches the list while the keyboard stays put.
    await page.evaluate((target) => {
      const ws = new WebSocket('ws://' + location.host + '/ws/control?t=' + encodeURIComponent(localStorage.getItem('quillmoor-window-key') || ''));
      ws.onopen = () => ws.send(JSON.stringify({ cmd: 'msgSend', target, text: 'Sent from elsewhere' }));
    }, id);
    await until(async () => (await text(page, '#team-panel')).includes('Sent from elsewhere'), 'the message listed', LONG);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'team-to');
  });
});
