import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadSections } from '../support/sections.mjs';

const fns = loadSections(['monograms', 'monogramCandidates', 'stepPair', 'dragPair', 'pairShare', 'edgeAt', 'tabDropZone',
  'moveTabCommand', 'tabSettleInfo', 'shapeOf', 'outcomeOf', 'cardHidden', 'shownStatus', 'isTerminalReply',
  'stripPasteControls', 'ptyRetryDelay', 'ptyURL', 'boundedPtySize', 'inputFrames', 'holdInput', 'heldInputToSend', 'streamAfterHeader', 'sizeFit',
  'windowTitle', 'faviconState', 'statusSentence', 'activityWords', 'lockedTip', 'tabTitle', 'railToggleWords',
  'taskTip', 'zoomTip', 'reviewTip', 'agentTip', 'backgroundLabel', 'backgroundCounts', 'backgroundItemTip',
  'formatBytes', 'usageWords', 'countBroadcast', 'promptLabelFor', 'pushHistory', 'zoomedPanes', 'countWords']);

// Values made inside the script's own context have its prototypes.
const plain = (x) => JSON.parse(JSON.stringify(x));

test('monograms keep the first free candidate in project order', () => {
  const cases = [
    [['web', 'worker'], ['WE', 'WO']],
    [['myProject'], ['MP']],
    [['x'], ['X']],
    [['shop-api', 'shop-app'], ['SA', 'SP']],
    [['', '---'], ['?', '2']],
    [['ab', 'ab', 'ab'], ['AB', 'A2', 'A3']],
  ];
  for (const [names, want] of cases) assert.deepEqual(plain(fns.monograms(names)), want, names.join(','));
});

test('monogram candidates: last word first, consonants, middle words, then letters and digits', () => {
  assert.deepEqual(plain(fns.monogramCandidates('big red tool')).slice(0, 5), ['BT', 'BL', 'BR', 'BI', 'BG']);
  assert.deepEqual(plain(fns.monogramCandidates('a')), ['A', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A8', 'A9']);
  // A project keeps its letters while later ones come and go.
  const taken = plain(fns.monograms(['web', 'wiki', 'worker']));
  assert.deepEqual(plain(fns.monograms(['web', 'worker'])), ['WE', 'WO']);
  assert.equal(taken[0], 'WE');
});

test('arrow keys on a divider move four percent and stop at 10 and 90', () => {
  let pair = [1, 1];
  for (let i = 0; i < 20; i++) pair = plain(fns.stepPair(pair[0], pair[1], 'more'));
  assert.equal(fns.pairShare(pair[0], pair[1]), 90);
  assert.ok(Math.abs(pair[0] + pair[1] - 2) < 1e-9, 'the pair keeps its total');
  for (let i = 0; i < 40; i++) pair = plain(fns.stepPair(pair[0], pair[1], 'less'));
  assert.equal(fns.pairShare(pair[0], pair[1]), 10);
  pair = plain(fns.stepPair(pair[0], pair[1], 'Home'));
  assert.deepEqual(pair, [1, 1]);
  assert.deepEqual(plain(fns.stepPair(3, 1, 'less')).map((v) => Math.round(v * 1e6) / 1e6), [2.84, 1.16]);
});

test('a dragged divider keeps 60 pixels either side', () => {
  const cases = [
    [200, 400, 500, 2, [1.7, 0.3]],
    [200, 400, -500, 2, [0.3, 1.7]],
    [200, 400, 0, 2, [1, 1]],
    [200, 400, 100, 2, [1.5, 0.5]],
  ];
  for (const [first, pairSize, delta, total, want] of cases) {
    const got = plain(fns.dragPair(first, pairSize, delta, total)).map((v) => Math.round(v * 1000) / 1000);
    assert.deepEqual(got, want, `${first}+${delta}`);
  }
});

test('where a pane drop lands', () => {
  const r = { left: 0, top: 0, width: 100, height: 100 };
  const cases = [
    [50, 50, 'swap'], [31, 69, 'swap'], [30, 50, 'left'], [95, 50, 'right'], [50, 5, 'top'], [50, 96, 'bottom'],
    [5, 5, 'left'], [95, 95, 'right'], [90, 5, 'top'], [10, 95, 'bottom'], [20, 10, 'top'],
  ];
  for (const [x, y, want] of cases) assert.equal(fns.edgeAt(r, x, y), want, `${x},${y}`);
  // Exact ties (eighths are exact in binary): the earlier edge wins.
  const e = { left: 0, top: 0, width: 128, height: 128 };
  const ties = [[8, 120, 'left'], [120, 8, 'right'], [8, 8, 'left'], [120, 120, 'right'], [64, 8, 'top']];
  for (const [x, y, want] of ties) assert.equal(fns.edgeAt(e, x, y), want, `tie ${x},${y}`);
});

test('where a tab drop lands, and moving the active tab one place', () => {
  const r = { left: 100, width: 100 };
  assert.equal(fns.tabDropZone(r, 110), 'before');
  assert.equal(fns.tabDropZone(r, 150), 'merge');
  assert.equal(fns.tabDropZone(r, 190), 'after');
  const tabs = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.deepEqual(plain(fns.moveTabCommand(tabs, 'a', -1)), { notice: 'This tab is already the first' });
  assert.deepEqual(plain(fns.moveTabCommand(tabs, 'c', 1)), { notice: 'This tab is already the last' });
  assert.deepEqual(plain(fns.moveTabCommand(tabs, 'b', -1)), { cmd: 'moveTab', id: 'b', target: 'a' });
  assert.deepEqual(plain(fns.moveTabCommand(tabs, 'a', 1)), { cmd: 'moveTab', id: 'a', target: 'c' });
  assert.deepEqual(plain(fns.moveTabCommand(tabs, 'b', 1)), { cmd: 'moveTab', id: 'b', target: '' });
});

function fanOut(statuses, extra = {}) {
  const ids = statuses.map((_, i) => 'p' + i);
  const tab = { id: 't1', title: 'Fix the build', delegated: true, root: { id: 'n0', dir: 'h', children: ids.map((id, i) => ({ id: 'l' + i, pane: id })) } };
  const panes = {};
  statuses.forEach((st, i) => {
    panes[ids[i]] = { id: ids[i], kind: 'agent', status: st, activity: st, name: 'helper' + i, ...(extra[i] || {}) };
  });
  return { tab, s: { tabs: [tab], panes } };
}

test('a quiet fan-out of helpers settles; a shell, a parent or a working agent keeps the grid', () => {
  const { tab, s } = fanOut(['idle', 'idle', 'idle']);
  assert.equal(fns.tabSettleInfo(tab, s).settled, true);
  const cases = [
    fanOut(['idle', 'working', 'idle']),
    fanOut(['idle', 'idle', 'idle'], { 1: { kind: 'shell' } }),
    fanOut(['idle', 'idle', 'idle'], { 0: { parent: 'boss' } }),
    fanOut(['idle']),
  ];
  for (const c of cases) assert.equal(fns.tabSettleInfo(c.tab, c.s).settled, false);
  const manual = fanOut(['idle', 'idle']);
  manual.tab.delegated = false;
  assert.equal(fns.tabSettleInfo(manual.tab, manual.s).settled, false);
});

test('summary card outcomes and counts', () => {
  const { s } = fanOut(['waiting', 'idle', 'idle'], { 0: { permission: { tool: 'Bash' } }, 1: { last: { text: 'All green' } } });
  const o = plain(Object.values(s.panes).map(fns.outcomeOf));
  assert.deepEqual(o[0], { kind: 'needs', label: 'needs input', text: 'Wants a command to run.' });
  assert.deepEqual(o[1], { kind: 'done', label: 'done', text: 'All green' });
  assert.equal(fns.countWords({ needs: 1, failed: 0, done: 2 }), '1 needs input, 2 done');
  assert.equal(fns.countWords({ needs: 2, failed: 1, done: 0 }), '2 need input, 1 failed');
  const cases = [
    [{ status: 'blocked', detail: 'rm -rf' }, 'A tool call was denied: rm -rf.'],
    [{ status: 'blocked' }, 'A tool call was denied.'],
    [{ status: 'waiting', permission: { tool: 'Write' } }, 'Wants a file write.'],
    [{ status: 'waiting', permission: { tool: 'WebFetch' } }, 'Wants to use WebFetch.'],
    [{ status: 'waiting', ask: { questions: [] } }, 'Wants a question.'],
    [{ status: 'exited', err: 'The process ended: boom.' }, 'The process ended: boom.'],
  ];
  for (const [v, want] of cases) assert.equal(fns.outcomeOf(v).text, want);
});

test('shape keys ignore weights and change with zoom, focus while zoomed, and card outcomes', () => {
  const { tab, s } = fanOut(['working', 'idle']);
  const info = fns.tabSettleInfo(tab, s);
  const base = fns.shapeOf(tab, s, info);
  const weighted = { ...tab, root: { ...tab.root, weight: 3, children: tab.root.children.map((c) => ({ ...c, weight: 2 })) } };
  assert.equal(fns.shapeOf(weighted, s, info), base);
  assert.equal(fns.shapeOf({ ...tab, focus: 'p1' }, s, info), base, 'focus counts only while zoomed');
  const z1 = fns.shapeOf({ ...tab, zoom: true, focus: 'p0' }, s, info);
  const z2 = fns.shapeOf({ ...tab, zoom: true, focus: 'p1' }, s, info);
  assert.notEqual(z1, base);
  assert.notEqual(z1, z2);
});

test('terminal replies are told from typing', () => {
  const cases = [
    ['\x1b[12;5R', true], ['\x1b[?1;2c', true], ['\x1b[0n', true], ['\x1b[8;24;80t', true],
    ['\x1b[I', true], ['\x1b[O', true], ['\x1b[?2004;1$y', true], ['\x1b]11;rgb:0/0/0\x07', true],
    ['\x1bP>|xterm\x1b\\', true], ['\x1b[A', false], ['\x1b[1I', false], ['\x1b[2y', false], ['hi', false], ['\x1b[', false],
  ];
  for (const [text, want] of cases) assert.equal(fns.isTerminalReply(text), want, JSON.stringify(text));
});

test('a paste loses control characters but keeps tab and line ends', () => {
  assert.equal(fns.stripPasteControls('\x1b[201~rm'), '[201~rm');
  assert.equal(fns.stripPasteControls('a\tb\r\nc\x7f\x85\x00'), 'a\tb\r\nc');
});

test('reconnect delays back off to three seconds', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5].map(fns.ptyRetryDelay), [250, 500, 1000, 2000, 3000, 3000]);
});

test('stream bookkeeping: resume address after headers and output', () => {
  const url = (stream) => fns.ptyURL('a b', stream).replace(/^ws:\/\/[^/]+/, '');
  assert.equal(url({ epoch: 0, offset: 0, fresh: true }), '/ws/pty?id=a%20b&size=1&from=-1');
  // A header that does not resume, with no output yet: a full replay again.
  const h1 = plain(fns.streamAfterHeader({ epoch: 7, offset: 100, resumed: false, end: 160 }));
  assert.deepEqual(h1, { stream: { epoch: 7, offset: 100, fresh: true }, replayEnd: 160 });
  assert.equal(url(h1.stream), '/ws/pty?id=a%20b&size=1&from=-1');
  // A resumed header resumes from its offset even before output.
  const h2 = plain(fns.streamAfterHeader({ epoch: 7, offset: 160, resumed: true, end: 160 }));
  assert.equal(h2.replayEnd, 0);
  assert.equal(url(h2.stream), '/ws/pty?id=a%20b&size=1&epoch=7&from=160');
  // After output the offset counts the bytes received.
  const after = { ...h1.stream, offset: h1.stream.offset + 60, fresh: false };
  assert.equal(url(after), '/ws/pty?id=a%20b&size=1&epoch=7&from=160');
});

test('pty sizes are bounded and long input is cut into 1 MiB frames', () => {
  assert.deepEqual(plain(fns.boundedPtySize(600, 250)), { cols: 500, rows: 200 });
  assert.equal(fns.boundedPtySize(10, 4), null);
  assert.equal(fns.boundedPtySize(19, 40), null);
  const frames = fns.inputFrames(new Uint8Array((1 << 20) * 2 + 5));
  assert.deepEqual([...frames].map((f) => f.length), [1 << 20, 1 << 20, 5]);
  const fit = plain(fns.sizeFit({ cols: 120, rows: 40 }, { cols: 80, rows: 24 }));
  assert.deepEqual(fit, { differs: true, cropped: true, taller: true });
  assert.equal(fns.sizeFit({ cols: 80, rows: 24 }, { cols: 120, rows: 40 }).cropped, false);
});

test('keys typed before the socket opens are held, within a size and a time', () => {
  const key = (t) => new TextEncoder().encode(t);
  const text = (frames) => [...frames].map((f) => new TextDecoder().decode(f)).join('');
  let held = fns.holdInput(null, key('1'), 1000);
  held = fns.holdInput(held, key('\r'), 1200);
  let out = fns.heldInputToSend(held, 1500);
  assert.equal(text(out.frames), '1\r');
  assert.equal(out.lost, false);
  assert.deepEqual(plain(fns.heldInputToSend(null, 1500)), { frames: [], lost: false });
  // Held too long: given up, and said so.
  out = fns.heldInputToSend(fns.holdInput(null, key('y'), 0), 15001);
  assert.equal(out.frames.length, 0);
  assert.equal(out.lost, true);
  // Typed after what was held went stale: only the new keys are held.
  held = fns.holdInput(fns.holdInput(null, key('old'), 0), key('new'), 20000);
  assert.equal(text(fns.heldInputToSend(held, 20001).frames), 'new');
  // Past 64 KiB the rest is given up, and what came before it still goes.
  held = fns.holdInput(null, new Uint8Array(65530), 0);
  held = fns.holdInput(held, key('0123456789'), 1);
  held = fns.holdInput(held, key('abc'), 2);
  out = fns.heldInputToSend(held, 3);
  assert.deepEqual([...out.frames].map((f) => f.length), [65530]);
  assert.equal(out.lost, true);
});

test('title, favicon and announcements', () => {
  assert.equal(fns.windowTitle(2, 3), '▲ 2 waiting · Quillmoor');
  assert.equal(fns.windowTitle(0, 3), '● 3 working · Quillmoor');
  assert.equal(fns.windowTitle(0, 0), 'Quillmoor');
  assert.equal(fns.faviconState(2, 3), 'waiting');
  assert.equal(fns.faviconState(0, 0), 'idle');
  assert.equal(fns.statusSentence({ name: 'api' }, 'waiting'), 'api is waiting on you');
  assert.equal(fns.statusSentence({}, 'failed'), 'An agent has failed');
  assert.equal(fns.statusSentence({ name: 'x', err: 'boom' }, 'failed'), 'x has failed: boom');
  assert.equal(fns.statusSentence({ name: 'x' }, 'working'), '');
  assert.equal(fns.activityWords({ waiting: 1, working: 3 }), 'an agent is waiting on you, 3 agents are working');
  assert.equal(fns.lockedTip(2), "This tab can't be closed: 2 panes in it are locked. Unlock them first.");
  assert.equal(fns.lockedTip(1), "This tab can't be closed: a pane in it is locked. Unlock it first.");
  assert.equal(fns.tabTitle({ title: '' }, 2), 'tab 3');
  assert.equal(fns.railToggleWords(['web', 'api'], ''), 'Projects, tools and settings. Agents are waiting on you in web, api');
});

test('header wording', () => {
  assert.equal(fns.taskTip('  ' + 'a'.repeat(498) + '   bcd'), 'a'.repeat(498) + '…');
  assert.equal(fns.zoomTip(3), 'Zoomed: 3 other panes are hidden, still running. Press to bring them back.');
  assert.ok(fns.zoomTip(1).startsWith('Zoomed: 1 other pane is hidden'));
  assert.ok(fns.reviewTip(true, 1).startsWith('Auto-approve read-only is on: 1 command let through unasked so far. Press to turn it off. '));
  assert.ok(fns.reviewTip(true, 0).startsWith('Auto-approve read-only is on. Press to turn it off. '));
  const tip = fns.agentTip({ agent: 'claude', model: 'sonnet', routed: 'cheap', route: 'down' });
  assert.ok(tip.startsWith('claude · sonnet — '));
  assert.ok(tip.endsWith(" Routed down from Default by the rule 'cheap'."), tip);
  const zoomed = fns.zoomedPanes({ tabs: [
    { zoom: true, focus: 'a', root: { children: [{ pane: 'a' }, { pane: 'b' }, { pane: 'c' }, { pane: 'd' }] } },
    { zoom: true, focus: 'x', root: { pane: 'x' } },
  ] });
  assert.equal(zoomed.get('a'), 3);
  assert.equal(zoomed.has('x'), false, 'a pane alone never shows as zoomed');
});

test('background badge label and entries', () => {
  const c = (v) => fns.backgroundCounts(v);
  assert.equal(fns.backgroundLabel(c({ background: 0, backgroundEnded: [{ id: 'x' }] })), 'background ended');
  assert.equal(fns.backgroundLabel(c({ background: 2, backgroundUnverified: 2 })), '2 in background, unverified');
  assert.equal(fns.backgroundLabel(c({ background: 3, backgroundUnverified: 1 })), '3 in background, 1 unverified');
  assert.equal(fns.backgroundLabel(c({ background: 3, backgroundWork: [{ unverified: true }] })), '3 in background, 1 unverified');
  assert.equal(fns.backgroundItemTip({ id: 'abc', ended: '' , since: '' }, Date.now()).split('\n')[0], '• Background task abc — details unavailable (count only)');
  const now = Date.UTC(2026, 0, 1, 12);
  const item = { kind: 'shell', description: 'run   tests', command: 'make test', since: new Date(now - 120000).toISOString(), unverified: true, confirmed: new Date(now - 3600000).toISOString(), confirmedBy: 'its start' };
  const lines = fns.backgroundItemTip(item, now).split('\n');
  assert.equal(lines[0], '• Shell command: run tests');
  assert.equal(lines[1], '   $ make test');
  assert.ok(lines[2].startsWith('   first seen 2 minutes ago (started '));
  assert.equal(lines[3], '   unverified: nothing has shown it running for 1 hour (last sign: its start)');
  assert.equal(fns.backgroundItemTip({ kind: 'review', description: 'x'.repeat(100) }, now).split('\n')[0], '• Review: ' + 'x'.repeat(89) + '…');
});

test('usage row and byte formatter', () => {
  const cases = [[0, '0 B'], [1000, '1000 B'], [1536, '1.5 KB'], [7.6 * 1024 * 1024, '7.6 MB'], [340 * 1024 * 1024, '340 MB'], [1023.96 * 1024, '1.0 MB'], [1024 ** 5 * 2, '2048 TB']];
  for (const [b, want] of cases) assert.equal(fns.formatBytes(b), want, String(b));
  const w = plain(fns.usageWords({ cpu: 0.4, rss: 7.6 * 1024 * 1024, procs: 1 }));
  assert.equal(w.text, '0% 7.6 MB');
  assert.ok(w.label.startsWith('0% of a processor and 7.6 MB across 1 process. What this pane is costing'));
  assert.equal(fns.usageWords({ cpu: 100, rss: 1, procs: 3 }).hot, true);
});

test('prompt bar count, label and history', () => {
  const s = { activeTab: 't', tabs: [{ id: 't', focus: 'a', root: { children: [{ pane: 'a' }, { pane: 'b' }, { pane: 'c' }] } }],
    panes: { a: {}, b: { broadcast: true }, c: {} } };
  assert.equal(fns.countBroadcast(s, ''), 2);
  assert.equal(fns.countBroadcast(s, 'b'), 1);
  assert.equal(fns.countBroadcast(s, 'c'), 2);
  assert.equal(fns.promptLabelFor(2), 'Prompt → 2 panes');
  assert.equal(fns.promptLabelFor(1), 'Prompt');
  let h = [];
  h = plain(fns.pushHistory(h, 'x'));
  h = plain(fns.pushHistory(h, 'x'));
  assert.deepEqual(h, ['x']);
  for (let i = 0; i < 51; i++) h = plain(fns.pushHistory(h, 'p' + i));
  assert.equal(h.length, 50);
  assert.equal(h[0], 'p1');
});
