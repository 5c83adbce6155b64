// The Team panel against the stand-in window server, with pictures of a
// working team: the roster, the announcements of pushes, messages drawn as
// text, the filter, moves that need a note, and a command left unanswered.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { launch, until, untilNotice } from '../support/browser.mjs';
import { helloMessage, stateMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const T0 = '2026-01-02T10:00:00Z';
const USER = { name: 'the user', user: true };
const MANAGER = { name: 'lead', role: 'manager', pane: 'p1' };

const ROSTER = [
  { pane: 'p1', name: 'lead', role: 'manager', agent: 'claude', model: 'opus', status: 'idle', activity: 'idle', unread: 2,
    task: { id: 'T1', title: 'Plan it', state: 'in-progress' } },
  { pane: 'p2', name: 'helper', peer: 'pane two', role: 'worker', status: 'exited', activity: 'exited', finished: true },
];

function task(id, state, extra = {}) {
  return { id, title: 'Task ' + id, state, owner: 'unassigned', notes: 0, creator: USER, updated: T0, moves: [], ...extra };
}

function picture({ tasks, messages } = {}) {
  return {
    type: 'team', root: '/tmp/p', project: 'p', hasManager: true, roster: ROSTER,
    counts: { panes: 2, live: 1, tasks: { 'in-progress': 1 }, open: 1, messages: 0, unread: 0, unseen: 0 },
    tasks: tasks || [task('T1', 'in-progress', { moves: [{ to: 'in-review' }, { to: 'blocked', needNote: true }] })],
    messages: messages || [],
  };
}

function message(id, text, extra = {}) {
  return { id, from: MANAGER, to: 'p2', toName: 'helper', toRole: 'worker', time: T0, text, ...extra };
}

async function withTeam(fn, theme = 'dark') {
  const state = stateMessage();
  state.agents = { ...state.agents, roles: [{ id: 'manager', name: 'Manager' }, { id: 'worker', name: 'Worker' }] };
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage({ theme }), state] }, async (page, server) => {
    await page.evaluate(() => window.__qm.views.openTeam());
    await until(() => server.received.some((c) => c.cmd === 'teamWatch'), 'teamWatch');
    assert.deepEqual(server.received.find((c) => c.cmd === 'teamWatch'), { cmd: 'teamWatch', root: '/tmp/p' });
    assert.equal(await page.textContent('#team-panel'), 'Reading the team…');
    server.broadcast(picture());
    await until(() => page.$('.tm-member'), 'the roster');
    await fn(page, server);
  });
}

const sent = (server, cmd) => server.received.filter((c) => c.cmd === cmd);

test('the roster shows each member, and closing the finished one asks first', async () => {
  await withTeam(async (page, server) => {
    const rows = await page.$$eval('.tm-member', (ns) => ns.map((n) => n.textContent));
    assert.match(rows[0], /lead.*claude · opus.*T1 · In progress: Plan it.*2 unread by the agent/);
    assert.match(rows[1], /helper.*no task/);
    assert.equal(await page.textContent('.tm-head'), '2 agents');
    assert.equal(await page.$('#team-start'), null, 'a team with a manager is not offered another');
    assert.equal(await page.getAttribute('#team-member-p2 .tm-name', 'data-tip'), 'helper (pane name pane two)');
    assert.equal(await page.isDisabled('.tm-member[data-key="p1"] .tm-close'), true);
    await page.click('#team-close-finished');
    await until(async () => (await page.textContent('#overlay-title')) === 'Close 1 finished pane?', 'the question');
    assert.equal(await page.textContent('#ask-body'), 'helper (Worker). Each is checked again as it closes, and one that has started working is left open.');
    await page.click('#ask-ok');
    await until(() => sent(server, 'teamClose').length === 1, 'teamClose sent');
    const close = sent(server, 'teamClose')[0];
    assert.deepEqual(close.panes, ['p2']);
    server.broadcast({ type: 'teamResult', req: close.req, op: 'teamClose', ok: true, closed: 0, skipped: ['helper: it is working again'] });
    await untilNotice(page, 'No pane was closed. Left open: helper: it is working again', 'the close notice');
    assert.ok(await page.$eval('#notice .toast', (n) => n.classList.contains('error')));
  });
});

test('pushes announce new messages and moved tasks, and messages are shown as text', async () => {
  await withTeam(async (page, server) => {
    await page.click('#overlay-tab-messages');
    const fresh = [message(3, '<b>x</b>'), message(2, 'second', { cut: true }), message(1, 'first', { from: USER, read: true })];
    const moved = ['T1', 'T2', 'T3', 'T4'];
    server.broadcast(picture({ tasks: moved.map((id) => task(id, 'planned')) }));
    await until(async () => (await page.$$('.tm-msg')).length === 0 && !!(await page.$('#team-text')), 'the empty list');
    server.broadcast(picture({ tasks: moved.map((id) => task(id, 'done')), messages: fresh }));
    await until(async () => (await page.$$('.tm-msg')).length === 3, 'the messages');
    assert.match(await page.textContent('#announcer'), /2 new messages\. T1 is now done\. T2 is now done\. T3 is now done\. 1 more tasks moved/);
    const first = await page.$eval('.tm-msg', (n) => ({ text: n.querySelector('.tm-text').textContent, bold: n.querySelectorAll('b').length, meta: n.querySelector('.tm-meta').textContent }));
    assert.equal(first.text, '<b>x</b>');
    assert.equal(first.bold, 0);
    // An earlier day is written with its date.
    assert.match(first.meta, /^lead \(Manager\) to helper \(Worker\) · 2026-01-0[12] \d\d:\d\d · new, unread by the agent$/);
    assert.match(await page.$$eval('.tm-msg', (ns) => ns[2].textContent), /^you to helper \(Worker\).*read by the agent/);

    // The whole text of a cut message is fetched and kept across pushes.
    await page.click('.tm-msg[data-key="msg-2"] button:has-text("Show all")');
    await until(() => sent(server, 'msgList').length === 1, 'msgList sent');
    assert.deepEqual(sent(server, 'msgList')[0], { cmd: 'msgList', root: '/tmp/p', msgId: 2 });
    server.broadcast({ type: 'messages', root: '/tmp/p', messages: [{ ...message(2, 'second, and all the rest') }] });
    await until(async () => (await page.textContent('.tm-msg[data-key="msg-2"] .tm-text')) === 'second, and all the rest', 'the whole text');

    // The filter keeps messages to or from a pane.
    await page.selectOption('#team-filter', 'pane:p1');
    assert.equal((await page.$$('.tm-msg')).length, 2);
    await page.selectOption('#team-filter', 'role:worker');
    assert.equal((await page.$$('.tm-msg')).length, 3);
  });
});

test('a move that needs a note waits for one, and a command without an answer frees its area after ten seconds', async () => {
  await withTeam(async (page, server) => {
    // The page's clock, so that the ten seconds pass when the test says.
    await page.clock.install();
    await page.click('#team-member-task-p1');
    await until(() => sent(server, 'taskGet').length === 1, 'the full task asked for');
    assert.deepEqual(sent(server, 'taskGet')[0], { cmd: 'taskGet', root: '/tmp/p', id: 'T1', req: 'detail' });
    server.broadcast({ type: 'teamResult', req: 'detail', op: 'taskGet', ok: true,
      task: { ...task('T1', 'in-progress'), body: 'Plan <i>it</i>', created: T0, canAssign: true, canEdit: true,
        noteList: [{ author: MANAGER, time: T0, text: 'a <b>note</b>' }], notes: 1 } });
    await until(async () => (await page.textContent('#team-panel')).includes('a <b>note</b>'), 'the notes');
    assert.equal(await page.textContent('.tm-body'), 'Plan <i>it</i>');
    assert.equal(await page.textContent('label[for="team-branch"]'), 'Branch', 'the branch field is named on screen');
    // The menu opens over the history, beside an Add note of its own height
    // that does not move.
    const box = (sel) => page.$eval(sel, (n) => { const r = n.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, height: r.height }; });
    const noteGo = await box('#team-note-go');
    assert.equal((await box('#team-move-detail-T1')).height, noteGo.height);
    await page.click('#team-move-detail-T1');
    await until(() => page.$('.tm-menu'), 'the move menu');
    assert.deepEqual(await box('#team-note-go'), noteGo);
    const [button, menu] = [await box('#team-move-detail-T1'), await box('.tm-menu')];
    assert.ok(menu.top >= button.bottom && Math.abs(menu.left - button.left) < 1, 'the menu hangs under its button');
    const items = () => page.$$eval('.tm-menu [role="menuitem"]', (ns) => ns.map((n) => [n.textContent, n.disabled]));
    assert.deepEqual(await items(), [['Move to in review', false], ['Move to blocked needs a note', true]]);
    await page.fill('#team-note', 'waiting on the API');
    await until(async () => JSON.stringify(await items()) === JSON.stringify([['Move to in review', false], ['Move to blocked', false]]), 'the move enabled');
    await page.click('.tm-menu [role="menuitem"]:has-text("blocked")');
    await until(() => sent(server, 'taskStatus').length === 1, 'taskStatus sent');
    const move = sent(server, 'taskStatus')[0];
    assert.equal(move.text, 'waiting on the API');
    assert.equal(move.state, 'blocked');
    assert.equal(await page.isDisabled('#team-note-go'), true, 'the area waits for its answer');
    // No answer: after ten seconds the area is free again and says so.
    await page.clock.fastForward(10000);
    await until(async () => (await page.textContent('#team-panel')).includes('No answer from Quillmoor. Check the connection and try again.'), 'the time-out');
    assert.equal(await page.isDisabled('#team-note-go'), false);
    // A late refusal finds nothing pending and becomes an error notice.
    server.broadcast({ type: 'teamResult', req: move.req, op: 'taskStatus', ok: false, error: 'the move is not allowed' });
    await untilNotice(page, 'the move is not allowed', 'the late refusal');
  });
});

test('the keyboard stays in the panel when a form closes, a menu closes or a move is chosen', async () => {
  await withTeam(async (page, server) => {
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.click('#overlay-tab-tasks');
    await page.click('#team-add-toggle');
    assert.equal(await focused(), 'team-add-title');
    await page.keyboard.type('Write it down');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'taskAdd').length === 1, 'taskAdd sent');
    server.broadcast({ type: 'teamResult', req: sent(server, 'taskAdd')[0].req, op: 'taskAdd', ok: true, task: task('T2', 'planned') });
    await until(async () => !(await page.$('#team-add-form')), 'the form closed');
    assert.equal(await focused(), 'team-add-toggle', 'back on the button that opened the form');

    // A card's menu: Escape gives the keyboard back to its button, a move
    // puts it on the card while the button waits.
    await page.focus('#team-move-card-T1');
    await page.keyboard.press('Enter');
    await until(async () => (await page.evaluate(() => document.activeElement.getAttribute('role'))) === 'menuitem', 'the menu');
    await page.keyboard.press('Escape');
    assert.equal(await focused(), 'team-move-card-T1');
    await page.keyboard.press('Enter');
    await until(() => page.$('.tm-menu'), 'the menu again');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'taskStatus').length === 1, 'taskStatus sent');
    assert.equal(await focused(), 'team-card-T1');
  });
});

test('a control that goes leaves the keyboard in the panel, titles count characters, and a long branch stays on its card', async () => {
  await withTeam(async (page, server) => {
    // The last finished member went: its button with it.
    await page.focus('#team-close-finished');
    server.broadcast({ ...picture(), roster: [ROSTER[0]] });
    await until(async () => !(await page.$('#team-close-finished')), 'the button gone');
    await until(() => page.evaluate(() => document.getElementById('overlay-panel').contains(document.activeElement)), 'the keyboard in the panel');

    // 150 characters outside the first plane are 300 UTF-16 units.
    await page.click('#overlay-tab-tasks');
    await page.click('#team-add-toggle');
    const chars = () => page.evaluate(() => Array.from(document.getElementById('team-add-title').value).length);
    await page.keyboard.insertText('\u{2000B}'.repeat(150));
    assert.equal(await chars(), 150);
    await page.keyboard.insertText('\u{2000B}'.repeat(100));
    assert.equal(await chars(), 200);

    server.broadcast(picture({ tasks: [task('T1', 'in-progress', { branch: 'feature/' + 'x'.repeat(150) })] }));
    await until(() => page.$('#team-board .branch, .tm-card .branch'), 'the branch on the card');
    const fits = await page.evaluate(() => {
      const b = document.querySelector('.tm-card .branch').getBoundingClientRect();
      const c = document.querySelector('.tm-card').getBoundingClientRect();
      return b.right <= c.right + 0.5;
    });
    assert.ok(fits, 'the branch wraps inside its card');
  });
});

test('an open task follows two changes in one second, a card refused a move says so on the board, and a note typed for one task is not another\'s', async () => {
  await withTeam(async (page, server) => {
    const detail = (t) => server.broadcast({ type: 'teamResult', req: 'detail', op: 'taskGet', ok: true,
      task: { ...t, body: '', created: T0, canAssign: true, canEdit: true, noteList: [] } });
    await page.click('#overlay-tab-tasks');
    await page.click('#team-card-T1');
    await until(() => sent(server, 'taskGet').length === 1, 'the task asked for');
    detail(task('T1', 'in-progress'));
    await until(() => page.$('#team-note'), 'the open task');
    await page.fill('#team-note', 'meant for T1');
    // Changed again in the same second: same time, same notes, new owner.
    server.broadcast(picture({ tasks: [task('T1', 'in-progress', { owner: 'worker Bob' }), task('T2', 'planned')] }));
    await until(() => sent(server, 'taskGet').length === 2, 'the task asked for again');

    await page.click('#team-back');
    server.broadcast(picture({ tasks: [task('T1', 'in-progress'), task('T2', 'planned', { moves: [{ to: 'in-progress' }] })] }));
    await until(() => page.$('#team-move-card-T2'), 'the board');
    await page.click('#team-move-card-T2');
    await until(() => page.$('.tm-menu [role="menuitem"]'), 'the card menu');
    await page.click('.tm-menu [role="menuitem"]');
    await until(() => sent(server, 'taskStatus').length === 1, 'the move sent');
    server.broadcast({ type: 'teamResult', req: sent(server, 'taskStatus')[0].req, op: 'taskStatus', ok: false,
      error: 'T2 is cancelled and cannot go straight to in-progress' });
    await until(async () => (await page.textContent('#team-panel')).includes('T2 is cancelled and cannot go straight to in-progress'), 'the refusal on the board');

    await page.click('#team-card-T2');
    await until(() => page.$('#team-note'), 'the other task');
    assert.equal(await page.inputValue('#team-note'), '');
    assert.ok(!(await page.textContent('#team-panel')).includes('cannot go straight'), 'the board\'s refusal stays on the board');
  });
});

test('a message sent leaves the box empty, though the keyboard stays in it through the redraw', async () => {
  await withTeam(async (page, server) => {
    await page.click('#overlay-tab-messages');
    await until(() => page.$('#team-text'), 'the message box');
    const to = await page.$$eval('#team-to option', (ns) => ns.map((n) => n.value));
    await page.selectOption('#team-to', to[to.length - 1]);
    await page.fill('#team-text', 'hello there');
    await page.focus('#team-text');
    await page.keyboard.press('Control+Enter');
    await until(() => sent(server, 'msgSend').length === 1, 'the message sent');
    server.broadcast({ type: 'teamResult', req: sent(server, 'msgSend')[0].req, op: 'msgSend', ok: true, sent: 1 });
    await untilNotice(page, 'Message sent to 1 pane', 'the notice');
    await until(async () => (await page.inputValue('#team-text')) === '', 'the box emptied');
    assert.equal(await page.inputValue('#team-text'), '');
  });
});

test('Escape on another tab closes the panel, not the task left open on the board', async () => {
  await withTeam(async (page) => {
    await page.click('#overlay-tab-tasks');
    await page.click('#team-card-T1');
    await until(() => page.$('#team-back'), 'the open task');
    await page.click('#overlay-tab-messages');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the panel closed');
  });
});

for (const theme of ['dark', 'light']) {
  test(`a working team's roster, board, open task and messages pass the accessibility check (${theme})`, async () => {
    await withTeam(async (page, server) => {
      await assertAccessible(page, 'the roster', { within: '#overlay-panel' });
      await page.click('#overlay-tab-tasks');
      await page.click('#team-move-card-T1');
      await assertAccessible(page, 'the board with a move menu', { within: '#overlay-panel' });
      await page.keyboard.press('Escape');
      await page.click('#team-card-T1');
      await until(() => page.$('#team-back'), 'the task');
      await assertAccessible(page, 'one task', { within: '#overlay-panel' });
      await page.click('#overlay-tab-messages');
      server.broadcast(picture({ messages: [message(2, 'second', { cut: true }), message(1, 'first', { from: USER, read: true, seen: true })] }));
      await until(async () => (await page.$$('.tm-msg')).length === 2, 'the messages');
      await assertAccessible(page, 'the messages', { within: '#overlay-panel' });
    }, theme);
  });
}

test('a refusal gives up only the role start asked last; one asked before it still reveals its pane', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, async (page, server) => {
    await page.evaluate(() => {
      window.__qm.views.pendRoleStart('role-A');
      window.__qm.views.pendRoleStart('role-B');
    });
    server.broadcast({ type: 'notice', text: 'Could not start the worker: no such agent', error: true });
    // B was refused; its late answer, had it come, is not taken.
    server.broadcast({ type: 'agentStarted', id: 'role-B', paneId: 'p3' });
    server.broadcast({ type: 'agentStarted', id: 'role-A', paneId: 'p2' });
    await until(() => sent(server, 'revealPane').length, 'the pane revealed');
    assert.deepEqual(sent(server, 'revealPane'), [{ cmd: 'revealPane', id: 'p2' }]);
  });
});

// The Start a team dialog over a catalog with a manager role, its goal typed.
async function withStartTeam(fn) {
  const state = stateMessage();
  state.agents = { ...state.agents, roles: [{ id: 'manager', name: 'Manager' }] };
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), state] }, async (page, server) => {
    await page.evaluate(() => window.__qm.views.openStartTeam());
    await until(() => page.$('#start-team-goal'), 'the start dialog');
    await page.fill('#start-team-goal', 'Make the tests pass');
    await fn(page, server);
  });
}

test('a start pressed twice before its answer starts one manager; after a refusal it can be pressed again', async () => {
  await withStartTeam(async (page, server) => {
    await page.dblclick('#start-team-go');
    await page.focus('#start-team-goal');
    await page.keyboard.press('Control+Enter');
    await until(() => sent(server, 'startAgent').length === 1, 'startAgent');
    // Nothing more goes out while the first is unanswered.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(sent(server, 'startAgent').length, 1);
    server.broadcast({ type: 'notice', text: 'Could not start the manager: no such agent', error: true });
    await untilNotice(page, 'Could not start the manager: no such agent', 'the refusal');
    await page.click('#start-team-go');
    await until(() => sent(server, 'startAgent').length === 2, 'the second start');
  });
});

test('a start answered after its dialog was left closes no other dialog opened since', async () => {
  await withStartTeam(async (page, server) => {
    await page.click('#start-team-go');
    await until(() => sent(server, 'startAgent').length === 1, 'startAgent');
    const id = sent(server, 'startAgent')[0].id;
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the dialog left');
    // The dialog again, for another team's goal.
    await page.evaluate(() => window.__qm.views.openStartTeam());
    await until(() => page.$('#start-team-goal'), 'the start dialog again');
    await page.fill('#start-team-goal', 'Another goal');
    server.broadcast({ type: 'agentStarted', id, paneId: 'p2' });
    await until(() => sent(server, 'revealPane').length === 1, 'the new pane revealed');
    assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), false);
    assert.equal(await page.inputValue('#start-team-goal'), 'Another goal');
  });
});

test("a question about another git command leaves a start that is out as it is: pressed again, nothing more goes", async () => {
  await withStartTeam(async (page, server) => {
    await page.click('#start-team-go');
    await until(() => sent(server, 'startAgent').length === 1, 'startAgent');
    let asked = false;
    page.once('dialog', (d) => {
      asked = true;
      d.dismiss();
    });
    server.broadcast({ type: 'gitWarn', resend: 'commit', path: '/tmp/p', text: 'a filter nobody accepted', items: ['filter.x.clean'], seen: 's1' });
    await until(() => asked, 'the question');
    await page.click('#start-team-go');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(sent(server, 'startAgent').length, 1);
  });
});

test('the dialog that sent a start, drawn again after its help, closes on the answer', async () => {
  await withStartTeam(async (page, server) => {
    await page.click('#start-team-go');
    await until(() => sent(server, 'startAgent').length === 1, 'startAgent');
    const id = sent(server, 'startAgent')[0].id;
    await page.click('.overlay-help');
    await until(() => page.$('.overlay-back'), 'the help, over the dialog');
    await page.click('.overlay-back');
    await until(() => page.$('#start-team-goal'), 'the same dialog again');
    server.broadcast({ type: 'agentStarted', id, paneId: 'p2' });
    await until(() => sent(server, 'revealPane').length === 1, 'the new pane revealed');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the dialog closed');
  });
});

test('marking a message seen keeps the keyboard on it and the sheet where it was; each tab keeps its own scroll; a move asked here is announced once', async () => {
  await withTeam(async (page, server) => {
    const many = Array.from({ length: 30 }, (_, i) => message(30 - i, 'note ' + (30 - i)));
    await page.click('#overlay-tab-messages');
    server.broadcast(picture({ messages: many }));
    await until(async () => (await page.$$('.tm-msg')).length === 30, 'the messages');
    const body = '#overlay-body';
    // A message half way down, scrolled to the middle of the sheet.
    await page.$eval('.tm-msg[data-key="msg-15"]', (n) => n.scrollIntoView({ block: 'center' }));
    const scrolled = await page.$eval(body, (n) => n.scrollTop);
    assert.ok(scrolled > 0, 'the list is longer than the sheet');
    await page.click('.tm-msg[data-key="msg-15"] button:has-text("Mark seen")');
    await until(() => sent(server, 'msgSeen').length === 1, 'msgSeen sent');
    server.broadcast({ type: 'teamResult', req: sent(server, 'msgSeen')[0].req, op: 'msgSeen', ok: true });
    server.broadcast(picture({ messages: many.map((m) => (m.id === 15 ? { ...m, seen: true } : m)) }));
    await until(async () => !(await page.$('.tm-msg[data-key="msg-15"] button')), 'the message seen');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'msg-15');
    assert.equal(await page.$eval(body, (n) => n.scrollTop), scrolled);

    // Tasks opens at its top, and Messages again where it was left.
    await page.click('#overlay-tab-tasks');
    await until(() => page.$('#team-move-card-T1'), 'the board');
    assert.equal(await page.$eval(body, (n) => n.scrollTop), 0);
    await page.click('#overlay-tab-messages');
    await until(() => page.$('.tm-msg'), 'the messages again');
    assert.equal(await page.$eval(body, (n) => n.scrollTop), scrolled);

    // A move chosen here: its answer and the push that shows it say it once.
    await page.click('#overlay-tab-tasks');
    await page.click('#team-move-card-T1');
    await until(() => page.$('.tm-menu [role="menuitem"]'), 'the card menu');
    await page.click('.tm-menu [role="menuitem"]:has-text("in review")');
    await until(() => sent(server, 'taskStatus').length === 1, 'the move sent');
    server.broadcast({ type: 'teamResult', req: sent(server, 'taskStatus')[0].req, op: 'taskStatus', ok: true });
    server.broadcast(picture({ tasks: [task('T1', 'in-review')] }));
    await until(() => page.$('#team-card-T1'), 'the board after the move');
    await until(async () => (await page.textContent('#announcer')).includes('T1 moved to in review'), 'the announcement');
    const said = await page.$$eval('#announcer > div', (ns) => ns.map((n) => n.textContent));
    assert.equal(said.filter((t) => t.includes('T1')).length, 1, JSON.stringify(said));
  });
});
