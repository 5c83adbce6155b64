import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['typeAheadFind', 'paneInfoText', 'projectsKeyOf']);

const rows = (...names) => names.map((name) => ({ dataset: { name } }));

test('type-ahead looks after the current row for one letter, from it for more, and comes round', () => {
  const list = rows('alpha', 'beta', 'bravo', 'charlie', 'beta-two');
  const cases = [
    // [current row, prefix, row found]
    [0, 'b', 1],
    [1, 'b', 2],
    [2, 'b', 4],
    [4, 'b', 1],       // round from the top
    [1, 'be', 1],      // two letters: the current row itself may match
    [2, 'be', 4],
    [3, 'c', 3],       // the only one, reached after going round
    [0, 'x', -1],
    [0, 'alpha', 0],
  ];
  for (const [at, prefix, want] of cases) assert.equal(fns.typeAheadFind(list, at, prefix), want, `${at} ${prefix}`);
});

test('the copied pane info is one line per field, empty values written as not set', () => {
  const text = fns.paneInfoText([
    { label: 'Pane id', value: 'p1', note: 'ignored' },
    { label: 'Peer name', value: '' },
    { label: 'Status', value: 'idle' },
  ]);
  assert.equal(text, 'Pane id: p1\nPeer name: not set\nStatus: idle');
  assert.equal(fns.paneInfoText([]), '');
});

test('the projects text changes with what the sheet draws and with nothing else', () => {
  const base = { projects: [{ root: '/a', name: 'a', active: true, tabs: 1, waiting: 0, working: 0, members: [] }] };
  const key = fns.projectsKeyOf(base);
  const changed = (p) => fns.projectsKeyOf({ projects: [{ ...base.projects[0], ...p }] }) !== key;
  for (const p of [{ name: 'b' }, { active: false }, { tabs: 2 }, { waiting: 1 }, { working: 1 }, { archived: true },
    { members: [{ root: '/a' }, { root: '/b' }] }]) {
    assert.ok(changed(p), JSON.stringify(p));
  }
  assert.ok(!changed({ activity: 'working', panes: 3 }));
  assert.equal(fns.projectsKeyOf(null), '[]');
});
