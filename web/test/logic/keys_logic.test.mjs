// Writing chords from key presses, and the refusals of the shortcut
// recorder, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const document = { getElementById: () => null, querySelector: () => null, querySelectorAll: () => [] };

function load() {
  return loadSections(['chordFromKeydown', 'chordReachesTerminal', 'chordHolder', 'applyKeyTable', 'actionFor',
    'keyStatusWords'], { globals: { document } });
}

const press = (key, mods = {}, code = '') => ({ key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

test('a key press is written as the key table writes chords', () => {
  const p = load();
  const cases = [
    [press('D', { ctrlKey: true, shiftKey: true }, 'KeyD'), 'Ctrl+Shift+D'],
    [press('d', { shiftKey: true, ctrlKey: true, altKey: true }, 'KeyD'), 'Ctrl+Shift+Alt+D'],
    // "+" is written "=" with Shift dropped, as the dispatch reads it.
    [press('+', { ctrlKey: true, shiftKey: true }, 'Equal'), 'Ctrl+='],
    [press('ArrowLeft', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+←'],
    [press('ArrowDown', { altKey: true }), 'Alt+↓'],
    [press(' ', { ctrlKey: true }, 'Space'), 'Ctrl+Space'],
    [press('Escape', { altKey: true }), 'Alt+Esc'],
    [press('F9'), 'F9'],
    [press('F9', { shiftKey: true }), 'Shift+F9'],
    [press('PageDown', { ctrlKey: true }), 'Ctrl+PageDown'],
    [press(',', { ctrlKey: true }, 'Comma'), 'Ctrl+,'],
    // Meta is never written.
    [press('k', { metaKey: true, ctrlKey: true }, 'KeyK'), 'Ctrl+K'],
    // A layout that types no Latin letters records the physical one.
    [press('т', { ctrlKey: true }, 'KeyN'), 'Ctrl+N'],
    // A modifier alone waits for its key.
    [press('Control', { ctrlKey: true }), ''],
    [press('Shift', { ctrlKey: true, shiftKey: true }), ''],
    [press('Alt', { altKey: true }), ''],
    [press('Meta', { metaKey: true }), ''],
  ];
  for (const [e, want] of cases) assert.equal(p.chordFromKeydown(e), want, JSON.stringify(e));
});

test('chords without Ctrl or Alt reach the terminal unless they are function keys, Esc or Tab', () => {
  const p = load();
  const table = [
    ['K', true], ['Shift+K', true], ['Enter', true], ['Space', true], ['Shift+F20', true],
    ['F1', false], ['F9', false], ['Shift+F9', false], ['F19', false], ['Esc', false], ['Tab', false],
    ['Ctrl+K', false], ['Alt+K', false], ['Ctrl+Shift+Z', false],
  ];
  for (const [chord, reaches] of table) assert.equal(p.chordReachesTerminal(chord), reaches, chord);
});

const TABLE = [
  { id: 'splitRight', keys: 'Ctrl+Shift+D', label: 'Split right (agent)', section: 'Panes' },
  { id: 'splitDown', keys: 'Ctrl+Shift+E', label: 'Split down (agent)', section: 'Panes' },
  { id: 'zoomPane', keys: 'Ctrl+Shift+Z', label: 'Zoom pane', section: 'Panes' },
  { id: 'selectTab', keys: 'Alt+1 … Alt+9', label: 'Select tab by number', section: 'Tabs' },
  { id: 'nextNeedsYou', keys: 'Ctrl+Shift+U', label: 'Next agent that needs you', section: 'Finding your way' },
  { id: 'unlabelled', keys: 'Ctrl+Alt+Q', section: 'The window' },
];

test('a chord held by another action names it; its own chord and ranges are free', () => {
  const p = load();
  p.applyKeyTable(TABLE);
  const holder = (id, chord) => {
    const h = p.chordHolder(id, chord);
    return h ? h.label || h.id : null;
  };
  assert.equal(holder('zoomPane', 'Ctrl+Shift+E'), 'Split down (agent)');
  assert.equal(holder('zoomPane', 'Shift+Ctrl+d'), 'Split right (agent)');
  assert.equal(holder('zoomPane', 'Ctrl+Shift+Z'), null);
  assert.equal(holder('zoomPane', 'Alt+1'), null);
  // The other interface's actions still hold their chords.
  assert.equal(holder('zoomPane', 'Ctrl+Shift+U'), 'Next agent that needs you');
  assert.equal(holder('zoomPane', 'Ctrl+Alt+Q'), 'unlabelled');
});

test('every recorded chord is one the key dispatch finds', () => {
  const p = load();
  const presses = [
    press('J', { ctrlKey: true, altKey: true }, 'KeyJ'),
    press(' ', { ctrlKey: true }, 'Space'),
    press('+', { ctrlKey: true, shiftKey: true }, 'Equal'),
    press('ArrowUp', { altKey: true }),
    press('F9', { shiftKey: true }),
    press('т', { ctrlKey: true, altKey: true }, 'KeyN'),
  ];
  for (const e of presses) {
    const chord = p.chordFromKeydown(e);
    p.applyKeyTable([{ id: 'zoomPane', keys: chord, label: 'Zoom pane', section: 'Panes' }]);
    assert.equal(p.actionFor(e), 'zoomPane', chord);
  }
});

test('each key row says where the key comes from, and never what it is', () => {
  const p = load();
  const cases = [
    [{ agent: 'a', set: true, source: 'env', env: 'A_KEY', vars: ['A_KEY'] }, 'set — from A_KEY'],
    [{ agent: 'a', set: true, source: 'env', env: 'A_KEY', stored: true }, 'set — from A_KEY; a stored key is kept as well'],
    [{ agent: 'a', set: true, source: 'store', stored: true }, 'set — stored by Quillmoor'],
    [{ agent: 'a', set: false, vars: ['G_KEY', 'H_KEY'] }, 'not set, or export G_KEY or H_KEY'],
    [{ agent: 'a', set: false }, 'not set'],
  ];
  for (const [item, want] of cases) assert.equal(p.keyStatusWords(item), want);
});
