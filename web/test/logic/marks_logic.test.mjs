// The words and figures of the pane header's spend, limit and team marks and
// of the routing rules, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['moneyFigure', 'tokenFigure', 'spendMarks', 'ruleFigure', 'devicesWords', 'unreadTip', 'checkedWords', 'pickerMatches']);

test('money is written with the places its figure needs', () => {
  const cases = [
    [0.9999, '~$1.00'],
    [1.234, '~$1.23'],
    [12.5, '~$12.50'],
    [0.0123, '~$0.012'],
    [0.0099, '~$0.010'],
    [0.0094, '~$0.0094'],
    [0.0004, '~$0.0004'],
    // Halves away from zero on the figure as written.
    [0.995, '~$1.00'],
    [2.675, '~$2.68'],
    [0.0095, '~$0.010'],
    [0.00005, '~$0.0001'],
    [5e-7, '~$0.0000'],
  ];
  for (const [usd, want] of cases) assert.equal(fns.moneyFigure(usd), want, String(usd));
});

test('token counts are cut, never rounded up', () => {
  const cases = [[0, '0'], [999, '999'], [1000, '1.0k'], [9999, '9.9k'], [10001, '10k'], [999999, '999k'], [1000000, '1.0M'], [2960000, '2.9M']];
  for (const [n, want] of cases) assert.equal(fns.tokenFigure(n), want, String(n));
});

test('a subscription shows tokens and its tightest window, with amber and red marks', () => {
  const now = new Date();
  const windows = [{ name: 'five_hour', pct: 80 , level: 'warn' }, { name: 'seven_day', pct: 12 }];
  const m = fns.spendMarks({ usd: 2.5, source: 'table', checked: '2026-03-04', tokens: 12345, in: 12000, out: 345, cacheRead: 9000, windows }, 'claude', now);
  assert.equal(m.spend.text, '12k tok');
  assert.equal(m.spend.tip, 'Tokens in this conversation: 12,000 in (9,000 cached), 345 out. ~$2.50 at prices checked 4 Mar 2026, which is what these tokens would cost on the API, not what your plan charges. An estimate at published prices, not your bill.');
  assert.equal(m.spend.label, m.spend.tip, 'the money is not what the mark shows');
  assert.equal(m.limit.text, '5h 80%');
  assert.equal(m.limit.level, 'warn');
  assert.equal(m.limit.tip, 'The five-hour limit is 80% used. The weekly limit is 12% used. Every pane on the same login shares these limits, and so does use elsewhere on it.');
  const full = fns.spendMarks({ windows: [{ name: 'seven_day_opus_x', pct: 120, level: 'full' }] }, '', now);
  assert.equal(full.limit.text, 'seven_day_opus_x 100%');
  assert.equal(full.limit.level, 'full');
  assert.match(full.limit.tip, /^The seven day opus x limit is 100% used\./);
  assert.equal(full.spend, null);
});

test('money with no price for some tokens is a floor, and tokens alone say why there is no money', () => {
  const floor = fns.spendMarks({ usd: 0.5, unpriced: true, unpricedWhy: 'gateway', tokens: 10 }, 'codex');
  assert.equal(floor.spend.text, '~$0.500+');
  assert.match(floor.spend.tip, /^10 tokens in this conversation\. ~\$0\.500\+ at published prices\. Some tokens went through an address of your own, which charges its own prices, so this is a floor\. An estimate/);
  assert.match(floor.spend.label, /^About \$0\.500\+ spent in this conversation, an estimate\. 10 tokens/);
  const tokensOnly = fns.spendMarks({ tokens: 2048, unpriced: true }, 'codex');
  assert.equal(tokensOnly.spend.text, '2.0k tok');
  assert.equal(tokensOnly.spend.tip, '2,048 tokens in this conversation. There is no price here for this model, so it is shown in tokens.');
  const none = fns.spendMarks(null, '');
  assert.equal(none.spend, null);
  assert.equal(none.limit, null);
});

test('a rule says how often it was overridden only once it has decided', () => {
  assert.equal(fns.ruleFigure({ kept: 3, overridden: 1 }), 'overridden 25% of the time (1 of 4)');
  assert.equal(fns.ruleFigure({ kept: 2, overridden: 1 }), 'overridden 33% of the time (1 of 3)');
  assert.equal(fns.ruleFigure({}), '');
});

test('the team marks of a pane header', () => {
  assert.equal(fns.devicesWords(['phone', '']), 'Open on phone and an unnamed device');
  assert.match(fns.unreadTip(1), /^1 message waits in this pane's inbox/);
  assert.match(fns.unreadTip(2), /^2 messages wait in this pane's inbox/);
  assert.equal(fns.checkedWords('2026-12-01'), '1 Dec 2026');
  assert.equal(fns.checkedWords('soon'), 'soon');
});

test('the picker keeps an agent only when every word is in its id, name, address or models', () => {
  const agent = { id: 'openai-compatible', name: 'OpenAI-compatible endpoint', address: 'http://127.0.0.1:1234/v1', models: [{ id: 'qwen3-coder', name: 'Qwen3 Coder' }] };
  const cases = [[[], true], [['open', 'qwen3'], true], [['127.0.0.1'], true], [['coder', 'claude'], false]];
  for (const [words, want] of cases) assert.equal(fns.pickerMatches(agent, words), want, words.join(' '));
});
