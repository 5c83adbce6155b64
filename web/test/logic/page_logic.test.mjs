import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections, sectionFiles } from '../support/sections.mjs';

const fns = loadSections(['remoteAgo', 'howLong', 'remoteUntil', 'structureOf', 'paneIdsIn', 'collectPanes',
  'activeTabOf', 'tipPlace', 'iconSVG', 'ICON_PATHS', 'TIPS', 'wsBase', 'basePath', 'SURFACES']);

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);
const ago = (secs) => new Date(NOW - secs * 1000).toISOString();

test('remoteAgo counts whole units down', () => {
  const cases = [
    [undefined, 'never'],
    ['', 'never'],
    [0, 'never'],
    [ago(59), 'just now'],
    [ago(60), '1 minute ago'],
    [ago(59 * 60 + 59), '59 minutes ago'],
    [ago(90 * 60), '1 hour ago'],
    [ago(30 * 3600), '30 hours ago'],
    [ago(47 * 3600 + 3599), '47 hours ago'],
    [ago(48 * 3600), '2 days ago'],
    [ago(3 * 86400), '3 days ago'],
  ];
  for (const [t, want] of cases) assert.equal(fns.remoteAgo(t, NOW), want, String(t));
});

test('howLong turns server words into a duration', () => {
  const cases = [['5 minutes ago', 'for 5 minutes'], ['just now', 'just now'], ['2 hours', 'for 2 hours'], ['', 'for ']];
  for (const [words, want] of cases) assert.equal(fns.howLong(words), want);
});

test('remoteUntil gives the local hour and minute, or nothing', () => {
  assert.equal(fns.remoteUntil(''), '');
  assert.equal(fns.remoteUntil(undefined), '');
  const d = new Date(2026, 0, 10, 7, 5);
  assert.equal(fns.remoteUntil(d.toISOString()), ', until 07:05');
});

test('structureOf ignores weights and node ids but sees panes and directions', () => {
  const a = { id: 'n1', dir: 'h', weight: 1, children: [{ id: 'n2', pane: 'p1', weight: 0.3 }, { id: 'n3', pane: 'p2', weight: 0.7 }] };
  const b = { id: 'x', dir: 'h', weight: 2, children: [{ id: 'y', pane: 'p1', weight: 0.5 }, { id: 'z', pane: 'p2', weight: 0.5 }] };
  const c = { id: 'n1', dir: 'v', weight: 1, children: [{ id: 'n2', pane: 'p1', weight: 0.3 }, { id: 'n3', pane: 'p2', weight: 0.7 }] };
  const d = { id: 'n1', dir: 'h', weight: 1, children: [{ id: 'n2', pane: 'p1', weight: 0.3 }, { id: 'n3', pane: 'p3', weight: 0.7 }] };
  const key = (n) => JSON.stringify(fns.structureOf(n));
  assert.equal(key(a), key(b));
  assert.notEqual(key(a), key(c));
  assert.notEqual(key(a), key(d));
  assert.equal(fns.structureOf(null), null);
});

test('paneIdsIn collects the leaves of every tab, and activeTabOf falls back to the first tab', () => {
  const s = {
    activeTab: 'gone',
    tabs: [
      { id: 't1', root: { dir: 'h', children: [{ pane: 'a' }, { dir: 'v', children: [{ pane: 'b' }, { pane: 'c' }] }] } },
      { id: 't2', root: { pane: 'd' } },
      { id: 't3', root: null },
    ],
  };
  assert.deepEqual([...fns.paneIdsIn(s)].sort(), ['a', 'b', 'c', 'd']);
  assert.equal(fns.activeTabOf(s).id, 't1');
  assert.equal(fns.activeTabOf({ ...s, activeTab: 't2' }).id, 't2');
  assert.equal(fns.activeTabOf({ tabs: [] }), null);
  assert.equal(fns.activeTabOf(null), null);
});

test('tipPlace puts the bubble below, above at the bottom edge, and inside the side edges', () => {
  const view = { width: 1000, height: 700 };
  const bubble = { width: 200, height: 40 };
  const at = (left, top, width = 28, height = 28) => ({ left, top, width, height, right: left + width, bottom: top + height });
  assert.deepEqual({ ...fns.tipPlace(at(400, 100), bubble, view) }, { left: 314, top: 136 });
  // At the bottom it opens above: 8px above the element.
  assert.deepEqual({ ...fns.tipPlace(at(400, 660), bubble, view) }, { left: 314, top: 612 });
  // The rightmost element: 6px inside the window.
  assert.equal(fns.tipPlace(at(980, 100, 20), bubble, view).left, 794);
  // The leftmost element: never less than 6px.
  assert.equal(fns.tipPlace(at(0, 100, 10), bubble, view).left, 6);
  // A window too short for either side still keeps the top at least 6px.
  assert.equal(fns.tipPlace(at(400, 10), { width: 100, height: 690 }, view).top, 6);
});

test('addresses build on the folder the page came from', () => {
  const cases = [
    ['http://127.0.0.1:4000/', 'ws://127.0.0.1:4000', '/'],
    ['https://relay.example/h/box/', 'wss://relay.example', '/h/box/'],
    ['http://127.0.0.1:4000/h/box/index', 'ws://127.0.0.1:4000', '/h/box/'],
  ];
  for (const [href, ws, base] of cases) {
    const got = loadSections(['wsBase', 'basePath'], { href });
    assert.equal(got.wsBase, ws, href);
    assert.equal(got.basePath, base, href);
  }
});

test('icons draw on a 16-unit square in the text colour, and an unknown name draws nothing', () => {
  const known = fns.iconSVG('help', 20);
  assert.match(known, /width="20" height="20" viewBox="0 0 16 16"/);
  assert.match(known, /stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/);
  assert.match(fns.iconSVG('plus'), /width="16"/);
  assert.match(fns.iconSVG('no-such-icon'), /<svg[^>]*><\/svg>/);
  assert.match(fns.iconSVG('constructor'), /<svg[^>]*><\/svg>/);
  for (const name of ['broadcast', 'changes', 'history', 'worktrees', 'agents', 'team', 'help', 'settings', 'update',
    'plus', 'minus', 'chev', 'search', 'folderplus', 'ext', 'menu', 'lock', 'unlock']) {
    assert.ok(fns.ICON_PATHS[name], name);
  }
});

test('the status words of the wording table exist for every status a pane reports', () => {
  for (const s of ['starting', 'working', 'waiting', 'blocked', 'idle', 'exited', 'failed']) {
    assert.ok(fns.TIPS[s] && fns.TIPS[s].length > 10, s);
  }
});

test('every surface that belongs to a rail button names one the page has', async () => {
  const { readFileSync } = await import('node:fs');
  const html = readFileSync(new URL('../../../assets/index.html', import.meta.url), 'utf8');
  for (const [name, s] of Object.entries(fns.SURFACES)) {
    if (s.rail) assert.match(html, new RegExp(`id="${s.rail}"`), name);
    assert.ok(['sheet', 'dialog-s', 'dialog-m', 'dialog-l', 'picker'].includes(s.present), name);
  }
});

test('section files are joined in a fixed order given by their number', () => {
  const files = sectionFiles();
  assert.ok(files.length >= 4);
  const numbers = files.map((f) => /^(\d\d)-[a-z0-9-]+\.js$/.exec(f)?.[1]);
  assert.ok(numbers.every(Boolean), files.join(' '));
  assert.equal(new Set(numbers).size, numbers.length, 'two sections share a number');
  assert.match(files[files.length - 1], /^9\d-/);
});

test('a diff colours its file header as header, also where no "diff " line opens it', () => {
  const { diffKinds: inPage } = loadSections(['diffKinds']);
  const diffKinds = (lines) => [...inPage(lines)];
  const tracked = ['diff --git a/a b/a', 'index 1..2 100644', '--- a/a', '+++ b/a', '@@ -1 +1,2 @@', ' one', '--- gone', '+++ came'];
  assert.deepEqual(diffKinds(tracked), ['header', 'header', 'header', 'header', 'hunk', 'plain', 'del', 'add']);
  // An untracked file: the lines after its hunk line are its content.
  const untracked = ['--- /dev/null', '+++ b/c.txt', '@@ -0,0 +1,2 @@', '+--- x', '+new'];
  assert.deepEqual(diffKinds(untracked), ['header', 'header', 'hunk', 'add', 'add']);
  assert.deepEqual(diffKinds(['--- /dev/null', '+++ b/img.png', 'Binary file (12 bytes)']), ['header', 'header', 'plain']);
});

test('a diff has as many lines as its text, the last line feed ending the last one', () => {
  const { diffLines } = loadSections(['diffLines']);
  for (const [text, want] of [['a\nb\n', ['a', 'b']], ['a\nb', ['a', 'b']], ['a\n\n', ['a', '']], ['', ['']]]) {
    assert.deepEqual([...diffLines(text)], want, JSON.stringify(text));
  }
});
