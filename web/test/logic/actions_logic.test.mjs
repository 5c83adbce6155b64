// The action table, key matching, palette search and hint choice, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

// Nothing of the page's markup exists here: every lookup finds nothing.
// Values made inside the page's own context compare by structure once copied out.
const plain = (x) => JSON.parse(JSON.stringify(x));

const document = { getElementById: () => null, querySelector: () => null, querySelectorAll: () => [] };

function load() {
  return loadSections(['signatureOf', 'signature', 'actionFor', 'applyKeyTable', 'editsText', 'actionTip', 'actionWords',
    'newInterfaceOnly', 'tabDigit', 'paletteMatches', 'paletteCommands', 'listStep', 'chooseHint', 'helpMatches', 'views',
    'implemented', 'initialsOf', 'setCatalog: (c) => { catalog = c; }'], { globals: { document } });
}

// The instance's default table, as far as these tests need it.
const TABLE = [
  { id: 'splitRight', keys: 'Ctrl+Shift+D', label: 'Split right (agent)', section: 'Panes' },
  { id: 'movePaneLeft', keys: 'Ctrl+Shift+←', label: 'Move pane left', section: 'Panes' },
  { id: 'restartPane', keys: '', label: 'Restart pane', section: 'Panes' },
  { id: 'zoomPane', keys: 'Ctrl+Shift+Z', label: 'Zoom pane', section: 'Panes' },
  { id: 'newAgentTab', keys: 'Ctrl+Shift+T', label: 'New agent tab', section: 'Tabs' },
  { id: 'nextTab', keys: 'Ctrl+Tab', label: 'Next tab', section: 'Tabs', noPalette: true },
  { id: 'selectTab', keys: 'Alt+1 … Alt+9', label: 'Select tab by number', section: 'Tabs', noPalette: true },
  { id: 'palette', keys: 'Ctrl+Shift+K', label: 'Command palette', section: 'Finding your way', noPalette: true },
  { id: 'prevRegion', keys: 'Shift+F6', label: 'Move to the previous part of the window', section: 'Finding your way', noPalette: true },
  { id: 'nextNeedsYou', keys: 'Ctrl+Shift+U', label: 'Next agent that needs you', section: 'Finding your way' },
  { id: 'help', keys: 'F1', label: 'Help', section: 'Finding your way', page: 'getting-started' },
  { id: 'settings', keys: 'Ctrl+,', label: 'Settings', section: 'The window' },
  { id: 'fontUp', keys: 'Ctrl+=', label: 'Increase font size', section: 'The window' },
  { id: 'fontDown', keys: 'Ctrl+-', label: 'Decrease font size', section: 'The window' },
  { id: 'fontReset', keys: 'Ctrl+0', label: 'Reset font size', section: 'The window' },
  { id: 'detach', keys: '', label: 'Detach — close the window, leave agents running', section: 'The window' },
  { id: 'quit', keys: '', label: 'Quit — stop every agent in every project', section: 'The window', confirm: 'Stop every agent in every open project?' },
];

test('signatureOf reads a binding the way the instance writes it', () => {
  const p = load();
  const cases = [
    ['Ctrl+Shift+D', 'cs:d'],
    ['shift+ctrl+d', 'cs:d'],
    ['Shift+F6', 's:f6'],
    ['F1', ':f1'],
    ['Ctrl+Shift+←', 'cs:arrowleft'],
    ['Ctrl+Shift+↓', 'cs:arrowdown'],
    ['Ctrl+,', 'c:,'],
    ['Ctrl+=', 'c:='],
    ['Ctrl + Alt + X', 'ca:x'],
    ['Alt+1 … Alt+9', ''],
    ['Meta+K', ''],
    ['', ''],
    [undefined, ''],
  ];
  for (const [keys, want] of cases) assert.equal(p.signatureOf(keys), want, String(keys));
  assert.equal(p.signature(true, false, true, 'x'), 'ca:x');
});

test('a keydown finds its action by the typed key, or by the physical key on other layouts', () => {
  const p = load();
  p.applyKeyTable(TABLE);
  const k = (key, mods = {}) => ({ key, code: '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const cases = [
    [k('D', { ctrlKey: true, shiftKey: true, code: 'KeyD' }), 'splitRight'],
    // Russian layout: the D key types "в".
    [k('В', { ctrlKey: true, shiftKey: true, code: 'KeyD' }), 'splitRight'],
    // AZERTY: Ctrl+0 types "à".
    [k('à', { ctrlKey: true, code: 'Digit0' }), 'fontReset'],
    // US: Ctrl+Shift+= types "+", the same gesture as Ctrl+=.
    [k('+', { ctrlKey: true, shiftKey: true, code: 'Equal' }), 'fontUp'],
    [k('=', { ctrlKey: true, code: 'Equal' }), 'fontUp'],
    [k('-', { ctrlKey: true, code: 'Minus' }), 'fontDown'],
    [k('ArrowLeft', { ctrlKey: true, shiftKey: true }), 'movePaneLeft'],
    [k('F6', { shiftKey: true }), 'prevRegion'],
    [k('F1'), 'help'],
    [k(',', { ctrlKey: true }), 'settings'],
    [k('Tab', { ctrlKey: true }), 'nextTab'],
    // Meta is no part of a signature.
    [k('K', { ctrlKey: true, shiftKey: true, metaKey: true }), 'palette'],
    // The other interface's keys reach the terminal.
    [k('U', { ctrlKey: true, shiftKey: true }), ''],
    // A range is never matched.
    [k('1', { altKey: true, code: 'Digit1' }), ''],
    [k('d', { ctrlKey: true, code: 'KeyD' }), ''],
    // A non-Latin key on a key that is no letter or digit stays as typed.
    [k('ё', { ctrlKey: true, shiftKey: true, code: 'Backquote' }), ''],
  ];
  for (const [e, want] of cases) assert.equal(p.actionFor(e), want, JSON.stringify(e));
});

test('a remapped table replaces the bindings, a later entry winning a shared key', () => {
  const p = load();
  p.applyKeyTable(TABLE);
  p.applyKeyTable([
    { id: 'splitRight', keys: 'Ctrl+Alt+D', label: 'Split right (agent)' },
    { id: 'zoomPane', keys: 'Ctrl+Alt+D', label: 'Zoom pane' },
    { id: 'quit', keys: 'Alt+1 … Alt+9', label: 'Quit' },
  ]);
  const e = (key, mods) => ({ key, code: '', ctrlKey: false, shiftKey: false, altKey: false, ...mods });
  assert.equal(p.actionFor(e('d', { ctrlKey: true, altKey: true })), 'zoomPane');
  assert.equal(p.actionFor(e('D', { ctrlKey: true, shiftKey: true })), '');
  p.applyKeyTable(undefined);
  assert.equal(p.actionFor(e('d', { ctrlKey: true, altKey: true })), '');
});

test('editsText keeps word selection and redo for text fields, not for the terminal', () => {
  const p = load();
  const target = (tagName, type, terminal) => ({ tagName, type, classList: { contains: (c) => terminal && c === 'xterm-helper-textarea' } });
  const ev = (t, key, mods) => ({ target: t, key, ctrlKey: true, shiftKey: true, ...mods });
  const cases = [
    [ev(target('TEXTAREA'), 'ArrowLeft'), true],
    [ev(target('INPUT', 'text'), 'Z'), true],
    [ev(target('INPUT', 'search'), 'ArrowUp'), true],
    [ev(target('INPUT', 'checkbox'), 'ArrowLeft'), false],
    [ev(target('INPUT', 'button'), 'Z'), false],
    [ev(target('TEXTAREA', undefined, true), 'ArrowLeft'), false],
    [ev(target('TEXTAREA'), 'ArrowLeft', { shiftKey: false }), false],
    [ev(target('TEXTAREA'), 'D'), false],
    [ev(target('DIV'), 'ArrowLeft'), false],
  ];
  for (const [e, want] of cases) assert.equal(p.editsText(e), want, JSON.stringify([e.target.tagName, e.target.type, e.key]));
});

test('actionTip words a control from the table, and the confirm button takes the label before its gloss', () => {
  const p = load();
  p.applyKeyTable(TABLE);
  assert.equal(p.actionTip('palette', 'every action there is, searchable'), 'Command palette (Ctrl+Shift+K) — every action there is, searchable');
  assert.equal(p.actionTip('restartPane'), 'Restart pane');
  assert.equal(p.actionTip('team', 'extra'), 'extra');
  assert.equal(p.actionTip('team'), '');
  assert.equal(p.actionWords('Quit — stop every agent in every project'), 'Quit');
  assert.equal(p.actionWords('Detach - close the window'), 'Detach');
  assert.equal(p.actionWords('Zoom pane'), 'Zoom pane');
  assert.equal(p.newInterfaceOnly('managerBar'), true);
  assert.equal(p.newInterfaceOnly('help'), false);
});

test('tabDigit reads the main digit row, never the keypad, and only the typed digit on a Mac', () => {
  const p = load();
  const cases = [
    [{ code: 'Digit1', key: '&' }, false, 1],
    [{ code: 'Digit9', key: '9' }, false, 9],
    [{ code: 'Digit0', key: '0' }, false, 0],
    [{ code: 'Numpad2', key: '2' }, false, 0],
    [{ code: '', key: '4' }, false, 4],
    [{ code: 'Digit5', key: '∞' }, true, 0],
    [{ code: 'Digit5', key: '5' }, true, 5],
  ];
  for (const [e, mac, want] of cases) assert.equal(p.tabDigit(e, mac), want, JSON.stringify([e, mac]));
});

const cmd = (label, extra = {}) => ({ label, name: label.split(' — ')[0], short: '', also: '', ...extra });

test('palette matching puts what begins with the query first, then other holders, then initials', () => {
  const p = load();
  const list = [
    cmd('Increase font size', { also: 'settings preferences options' }),
    cmd('Settings', { also: 'settings preferences options scrollback font typeface terminal' }),
    cmd('Restart pane'),
    cmd('Reveal transcript'),
    cmd('New agent tab'),
    cmd('New shell tab'),
    cmd('API keys…', { short: 'API keys', also: 'settings preferences options' }),
  ];
  const labels = (q) => plain(p.paletteMatches(list, q).map((c) => c.label));
  assert.deepEqual(labels('settings'), ['Settings', 'Increase font size', 'API keys…']);
  assert.deepEqual(labels('rp'), ['Restart pane']);
  assert.deepEqual(labels('nat'), ['New agent tab']);
  assert.deepEqual(labels('r'), ['Restart pane', 'Reveal transcript', 'Increase font size', 'Settings', 'API keys…']);
  assert.deepEqual(labels('  NEW   tab '), ['New agent tab', 'New shell tab']);
  assert.deepEqual(labels('keys api'), ['API keys…']);
  assert.deepEqual(labels('zzz'), []);
  assert.equal(p.paletteMatches(list, '').length, list.length);
  assert.equal(p.initialsOf('Split right (choose agent)…'), 'srca');
});

test('the palette lists implemented actions once each, and only what the table lets it', () => {
  const p = load();
  p.views.openGithub = () => {};
  p.applyKeyTable([
    ...TABLE,
    { id: 'github', keys: '', label: 'GitHub', section: 'Git' },
    { id: 'goTo', keys: '', label: 'Go to…', section: 'Finding your way' },
    { id: 'team', keys: 'Ctrl+Shift+M', label: 'Team', section: 'Agents' },
    { id: 'mystery', keys: 'Ctrl+Shift+Q', label: 'Something new', section: 'Panes' },
  ]);
  const all = p.paletteCommands();
  const ids = all.map((c) => c.id).filter(Boolean);
  assert.equal(ids.filter((id) => id === 'github').length, 1);
  assert.equal(ids.filter((id) => id === 'goTo').length, 1);
  assert.equal(all.find((c) => c.id === 'github').group, 'Go to');
  assert.equal(ids.filter((id) => id === 'team').length, 1);
  for (const gone of ['nextTab', 'palette', 'selectTab', 'nextNeedsYou', 'mystery']) assert.ok(!ids.includes(gone), gone);
  const detach = all.find((c) => c.id === 'detach');
  assert.equal(detach.name, 'Detach');
  assert.equal(detach.gloss, 'close the window, leave agents running');
  assert.equal(all.find((c) => c.id === 'fontUp').now, 'now 13px');
  const settings = plain(all.filter((c) => c.group === 'Settings').map((c) => c.label));
  assert.deepEqual(settings, ['Turn desktop notifications off', 'Stop the terminal cursor blinking', 'Turn screen reader support on', 'Turn update checks off']);
});

test('listStep walks the rows and stops at the ends', () => {
  const p = load();
  const cases = [
    ['ArrowDown', 0, 5, true, 1],
    ['ArrowDown', 4, 5, true, 4],
    ['ArrowUp', 0, 5, true, 0],
    ['PageDown', 1, 20, true, 9],
    ['PageDown', 15, 20, true, 19],
    ['PageUp', 5, 20, true, 0],
    ['Home', 7, 20, true, 0],
    ['End', 7, 20, true, 19],
    ['Home', 7, 20, false, null],
    ['End', 7, 20, false, null],
    ['ArrowDown', 0, 0, true, null],
    ['a', 0, 5, true, null],
  ];
  for (const [key, at, count, empty, want] of cases) assert.equal(p.listStep(key, at, count, empty), want, JSON.stringify([key, at, count, empty]));
});

const pane = (status, extra = {}) => ({ status, activity: status, kind: 'agent', ...extra });

test('chooseHint puts priority hints first and rotates the tips that apply', () => {
  const p = load();
  const two = { panes: { a: pane('idle'), b: pane('idle') }, projects: [{ root: '/p' }] };
  const pool = [];
  // The tip about storing API keys comes up only where an API agent runs:
  // not while every API agent is one this build lacks.
  const api = (unbuilt) => ({ items: [{ id: 'claude', runner: 'cli' }, { id: 'anthropic', runner: 'api', unbuilt }] });
  p.setCatalog(api('runs in a client this build does not have yet'));
  for (let i = 0; i < 11; i++) pool.push(p.chooseHint(two, [], i, false).id);
  assert.deepEqual(pool, ['palette', 'drag-panes', 'shell-pane', 'broadcast', 'history', 'zoom', 'find-in-terminal',
    'detach', 'pane-header-git', 'palette', 'drag-panes']);
  p.setCatalog(api(undefined));
  // The tip that names Quillmoor Remote… comes up only on a page that has the Remote sheet.
  p.views.openRemote = () => {};
  const withRemote = [];
  for (let i = 0; i < 11; i++) withRemote.push(p.chooseHint(two, [], i, false).id);
  assert.deepEqual(withRemote, ['palette', 'drag-panes', 'shell-pane', 'broadcast', 'history', 'zoom', 'find-in-terminal',
    'api-keys', 'remote-access', 'detach', 'pane-header-git']);
  assert.equal(p.chooseHint(two, [], 11, false).id, 'palette');
  delete p.views.openRemote;

  const waiting = { panes: { a: pane('waiting'), b: pane('exited'), c: pane('idle', { dirty: 1 }) } };
  const cases = [
    [[], 'waiting'],
    [['waiting'], 'exited'],
    [['waiting', 'exited'], 'dirty-pane'],
  ];
  for (const [dismissed, want] of cases) assert.equal(p.chooseHint(waiting, dismissed, 5, false).id, want);
  const failed = { panes: { a: pane('exited', { failed: true, activity: '' }) } };
  assert.equal(p.chooseHint(failed, [], 0, false).id, 'exited');

  const relay = { panes: { a: pane('working') } };
  const relayPool = new Set();
  for (let i = 0; i < 20; i++) relayPool.add(p.chooseHint(relay, [], i, true).id);
  assert.deepEqual([...relayPool].sort(), ['find-in-terminal', 'history', 'palette', 'shell-pane', 'working-tool']);
  assert.equal(p.chooseHint(null, [], 0, false), null);
  const everything = ['palette', 'shell-pane', 'history', 'find-in-terminal', 'api-keys', 'remote-access', 'detach'];
  assert.equal(p.chooseHint({ panes: {} }, everything, 0, false), null);
});

test('helpMatches needs every word and cuts a snippet around the first', () => {
  const p = load();
  const long = 'a'.repeat(60) + ' commit and push the branch ' + 'b'.repeat(100);
  const pages = [
    { slug: 'changes', title: 'Changes', text: long },
    { slug: 'push', title: 'Push notices', text: 'Short text.' },
    { slug: 'start', title: 'Getting started', text: 'Open a project, then push.' },
  ];
  const hits = (q) => plain(p.helpMatches(pages, q).map((h) => [h.page.slug, h.snippet]));
  assert.deepEqual(hits(''), [['changes', ''], ['push', ''], ['start', '']]);
  const at = long.indexOf('push');
  assert.deepEqual(hits('PUSH'), [
    ['changes', '…' + long.slice(at - 40, at + 80).trim() + '…'],
    ['push', ''],
    ['start', 'Open a project, then push.…'],
  ]);
  assert.deepEqual(hits('push commit'), [['changes', '…' + long.slice(at - 40, at + 80).trim() + '…']]);
  assert.deepEqual(hits('nowhere'), []);
});

// A few elements, enough for the hints bar to be drawn into.
class FakeNode {
  constructor(tag) {
    this.tagName = String(tag).toUpperCase();
    this.children = [];
    this.dataset = {};
    this.hidden = false;
    this.textContent = '';
    this.className = '';
    this.classList = { add() {}, remove() {}, toggle() {}, contains: () => false };
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  replaceChildren() {
    this.children = [];
  }
  setAttribute() {}
  addEventListener() {}
}

// Timers that run only when the test moves the clock.
function fakeClock() {
  let now = 1_000_000;
  let timers = [];
  let next = 1;
  return {
    setTimeout: (fn, ms) => {
      const id = next++;
      timers.push({ id, at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    Date: { now: () => now },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = due.at;
        due.fn();
      }
      now = end;
    },
  };
}

test('a state change waits 1.2 s before replacing a tip, and a tip taken away stays away for a minute', () => {
  const clock = fakeClock();
  const bar = new FakeNode('div');
  const doc = {
    getElementById: (id) => (id === 'hints' ? bar : null),
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: (tag) => new FakeNode(tag),
    createTextNode: (text) => ({ text }),
  };
  const p = loadSections(['renderHintsFromState'], { globals: { document: doc, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, Date: clock.Date } });
  const shown = () => bar.dataset.hint || '';
  const idle = { panes: { a: pane('idle'), b: pane('idle') } };      // rotation 0: palette
  const waiting = { panes: { a: pane('waiting'), b: pane('idle') } };
  const empty = { panes: {} };                                          // still palette (always)
  const none = null;

  p.renderHintsFromState(idle);
  assert.equal(shown(), 'palette', 'an empty bar shows at once');
  p.renderHintsFromState(waiting);
  assert.equal(shown(), 'waiting', 'a priority hint shows at once');
  p.renderHintsFromState(idle);
  assert.equal(shown(), 'waiting', 'going back to a tip waits');
  clock.advance(600);
  p.renderHintsFromState(waiting);
  clock.advance(2000);
  assert.equal(shown(), 'waiting', 'flipping back within the wait cancels the change');
  p.renderHintsFromState(idle);
  clock.advance(1199);
  assert.equal(shown(), 'waiting');
  clock.advance(1);
  assert.equal(shown(), 'palette');
  p.renderHintsFromState(empty);
  assert.equal(shown(), 'palette');

  // A tip cleared by a settled change is held off the empty bar for 60 s.
  p.renderHintsFromState(none);
  assert.equal(shown(), 'palette', 'clearing a tip waits too');
  clock.advance(1200);
  assert.equal(shown(), '');
  p.renderHintsFromState(idle);
  assert.equal(shown(), '', 'the tip is cooling down');
  clock.advance(59_000);
  p.renderHintsFromState(idle);
  assert.equal(shown(), '');
  clock.advance(1000);
  p.renderHintsFromState(idle);
  assert.equal(shown(), 'palette');
  // A priority hint ignores every wait.
  p.renderHintsFromState(waiting);
  assert.equal(shown(), 'waiting');
});
