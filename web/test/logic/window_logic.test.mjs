import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['expectPref', 'keepPending', 'forgetPendingPrefs', 'fontSizeOf', 'railWidthOf', 'searchCountText',
  'kindLabel', 'paneWaitBody', 'jobOf', 'groupedWaitingBody', 'attentionNews', 'attentionNotification', 'quoteFont']);

const plain = (x) => JSON.parse(JSON.stringify(x));

test('an answer to an older change keeps the newer value until its own answer; then another window\'s value is taken', () => {
  const t0 = 1_000_000;
  const cases = [
    // [sent values, incoming value, value kept, what a later answer of the newest value gives]
    { sent: [14, 15], incoming: 14, want: 15 },
    { sent: [14, 15], incoming: 15, want: 15 },
    // An answer from before this window's changes were taken (another field's
    // change, or another window's taken first) does not undo them.
    { sent: [14, 15], incoming: 12, want: 15 },
    { sent: [14], incoming: undefined, want: 14 },
    { sent: [14, 15, 16], incoming: 15, want: 16 },
  ];
  for (const c of cases) {
    fns.forgetPendingPrefs();
    c.sent.forEach((v, i) => fns.expectPref('fontSize', v, t0 + i));
    const out = fns.keepPending({ fontSize: c.incoming }, t0 + 100);
    assert.equal(out.fontSize, c.want, JSON.stringify(c));
  }
  // After the old answer, the newest one clears the field: another window's
  // value that follows is taken.
  fns.forgetPendingPrefs();
  fns.expectPref('fontSize', 14, t0);
  fns.expectPref('fontSize', 15, t0 + 1);
  assert.equal(fns.keepPending({ fontSize: 14 }, t0 + 10).fontSize, 15);
  assert.equal(fns.keepPending({ fontSize: 15 }, t0 + 20).fontSize, 15);
  assert.equal(fns.keepPending({ fontSize: 12 }, t0 + 30).fontSize, 12);
});

test('pending values older than the echo time no longer hold', () => {
  fns.forgetPendingPrefs();
  fns.expectPref('fontSize', 14, 0);
  fns.expectPref('fontSize', 15, 10);
  assert.equal(fns.keepPending({ fontSize: 14 }, 3005).fontSize, 15);
  assert.equal(fns.keepPending({ fontSize: 14 }, 3011).fontSize, 14);
});

test('switches compare with the instance leaving false values out', () => {
  fns.forgetPendingPrefs();
  fns.expectPref('cursorSteady', true, 0);
  fns.expectPref('cursorSteady', false, 1);
  // The answer to the first change arrives: the window keeps "blinking".
  assert.equal(fns.keepPending({ cursorSteady: true }, 5).cursorSteady, false);
  // The answer to the second leaves the field out.
  assert.equal(fns.keepPending({}, 6).cursorSteady, undefined);
});

test('dismissed tips stay dismissed and a reset stays reset until confirmed', () => {
  fns.forgetPendingPrefs();
  fns.expectPref('dismissedTips', ['a', 'b']);
  assert.deepEqual(plain(fns.keepPending({ dismissedTips: ['a'] }).dismissedTips), ['a', 'b']);
  assert.deepEqual(plain(fns.keepPending({ dismissedTips: ['a', 'b'] }).dismissedTips), ['a', 'b']);
  // b was confirmed, so a later list without it (another window's reset) is taken.
  assert.deepEqual(plain(fns.keepPending({}).dismissedTips || []), []);

  fns.forgetPendingPrefs();
  fns.expectPref('dismissedTips', []);
  assert.deepEqual(plain(fns.keepPending({ dismissedTips: ['x'] }).dismissedTips), []);
  assert.deepEqual(plain(fns.keepPending({ dismissedTips: [] }).dismissedTips), []);
  assert.deepEqual(plain(fns.keepPending({ dismissedTips: ['y'] }).dismissedTips), ['y']);
});

test('font sizes and rail widths keep their bounds', () => {
  for (const [given, want] of [[0, 13], [undefined, 13], [7, 8], [8, 8], [28, 28], [40, 28], [14.4, 14], ['x', 13]]) {
    assert.equal(fns.fontSizeOf(given), want, String(given));
  }
  for (const [given, want] of [[0, 220], [undefined, 220], [100, 180], [300, 300], [999, 480]]) {
    assert.equal(fns.railWidthOf(given), want, String(given));
  }
  assert.equal(fns.quoteFont('Fira Code'), '"Fira Code"');
  assert.equal(fns.quoteFont('"Fira Code", monospace'), '"Fira Code", monospace');
});

test('the find count', () => {
  const cases = [
    ['', { resultIndex: 0, resultCount: 3 }, ''],
    ['x', { resultIndex: 0, resultCount: 3 }, '1 of 3'],
    ['x', { resultIndex: 2, resultCount: 3 }, '3 of 3'],
    ['x', { resultIndex: -1, resultCount: 0 }, 'No matches'],
    ['x', { resultIndex: -1, resultCount: 1000 }, 'Many matches'],
    // The add-on stopped counting at its limit: its total is no total.
    ['x', { resultIndex: 0, resultCount: 1000 }, 'Many matches'],
    ['x', { resultIndex: 998, resultCount: 999 }, '999 of 999'],
  ];
  for (const [text, r, want] of cases) assert.equal(fns.searchCountText(text, r), want, JSON.stringify([text, r]));
});

test('what a waiting pane wants', () => {
  const cases = [
    [{ status: 'waiting', ask: { questions: [] } }, 'is asking a question'],
    [{ status: 'waiting', permission: { tool: 'Bash' } }, 'wants a command to run'],
    [{ status: 'waiting', permission: { tool: 'MultiEdit' } }, 'wants a file write'],
    [{ status: 'waiting', permission: { tool: 'WebFetch' } }, 'wants to use WebFetch'],
    [{ status: 'waiting' }, 'waiting for input'],
    [{ status: 'blocked', permission: { tool: 'Bash' } }, 'a tool call was blocked'],
    [{ status: 'waiting', branch: 'fix-1' }, 'fix-1 — waiting for input'],
  ];
  for (const [v, want] of cases) assert.equal(fns.paneWaitBody(v), want, JSON.stringify(v));
});

// A state with panes a..f: d, e, f in a fan-out tab; b and c helpers of a.
function fanOut() {
  const leaf = (pane) => ({ pane });
  return {
    waiting: 0,
    projects: [{ root: '/p', name: 'p', active: true, waiting: 0 }, { root: '/q', name: 'other', active: false, waiting: 0 }],
    tabs: [
      { id: 't1', title: 'main', root: { children: [leaf('a'), leaf('b'), leaf('c')] } },
      { id: 't2', title: 'fix the tests', delegated: true, root: { children: [leaf('d'), leaf('e'), leaf('f')] } },
    ],
    panes: {
      a: { id: 'a', name: 'lead', status: 'idle' },
      b: { id: 'b', name: 'b1', status: 'idle', parent: 'a' },
      c: { id: 'c', name: 'c1', status: 'idle', parent: 'b' },
      d: { id: 'd', name: 'd', status: 'working' },
      e: { id: 'e', name: 'e', status: 'working' },
      f: { id: 'f', name: 'f', status: 'working' },
    },
  };
}

function step(s, statuses, projects, change) {
  const next = JSON.parse(JSON.stringify(s));
  change(next);
  return { next, news: fns.attentionNews(next, statuses, projects) };
}

test('panes that start waiting together in a fan-out tab make one notification', () => {
  const statuses = new Map();
  const projects = new Map();
  const s = fanOut();
  assert.deepEqual(plain(fns.attentionNews(s, statuses, projects).fresh), []);
  const { next, news } = step(s, statuses, projects, (x) => {
    for (const id of ['d', 'e', 'f']) {
      x.panes[id].status = 'waiting';
      x.panes[id].permission = { tool: 'Bash' };
    }
    x.waiting = 3;
  });
  assert.deepEqual(plain(news.fresh), ['d', 'e', 'f']);
  const n = plain(fns.attentionNotification(next, news));
  assert.deepEqual(n, { title: '3 agents need you', body: 'fix the tests: 3 want a command to run', pane: 'd', tab: 't2' });
});

test('helpers of one pane group under its name, counting each kind', () => {
  const statuses = new Map();
  const projects = new Map();
  const s = fanOut();
  fns.attentionNews(s, statuses, projects);
  const { next, news } = step(s, statuses, projects, (x) => {
    x.panes.b.status = 'waiting';
    x.panes.b.ask = { questions: [] };
    x.panes.c.status = 'waiting';
    x.panes.c.permission = { tool: 'Write' };
  });
  assert.equal(fns.attentionNotification(next, news).body, 'lead’s helpers: 1 is asking a question, 1 want a file write');
  // A pane of its own and a helper are two jobs: their names.
  assert.equal(fns.groupedWaitingBody(next, ['a', 'b']), 'lead, b1');
  assert.equal(fns.jobOf(next, 'c').key, 'spawn:a');
});

test('a loop of parents ends the walk', () => {
  const s = fanOut();
  s.panes.a.parent = 'c';
  const job = fns.jobOf(s, 'b');
  assert.match(job.key, /^spawn:/);
});

test('first sightings, blocked panes and other projects', () => {
  const statuses = new Map();
  const projects = new Map();
  const s = fanOut();
  s.panes.a.status = 'waiting';
  s.projects[1].waiting = 2;
  // Already waiting when first seen: no news.
  let news = fns.attentionNews(s, statuses, projects);
  assert.equal(fns.attentionNotification(s, news), null);

  let r = step(s, statuses, projects, (x) => {
    x.panes.b.status = 'blocked';
  });
  assert.deepEqual(plain(fns.attentionNotification(r.next, r.news)), { title: 'b1 needs you', body: 'a tool call was blocked', pane: 'b', tab: 't1' });

  r = step(r.next, statuses, projects, (x) => {
    x.projects[1].waiting = 3;
  });
  assert.deepEqual(plain(fns.attentionNotification(r.next, r.news)), {
    title: 'An agent in other needs you', body: 'waiting for input, in another open project', root: '/q',
  });
  // The count falling is no news.
  r = step(r.next, statuses, projects, (x) => {
    x.projects[1].waiting = 1;
  });
  assert.equal(fns.attentionNotification(r.next, r.news), null);

  r = step(r.next, statuses, projects, (x) => {
    x.projects[1].waiting = 2;
    x.panes.d.status = 'waiting';
  });
  assert.deepEqual(plain(fns.attentionNotification(r.next, r.news)), { title: 'Agents need you', body: 'd, in other', pane: 'd', tab: 't2' });

  news = fns.attentionNews({ waiting: 0, projects: [], tabs: [], panes: {} }, statuses, projects);
  assert.equal(news.quiet, true);
  assert.equal(statuses.size, 0);
  assert.equal(projects.size, 0);
});
