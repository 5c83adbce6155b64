// The Make-baton dialog's agent and model select values and labels, without
// a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['agentValue', 'modelChoiceLabel', 'pickParts']);

const agents = [
  { id: 'claude', models: [{ id: '' }, { id: 'opus' }, { id: 'sonnet' }] },
  { id: 'api', default: 'mid', models: [{ id: 'top' }, { id: 'mid' }] },
  { id: 'bare' },
];

test('a value names one entry of the select, else the agent\'s first', () => {
  const cases = [
    ['claude\nopus', 'claude\nopus'],
    ['claude\n', 'claude\n'],
    ['claude\ngone', 'claude\n'],
    ['api\n', 'api\nmid'],
    ['api\ntop', 'api\ntop'],
    ['api\nnone', 'api\ntop'],
    ['bare\nx', 'bare\n'],
    ['unknown\nm', 'unknown\nm'],
  ];
  for (const [value, want] of cases) assert.equal(fns.agentValue(agents, value), want, JSON.stringify(value));
  assert.deepEqual([...fns.pickParts('a\nb\nc')], ['a', 'b\nc']);
  assert.deepEqual([...fns.pickParts('no newline')], ['', '']);
});

test('a model reads by name, note, tier and price, whichever are known', () => {
  assert.equal(fns.modelChoiceLabel({}), 'Default');
  assert.equal(fns.modelChoiceLabel({ id: 'm1' }), 'm1');
  assert.equal(fns.modelChoiceLabel({ id: 'o', name: 'Opus', note: 'most capable', tier: 'top' }), 'Opus \u2014 most capable (top)');
  assert.equal(fns.modelChoiceLabel({ id: 'l', tier: 'small', price: { in: 0.2, out: 1.2 } }), 'l (small, $0.20/$1.20)');
  assert.equal(fns.modelChoiceLabel({ id: 'p', price: { in: 5, out: 25 } }), 'p ($5/$25)');
});
