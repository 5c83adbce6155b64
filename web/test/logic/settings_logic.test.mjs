// The Settings sheet's search, lists and checks, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['matchingSections', 'SETTINGS_SECTIONS', 'scrollbackChoices', 'scrollbackValue',
  'formatLines', 'tipsSentAway', 'accentOf']);
const ids = (list) => [...list].map((s) => s.id);

test('the search keeps the sections holding every word of the query', () => {
  const all = fns.SETTINGS_SECTIONS;
  const cases = [
    ['', ids(all)],
    ['   ', ids(all)],
    ['cursor', ['terminal']],
    ['scrollback', ['terminal']],
    ['SCROLLBACK', ['terminal']],
    ['zzz', []],
    ['typesafe', ['keys', 'status']],
    ['dud  waiting', ['status']],
    ['key', ['keybindings', 'keys', 'status']],
    ['General', ['general']],
    ['about roll', ['about']],
    ['accent colour', ['appearance']],
    // The conflict radar's switch sits under General.
    ['radar', ['general']],
    ['conflict radar', ['general']],
  ];
  for (const [query, want] of cases) assert.deepEqual(ids(fns.matchingSections(query, all)), want, JSON.stringify(query));
});

test('every section has a group, a label and words, and ids are unique', () => {
  const seen = new Set();
  for (const s of fns.SETTINGS_SECTIONS) {
    assert.ok(s.group && s.label && s.words, s.id);
    assert.ok(!seen.has(s.id), s.id);
    seen.add(s.id);
  }
  // A group's sections stand together, so each heading is drawn once.
  const groups = fns.SETTINGS_SECTIONS.map((s) => s.group).filter((g, i, a) => i === 0 || a[i - 1] !== g);
  assert.equal(new Set(groups).size, groups.length);
});

test('the scrollback list holds a kept value that is none of the choices, in order', () => {
  assert.deepEqual([...fns.scrollbackChoices(10000)], [1000, 5000, 10000, 25000, 50000, 100000, 200000]);
  assert.deepEqual([...fns.scrollbackChoices(12345)], [1000, 5000, 10000, 12345, 25000, 50000, 100000, 200000]);
  assert.equal(fns.formatLines(12345), '12,345');
  assert.equal(fns.formatLines(200000), '200,000');
});

test('other scrollback takes only a whole number of lines from 1,000 to 200,000', () => {
  const cases = [['1000', 1000], ['200000', 200000], [' 4321 ', 4321], ['999', null], ['200001', null],
    ['1500.5', null], ['1e4', null], ['-5000', null], ['abc', null], ['', null]];
  for (const [text, want] of cases) assert.equal(fns.scrollbackValue(text), want, text);
});

test('hint counts and kept accents read as the sheet shows them', () => {
  assert.equal(fns.tipsSentAway(0), 'None has been sent away.');
  assert.equal(fns.tipsSentAway(1), 'One has been sent away.');
  assert.equal(fns.tipsSentAway(3), '3 have been sent away.');
  for (const [kept, shown] of [['', ''], ['teal', ''], ['mauve', ''], ['blue', 'blue'], ['pink', 'pink'], [undefined, '']]) {
    assert.equal(fns.accentOf(kept), shown, String(kept));
  }
});
