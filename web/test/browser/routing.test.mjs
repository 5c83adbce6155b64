// Settings › Routing and the agent picker against the stand-in window
// server, with a catalog that carries a routing view: the rule figures, the
// scope each setting is sent for, and the picker's highlight across a new
// catalog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { launch, until } from '../support/browser.mjs';
import { helloMessage, stateMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const RULES = [
  { name: 'rename or move', choice: 'small', when: 'the task matches /\\b(rename|move)\\b/, and it is at most 25 words', kept: 3, overridden: 1 },
  { name: 'local drafts', choice: 'openai-compatible · qwen3-coder', when: 'always' },
];

function catalogWith(routing) {
  return {
    items: [
      { id: 'claude', name: 'Claude Code', runner: 'cli', available: true, defaultModel: '',
        models: [{ id: 'haiku', name: 'Haiku', tier: 'small' }, { id: 'opus', name: 'Opus', tier: 'top', price: { in: 15, out: 75, checked: '2026-01-02' } }] },
      { id: 'codex', name: 'Codex', runner: 'cli', available: false, install: 'npm install -g codex', defaultModel: '' },
    ],
    default: { agent: 'claude' },
    routing,
  };
}

function stateWith(routing) {
  return { ...stateMessage(), agents: catalogWith(routing) };
}

async function openRouting(page) {
  await page.evaluate(() => window.__qm.views.openSettings('routing'));
  await until(() => page.evaluate(() => {
    const t = document.querySelector('#settings-pane .settings-title');
    return !!t && t.textContent === 'Routing';
  }), 'Settings › Routing');
}

const sent = (server, cmd) => server.received.filter((c) => c.cmd === cmd);

test('the rules say how often each was overridden, and the settings act on every project without a policy of its own', async () => {
  const routing = { every: { mode: 'auto', floor: '', strategy: 'balanced' }, rules: RULES, builtIn: true, config: '/home/u/.config/quillmoor/agents.json' };
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateWith(routing)] }, async (page, server) => {
    await openRouting(page);
    const rules = await page.$$eval('#set-routing-rules li', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(rules, [
      'rename or movesmallwhen the task matches /\\b(rename|move)\\b/, and it is at most 25 wordsoverridden 25% of the time (1 of 4)',
      'local draftsopenai-compatible · qwen3-coderwhen always',
    ]);
    assert.match(await page.textContent('#settings-pane'), /The built-in rules\. The first to match a task decides\. They are edited in agents\.json, at \/home\/u\/\.config\/quillmoor\/agents\.json\./);
    assert.equal(await page.inputValue('#set-routing-every'), 'auto');
    assert.equal(await page.inputValue('#set-routing-project'), '');
    assert.match(await page.textContent('#set-routing-floor-desc'), /for every project\./);

    await page.selectOption('#set-routing-floor', 'mid');
    await page.selectOption('#set-routing-strategy', 'cost');
    await page.check('#set-routing-cross');
    await page.selectOption('#set-routing-project', 'off');
    await page.click('#set-routing-clear');
    await until(() => sent(server, 'clearRoutingLog').length === 1, 'the history cleared');
    assert.deepEqual(sent(server, 'setRouting').map(({ cmd, ...rest }) => rest), [
      { target: 'floor', text: 'mid', kind: 'all' },
      { target: 'strategy', text: 'cost', kind: 'all' },
      { target: 'crossAgent', text: 'true', kind: 'all' },
      { target: 'mode', text: 'off' },
    ]);

    // A project with a policy of its own: the three settings go to it.
    server.broadcast(stateWith({ ...routing, project: { mode: 'off', floor: 'top', strategy: 'cost' }, rules: null, builtIn: false }));
    await until(async () => (await page.textContent('#settings-pane')).includes('No rules, so routing changes nothing.'), 'the new view');
    assert.equal(await page.inputValue('#set-routing-project'), 'off');
    assert.equal(await page.inputValue('#set-routing-floor'), 'top');
    await page.selectOption('#set-routing-floor', '');
    await until(() => sent(server, 'setRouting').length === 5, 'the floor sent');
    assert.deepEqual(sent(server, 'setRouting')[4], { cmd: 'setRouting', target: 'floor', text: '' });
  });
});

// agents.json that cannot be read refuses each change with an error notice
// and leaves the catalog as it was: the controls go back to what is in force.
test('a refused change to agents.json puts the controls back to the values in force', async () => {
  const routing = { every: { mode: 'off', floor: 'mid' }, rules: RULES };
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateWith(routing)] }, async (page, server) => {
    const refuse = (text) => server.broadcast({ type: 'notice', text, error: true });
    await openRouting(page);
    await page.selectOption('#set-routing-floor', 'top');
    await page.check('#set-routing-cross');
    await until(() => sent(server, 'setRouting').length === 2, 'both sent');
    refuse('Could not save routing: parse agents.json: line 15, column 7: invalid character');
    await until(async () => (await page.inputValue('#set-routing-floor')) === 'mid', 'the floor in force');
    assert.equal(await page.isChecked('#set-routing-cross'), false);

    await page.evaluate(() => window.__qm.views.openSettings('agents'));
    await until(() => page.$('#set-agent-every'), 'Agents & models');
    const before = await page.inputValue('#set-agent-every');
    await page.selectOption('#set-agent-every', 'claude\nopus');
    await until(() => sent(server, 'setAgentDefault').length === 1, 'the default sent');
    refuse('Could not save the default agent: parse agents.json');
    await until(async () => (await page.inputValue('#set-agent-every')) === before, 'the default in force');

  });
});

test('without a routing view Settings has no Routing section, and Agents & models says so', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateWith(undefined)] }, async (page) => {
    await page.evaluate(() => window.__qm.views.openSettings('agents'));
    await until(() => page.$('#settings-tab-agents'), 'the sections');
    assert.equal(await page.$('#settings-tab-routing'), null);
    assert.match(await page.textContent('#settings-pane'), /RoutingWhich model a helper or first prompt starts on\./);
  });
});

test('the picker keeps its highlight on a model when a new catalog moves its agent', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateWith(undefined)] }, async (page, server) => {
    await page.evaluate(() => window.__qm.views.openAgentPicker({ title: 'New agent tab', roles: true, pick: () => {} }));
    await until(() => page.$('#agent-list .pk-agent'), 'the picker');
    await page.press('#agent-filter', 'ArrowRight');
    await page.press('#agent-filter', 'ArrowDown');
    await page.press('#agent-filter', 'ArrowDown');
    const picked = () => page.$eval('#agent-list .pk-row.on', (n) => n.textContent);
    assert.match(await picked(), /^Opus/);
    assert.match(await page.textContent('#agent-list .pk-row.on .pk-price'), /^\$15 \/ \$75 per M tokens, checked 2026-01-02$/);
    // Codex moves up to Installed, ahead of the highlighted model's agent.
    const moved = stateWith(undefined);
    moved.agents.items = [{ ...moved.agents.items[1], available: true }, moved.agents.items[0]];
    server.broadcast(moved);
    await until(async () => (await page.$$eval('#agent-list .pk-agent .pk-name', (ns) => ns.map((n) => n.textContent))).join() === 'Codex,Claude Code', 'the new order');
    assert.match(await picked(), /^Opus/);
    await page.press('#agent-filter', 'Enter');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the picker closed on the choice');
  });
});

test('an agent this build cannot run is listed with the reason, and choosing it says so instead of starting it', async () => {
  const state = stateWith(undefined);
  const why = "runs in Quillmoor's own chat client, which this build does not have yet";
  state.agents.items.push({ id: 'anthropic', name: 'Claude API', runner: 'api', available: false, unbuilt: why,
    install: 'set a key with `quillmoor keys set anthropic`', defaultModel: '', models: [{ id: 'claude-opus-5', name: 'Opus 5' }] });
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), state] }, async (page) => {
    await page.evaluate(() => {
      window.__picked = [];
      window.__qm.views.openAgentPicker({ title: 'New agent tab', roles: true, pick: (...a) => window.__picked.push(a) });
    });
    await until(() => page.$('#agent-list .pk-agent'), 'the picker');
    await page.fill('#agent-filter', 'claude api');
    await until(async () => (await page.$$eval('#agent-list .pk-agent .pk-name', (ns) => ns.map((n) => n.textContent))).join() === 'Claude API', 'the filtered list');
    assert.equal(await page.textContent('#agent-list .pk-agent .pk-note'), why);
    await page.press('#agent-filter', 'Enter');
    await until(() => page.evaluate(() => document.getElementById('notice').textContent.includes('Claude API ' + "runs in Quillmoor's own chat client")), 'the notice');
    assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false);
    assert.deepEqual(await page.evaluate(() => window.__picked), []);
    assert.equal(await page.$$eval('#agent-list .pk-model', (ns) => ns.length), 0);  // its models are not offered
    // The default agent's choices name the reason too, and cannot be chosen.
    await page.press('#agent-filter', 'Escape');
    await page.evaluate(() => window.__qm.views.openSettings('agents'));
    await until(() => page.$('#set-agent-every'), 'Settings › Agents & models');
    const group = await page.$eval('#set-agent-every', (s) => {
      const g = [...s.querySelectorAll('optgroup')].find((x) => x.label.startsWith('Claude API'));
      return g && { label: g.label, disabled: [...g.querySelectorAll('option')].every((o) => o.disabled) };
    });
    assert.deepEqual(group, { label: 'Claude API \u2014 ' + why, disabled: true });
  });
});

// The section and the header's team and spend marks, in both palettes.
for (const theme of ['dark', 'light']) {
  test(`Settings › Routing and the pane header's marks pass the accessibility check (${theme})`, async () => {
    const routing = { every: { mode: 'auto', floor: 'mid', strategy: 'cost' }, rules: RULES, builtIn: true, crossAgent: true,
      note: "Rule 'local drafts' names OpenAI-compatible endpoint, which has no address yet; give it one in Settings › Agents." };
    const state = stateWith(routing);
    state.panes = {
      p1: { kind: 'agent', agent: 'claude', name: 'one', status: 'idle', unread: 1, peerName: 'blue-fox', remoteViewers: ['phone', ''],
        spend: { tokens: 12345, in: 12000, out: 345, usd: 0.5, source: 'agent', windows: [{ name: 'five_hour', pct: 96, level: 'full' }] } },
      p2: { kind: 'agent', agent: 'codex', name: 'two', status: 'idle', spend: { usd: 0.0421, tokens: 5000, in: 4000, out: 1000, source: 'table', checked: '2026-01-02' } },
    };
    await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage({ theme }), state] }, async (page) => {
      await until(() => page.$$eval('.pane-spend:not([hidden])', (ns) => ns.length === 2), 'the spend marks');
      assert.deepEqual(await page.$$eval('.pane-spend', (ns) => ns.map((n) => n.textContent)), ['12k tok', '~$0.042']);
      assert.equal(await page.textContent('.pane-limit .limit-text'), '5h 96%');
      assert.ok(await page.$eval('.pane-limit', (n) => n.classList.contains('full')));
      assert.equal(await page.textContent('.pane-unread:not([hidden])'), '✉ 1 unread');
      assert.equal(await page.getAttribute('.pane-remote:not([hidden])', 'aria-label'), 'Open on phone and an unnamed device');
      assert.equal(await page.textContent('.pane-peer:not([hidden])'), '⇄ blue-fox');
      await assertAccessible(page, 'the pane headers', { within: '#workspace' });
      await openRouting(page);
      assert.match(await page.textContent('#settings-pane'), /names OpenAI-compatible endpoint, which has no address yet/);
      await assertAccessible(page, 'Settings › Routing', { within: '#overlay-panel' });
      await page.evaluate(() => window.__qm.views.openSettings('agents'));
      await until(() => page.$('#set-agent-every'), 'Agents & models');
      assert.match(await page.textContent('#settings-pane'), /RoutingAutomatic · 2 rules · minimise cost/);
      await assertAccessible(page, 'Settings › Agents & models', { within: '#overlay-panel' });
    });
  });
}

test('a setting changed elsewhere keeps what is being typed in a settings field, and submits none of it', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, async (page, server) => {
    await page.evaluate(() => window.__qm.views.openSettings('terminal'));
    await until(() => page.$('#set-scrollback-custom'), 'the terminal section');
    await page.focus('#set-scrollback-custom');
    await page.keyboard.type('2');
    await page.evaluate(() => {
      window.oldField = document.getElementById('set-scrollback-custom');
    });
    server.broadcast({ type: 'prefs', prefs: { fontSize: 17 } });
    await until(() => page.evaluate(() => document.getElementById('set-scrollback-custom') !== window.oldField), 'the redraw');
    await until(async () => (await page.evaluate(() => document.activeElement.id)) === 'set-scrollback-custom', 'the field keeps the keyboard');
    await page.keyboard.type('0000');
    assert.equal(await page.inputValue('#set-scrollback-custom'), '20000');
    assert.equal(server.received.filter((c) => c.cmd === 'scrollback').length, 0, 'nothing submitted by the redraw');
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('Scrollback has to be'), 'no error for a value being typed');
  });
});

test('Agents & models shows a saved agent without a model, for every project and for this one', async () => {
  const s = stateWith(undefined);
  s.agents = { ...s.agents, default: { agent: 'codex' }, project: { agent: 'claude' } };
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), s] }, async (page) => {
    await page.evaluate(() => window.__qm.views.openSettings('agents'));
    await until(() => page.$('#set-agent-every'), 'Agents & models');
    assert.equal(await page.inputValue('#set-agent-every'), 'codex\n');
    assert.equal(await page.inputValue('#set-agent-project'), 'claude\nhaiku');
  });
});

test('the picker keeps its footer in sight with a long list and an agent opened', async () => {
  const s = stateWith(undefined);
  const models = Array.from({ length: 24 }, (_, i) => ({ id: 'm' + i, name: 'Model ' + i, tier: 'mid' }));
  s.agents.items = Array.from({ length: 18 }, (_, i) => ({ id: 'a' + i, name: 'Agent ' + i, runner: 'cli', available: true, defaultModel: '', models }));
  s.agents.roles = [{ id: 'worker', name: 'Worker', description: 'Builds what the manager hands it, in a worktree of its own. '.repeat(3) }];
  for (const viewport of [{ width: 1440, height: 900 }, { width: 800, height: 600 }]) {
    await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), s], viewport }, async (page) => {
      await page.evaluate(() => window.__qm.views.openAgentPicker({ title: 'New agent tab', roles: true, pick: () => {} }));
      await until(() => page.$('#agent-list .pk-agent'), 'the picker');
      await page.selectOption('#pick-role', 'worker');
      await until(() => page.$('#pick-task'), 'the role chosen');
      await page.focus('#agent-filter');
      await page.press('#agent-filter', 'ArrowRight');
      await until(async () => (await page.$$('#agent-list .pk-model')).length > 0, 'an agent opened');
      const [panel, foot] = await Promise.all(['#overlay-panel', '#pick-cancel'].map((sel) =>
        page.$eval(sel, (n) => { const r = n.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; })));
      assert.ok(foot.bottom <= panel.bottom && foot.bottom <= viewport.height, `Cancel in sight at ${viewport.width} px: ${JSON.stringify({ panel, foot })}`);
      assert.equal(await page.$eval('#overlay-body', (n) => n.scrollHeight <= n.clientHeight + 1), true, 'only the list scrolls');
    });
  }
});
