// The agent picker's Role line, without a browser: the choice it announces is
// the one the instance starts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const plain = (x) => JSON.parse(JSON.stringify(x));

function load(catalog) {
  const p = loadSections(['catalogItems', 'choiceOf', 'findAgent', 'agentModels', 'runChoice', 'projectDefault', 'roleChoice', 'roleChoiceWords',
    'setCatalog: (c) => { catalog = c; }']);
  p.setCatalog(catalog);
  return p;
}

const agents = [
  { id: 'claude', name: 'Claude Code', defaultModel: 'sonnet', models: [{ id: 'opus', tier: 'top' }, { id: 'sonnet', tier: 'mid' }] },
  { id: 'codex', name: 'Codex', defaultModel: 'gpt-5', models: [{ id: 'gpt-5', tier: 'top' }, { id: 'gpt-5-mini', tier: 'small' }] },
];

test("a role naming no agent takes the project's own default, as the instance does", () => {
  const worker = { id: 'worker', name: 'Worker' };
  const cases = [
    // [every project, this project, the choice, the words]
    [{ agent: 'claude', model: 'opus' }, {}, { agent: 'claude', model: 'opus' }, "Claude Code · opus, this project's default"],
    [{ agent: 'claude', model: 'opus' }, { agent: 'codex' }, { agent: 'codex', model: 'gpt-5' }, "Codex · gpt-5, this project's default"],
    // A project naming only a model keeps the agent for every project.
    [{ agent: 'claude', model: 'opus' }, { model: 'sonnet' }, { agent: 'claude', model: 'sonnet' }, "Claude Code · sonnet, this project's default"],
  ];
  for (const [every, own, choice, words] of cases) {
    const p = load({ default: every, project: own, items: agents });
    assert.deepEqual(plain(p.roleChoice(worker, '', '')), choice, JSON.stringify(own));
    assert.equal(p.roleChoiceWords(worker), words);
  }
  // A run started with -agent starts that agent whatever the defaults say.
  const run = load({ default: { agent: 'claude', model: 'opus' }, project: { agent: 'claude' }, run: 'codex', items: agents });
  assert.deepEqual(plain(run.roleChoice(worker, '', '')), { agent: 'codex', model: 'gpt-5' });
  assert.equal(run.roleChoiceWords(worker), "Codex · gpt-5, this project's default");
  // The run's agent being the default's, the default's model goes with it.
  const same = load({ default: { agent: 'claude', model: 'opus' }, run: 'claude', items: agents });
  assert.deepEqual(plain(same.roleChoice(worker, '', '')), { agent: 'claude', model: 'opus' });
  // A role's tier applies to the project's agent.
  const p = load({ default: { agent: 'claude', model: 'opus' }, project: { agent: 'codex' }, items: agents });
  assert.deepEqual(plain(p.roleChoice({ id: 'scout', name: 'Scout', tier: 'small' }, '', '')), { agent: 'codex', model: 'gpt-5-mini' });
});
