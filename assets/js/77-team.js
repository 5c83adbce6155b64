// The Team panel: one project's team as a wide sheet with three tabs, the
// agents in it, the shared task board and the messages between them, from
// which the user also steers the team. Everything comes from the instance's
// "team" pushes and the answers to the panel's commands; who may move what
// where is the instance's rule, never repeated here. Titles, notes and
// messages are agents' words: they are always set as text, never as markup.
// Also the small "Start a team" dialog the panel offers when no manager runs.

const TEAM_COLUMNS = [
  { id: 'planned', label: 'Planned' },
  { id: 'assigned', label: 'Assigned' },
  { id: 'in-progress', label: 'In progress' },
  { id: 'in-review', label: 'In review' },
  { id: 'done', label: 'Done' },
];
const TEAM_SIDE = [
  { id: 'blocked', label: 'Blocked' },
  { id: 'cancelled', label: 'Cancelled' },
];
const TEAM_STATE_NAME = Object.fromEntries([...TEAM_COLUMNS, ...TEAM_SIDE].map((c) => [c.id, c.label]));
const TEAM_TABS = [
  { id: 'roster', label: 'Roster' },
  { id: 'tasks', label: 'Tasks' },
  { id: 'messages', label: 'Messages' },
];
const TEAM_MESSAGE_BYTES = 8192;
const TEAM_BUSY_MS = 10000;
const TEAM_HOLD_MS = 400;
const TEAM_DESK_ONLY = 'The Team panel is used on the machine Quillmoor runs on, not from a window reached through the relay';
const TEAM_NO_ANSWER = 'No answer from Quillmoor. Check the connection and try again.';

let team = null;
const teamUI = {
  root: '',
  tab: 'roster',
  open: '',
  detail: null,
  asked: '',
  addOpen: false,
  sideOpen: false,
  extra: null,
  filter: '',
  full: {},
  errs: {},
  busy: new Set(),
  pending: new Map(),
  deferred: 0,
  picking: null,
  menu: '',
  focusTo: '',
  drawn: '',
  gone: '',
  formError: '',
  // Moves this window asked for, by task id: their own answer announces
  // them, so the push that shows the same move does not say it again.
  ownMoves: new Map(),
  // Each tab's own scroll position, so a tab opens where it was left.
  scrolls: {},
  draft: { title: '', body: '', role: '', branch: '', note: '', assign: '', branchEdit: '', to: '', text: '' },
};
let startTeamDraft = { goal: '', choice: '' };

// ---- Where the panel is

function teamOnShow() {
  return dialog === 'team' && !$('overlay').hidden && !!overlayNow && overlayNow.name === 'team';
}

function teamOnStack() {
  if ($('overlay').hidden) return false;
  return (!!overlayNow && overlayNow.name === 'team') || overlayStack.some((e) => e.name === 'team');
}

function projectNameOf(root) {
  const p = ((state && state.projects) || []).find((x) => x.root === root);
  if (p && p.name) return p.name;
  const parts = String(root || '').split('/').filter(Boolean);
  return parts[parts.length - 1] || '';
}

function teamSay(text) {
  const region = $('announcer');
  if (!region || !text) return;
  region.append(el('div', '', text));
  while (region.children.length > 3) region.firstElementChild.remove();
}

// ---- Words

function teamStateWord(s) {
  return TEAM_STATE_NAME[s] || s || '';
}

function teamRoleName(id) {
  return roleName(id);
}

function teamWho(actor) {
  if (!actor) return 'unknown';
  if (actor.user) return 'you';
  const name = actor.name || 'unknown';
  return actor.role ? name + ' (' + teamRoleName(actor.role) + ')' : name;
}

function teamWhen(t) {
  const when = t ? Date.parse(t) : NaN;
  if (Number.isNaN(when)) return '';
  const d = new Date(when);
  const hm = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  if (sameDay(d, new Date())) return hm;
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0') + ' ' + hm;
}

function utf8Length(text) {
  return new TextEncoder().encode(String(text || '')).length;
}

function plural(n, one, many) {
  return n + (n === 1 ? one : many);
}

function teamRoster() {
  return (team && Array.isArray(team.roster) && team.roster) || [];
}

function teamCounts() {
  return (team && team.counts) || {};
}

function teamTasks() {
  const own = (team && Array.isArray(team.tasks) && team.tasks) || [];
  const extra = Array.isArray(teamUI.extra) ? teamUI.extra : [];
  const ids = new Set(own.map((t) => t.id));
  return [...own, ...extra.filter((t) => !ids.has(t.id))];
}

function teamMessages() {
  return (team && Array.isArray(team.messages) && team.messages) || [];
}

function memberWord(m) {
  const name = m.name || m.pane || 'unknown';
  return m.role ? name + ' (' + teamRoleName(m.role) + ')' : name;
}

// The members as choices of a list: [pane id, words]. Panes are named after
// their folder, so two agents of one checkout read alike; those that would
// are told apart by the start of their pane id, as quillmoor team and the
// pane's info show it.
function memberChoices(members) {
  const words = members.map(memberWord);
  return members.map((m, i) => {
    const same = words.some((w, j) => j !== i && w === words[i]);
    return [m.pane, same && m.pane ? words[i] + ' · ' + String(m.pane).slice(0, 8) : words[i]];
  });
}

// What tells an open task's card it changed. The change time is to the
// second, so two changes within one second (a note, then an assignment) also
// need the fields the card shows.
function taskKey(t) {
  return t ? [t.id, t.updated || '', t.notes || 0, t.state || '', t.owner || '', t.branch || ''].join('|') : '';
}

// ---- Opening and leaving

function forgetTeamProject(root) {
  team = null;
  teamUI.root = root;
  teamUI.open = '';
  teamUI.detail = null;
  teamUI.asked = '';
  teamUI.extra = null;
  teamUI.full = {};
  teamUI.errs = {};
  teamUI.addOpen = false;
  teamUI.gone = '';
  teamUI.drawn = '';
  teamUI.menu = '';
}

function openTeam() {
  if (remoteWindow) {
    notice(TEAM_DESK_ONLY, true);
    return;
  }
  const root = (state && state.root) || '';
  if (root !== teamUI.root) forgetTeamProject(root);
  dialog = 'team';
  openOverlay('Team', 'agents', { scope: projectNameOf(root) });
  send({ cmd: 'teamWatch', root });
  teamUI.drawn = '';
  drawTeam();
}

// A snapshot for another project moves the open panel to that project.
function followTeam(s) {
  if (!teamOnShow()) return;
  const root = (s && s.root) || '';
  if (root === teamUI.root) return;
  forgetTeamProject(root);
  const scope = $('overlay-scope');
  scope.textContent = projectNameOf(root);
  scope.hidden = !scope.textContent;
  send({ cmd: 'teamWatch', root });
  drawTeam();
}

function teamStop() {
  send({ cmd: 'teamUnwatch' });
  for (const p of teamUI.pending.values()) clearTimeout(p.timer);
  teamUI.pending.clear();
  teamUI.busy.clear();
  clearTimeout(teamUI.deferred);
  teamUI.deferred = 0;
  teamUI.picking = null;
  teamUI.menu = '';
}

surfaceLeaveHooks.push(() => {
  if (!overlayNow || overlayNow.name !== 'team') return;
  // Stacked under another surface the panel keeps watching; left, it stops.
  if (overlayStack.some((e) => e.name === 'team')) return;
  teamStop();
});

// ---- Commands

function teamCmd(area, cmd, onOk) {
  if (teamUI.busy.has(area)) return false;
  const req = randomReq('team-');
  teamUI.busy.add(area);
  delete teamUI.errs[area];
  const timer = setTimeout(() => {
    if (!teamUI.pending.has(req)) return;
    teamUI.pending.delete(req);
    teamUI.busy.delete(area);
    teamUI.errs[area] = TEAM_NO_ANSWER;
    teamRedraw(true);
  }, TEAM_BUSY_MS);
  teamUI.pending.set(req, { area, onOk, timer });
  send({ ...cmd, root: teamUI.root, req });
  teamRedraw(true);
  return true;
}

function teamAnswer(msg) {
  if (msg.req === 'detail' && msg.op === 'taskGet') {
    if (msg.ok && msg.task && msg.task.id === teamUI.open) {
      teamUI.detail = msg.task;
      teamUI.asked = '';
      teamRedraw(true);
    }
    return;
  }
  const p = teamUI.pending.get(msg.req);
  if (p) {
    teamUI.pending.delete(msg.req);
    clearTimeout(p.timer);
    teamUI.busy.delete(p.area);
  }
  if (!msg.ok) {
    // A refused move will show in no push.
    if (msg.op === 'taskStatus') teamUI.ownMoves.clear();
    const text = msg.error || 'That did not work.';
    if (!p || p.area === 'seen') notice(text, true);
    else teamUI.errs[p.area] = text;
  } else {
    if (p && typeof p.onOk === 'function') p.onOk(msg);
    if (msg.warning) notice(msg.warning, false);
  }
  teamRedraw(true);
}

function askTaskDetail(id) {
  teamUI.asked = taskKey(teamTasks().find((t) => t.id === id)) || id;
  send({ cmd: 'taskGet', root: teamUI.root, id, req: 'detail' });
}

// ---- Pushes

function teamApply(msg) {
  if (teamUI.root && msg.root !== teamUI.root) return;
  if (!teamOnStack()) {
    send({ cmd: 'teamUnwatch' });
    return;
  }
  if (!teamUI.root) teamUI.root = msg.root || '';
  teamUI.gone = '';
  const before = team;
  team = msg;
  if (before) teamAnnounce(before, msg);
  if (teamUI.open) {
    const card = (msg.tasks || []).find((t) => t.id === teamUI.open);
    const key = taskKey(card);
    if (card && key !== taskKey(teamUI.detail) && key !== teamUI.asked) askTaskDetail(teamUI.open);
  }
  teamRedraw(false);
}

function teamAnnounce(before, after) {
  const parts = [];
  const old = new Set((before.messages || []).map((m) => m.id));
  const fresh = (after.messages || []).filter((m) => !old.has(m.id) && !m.seen && !(m.from && m.from.user));
  if (fresh.length === 1) parts.push('New message from ' + (fresh[0].system ? 'Quillmoor' : teamWho(fresh[0].from)));
  else if (fresh.length > 1) parts.push(fresh.length + ' new messages');
  const was = new Map((before.tasks || []).map((t) => [t.id, t.state]));
  const moved = (after.tasks || []).filter((t) => {
    if (!was.has(t.id) || was.get(t.id) === t.state) return false;
    if (teamUI.ownMoves.get(t.id) !== t.state) return true;
    teamUI.ownMoves.delete(t.id);
    return false;
  });
  for (const t of moved.slice(0, 3)) parts.push(t.id + ' is now ' + teamStateWord(t.state).toLowerCase());
  if (moved.length > 3) parts.push(moved.length - 3 + ' more tasks moved');
  if (parts.length) teamSay(parts.join('. '));
}

function teamHeld() {
  if (teamUI.menu) return true;
  const a = document.activeElement;
  return !!teamUI.picking && !!a && a.id === teamUI.picking;
}

// A list box of the panel holds its redraws while its list is open, which
// a pointer press or an opening key begins and a choice, Escape or leaving
// ends; one that merely has the keyboard lets the panel go on updating.
const LIST_OPENING_KEYS = new Set([' ', 'Enter', 'F4']);
function holdWhileChosen(select) {
  const open = () => {
    teamUI.picking = select.id;
  };
  const shut = () => {
    if (teamUI.picking === select.id) teamUI.picking = null;
  };
  select.addEventListener('pointerdown', open);
  select.addEventListener('keydown', (e) => {
    if (teamUI.picking === select.id) {
      if (e.key === 'Escape' || e.key === 'Enter' || e.key === 'Tab') shut();
    } else if (LIST_OPENING_KEYS.has(e.key) || (e.altKey && (e.key === 'ArrowDown' || e.key === 'ArrowUp'))) {
      open();
    }
  });
  select.addEventListener('change', shut);
  select.addEventListener('blur', shut);
}

// Whether the list box offers value now: a choice kept from an earlier draw
// (its pane closed, another project on show) is not sent unseen.
function offers(select, value) {
  return !!value && [...select.options].some((o) => o.value === value);
}

function teamMembersKey() {
  return teamRoster().map((m) => [m.pane, m.name, m.role || '', m.status === 'exited']);
}

// The part of the picture the open tab is drawn from.
function teamSlice() {
  if (!team) return 'none|' + teamUI.gone;
  const err = team.boardError || '';
  if (teamUI.tab === 'roster') return JSON.stringify([teamUI.tab, team.roster, team.hasManager, err]);
  if (teamUI.tab === 'tasks') {
    if (teamUI.open) {
      return JSON.stringify([teamUI.tab, teamUI.open, (team.tasks || []).find((t) => t.id === teamUI.open) || null, teamMembersKey(), err]);
    }
    return JSON.stringify([teamUI.tab, team.tasks, teamUI.extra, teamCounts().tasks, team.openHidden || 0, team.finishedHidden || 0, teamMembersKey(), err]);
  }
  return JSON.stringify([teamUI.tab, team.messages, team.messagesHidden || 0, teamMembersKey(), err]);
}

// force: the panel's own state changed, so the tab is drawn whatever the
// picture says.
function teamRedraw(force) {
  if (!teamOnShow()) return;
  if (!force && teamHeld()) {
    clearTimeout(teamUI.deferred);
    teamUI.deferred = setTimeout(() => {
      teamUI.deferred = 0;
      teamRedraw(false);
    }, TEAM_HOLD_MS);
    return;
  }
  if (!force && teamSlice() === teamUI.drawn) {
    drawTeamTabs();
    return;
  }
  keepFocus(() => drawTeam(), teamFocusTo);
  teamUI.focusTo = '';
}

// Where the keyboard goes when the control it was on is gone after a redraw:
// from a chosen move to the card, or to the note box beside the menu's
// waiting button; from a closed menu to its button; from a submitted form to
// the button that opened it. Used once.
function teamFocusTo(body) {
  const id = teamUI.focusTo;
  teamUI.focusTo = '';
  return id ? body.querySelector('#' + CSS.escape(id)) : null;
}

// ---- The frame

function drawTeamTabs() {
  const c = teamCounts();
  const counts = { roster: c.panes || 0, tasks: c.open || 0, messages: c.unseen || 0 };
  const a = document.activeElement;
  const hadTab = a && a.id && a.id.startsWith('overlay-tab-') ? a.id : '';
  overlayTabs(team ? TEAM_TABS.map((t) => ({ ...t, count: counts[t.id] })) : [], teamUI.tab, (id) => {
    if (id === teamUI.tab) return;
    const body = overlayBody();
    teamUI.scrolls[teamUI.tab] = body.scrollTop;
    teamUI.tab = id;
    teamUI.menu = '';
    keepFocus(() => drawTeam());
    // The tab opens where it was left (at its top the first time), not at
    // the height the other tab was scrolled to.
    body.scrollTop = teamUI.scrolls[id] || 0;
  });
  if (hadTab && $(hadTab)) $(hadTab).focus();
}

function drawTeam() {
  const body = overlayBody();
  body.replaceChildren();
  drawTeamTabs();
  const root = el('div', 'tm');
  root.id = 'team-panel';
  body.append(root);
  teamUI.drawn = teamSlice();
  if (!team) {
    root.append(el('p', 'tm-note', teamUI.gone ? 'This project cannot be read now: ' + teamUI.gone : 'Reading the team…'));
    return;
  }
  const panel = el('div', 'tm-tab');
  panel.setAttribute('role', 'tabpanel');
  panel.setAttribute('aria-labelledby', 'overlay-tab-' + teamUI.tab);
  root.append(panel);
  if (team.boardError) panel.append(el('p', 'tm-error', 'The task board could not be read: ' + team.boardError));
  if (teamUI.tab === 'roster') drawTeamRoster(panel);
  else if (teamUI.tab === 'tasks') {
    if (teamUI.open) drawTeamTask(panel);
    else drawTeamBoard(panel);
  } else drawTeamMessages(panel);
}

function teamButton(text, cls, id) {
  const b = el('button', cls || 'chip', text);
  b.type = 'button';
  if (id) b.id = id;
  return b;
}

function areaError(area) {
  const text = teamUI.errs[area];
  if (!text) return null;
  const e = el('p', 'tm-error', text);
  e.setAttribute('role', 'alert');
  return e;
}

// ---- Roster

function drawTeamRoster(panel) {
  const roster = teamRoster();
  if (!roster.length) {
    panel.append(el('p', 'tm-note', 'A team is agents in roles (manager, worker, reviewer) that share a task board and message each other.'));
    const start = teamButton('Start a team', 'chip primary', 'team-start');
    start.addEventListener('click', () => openFrom(() => openStartTeam()));
    panel.append(start);
    return;
  }
  const bar = el('div', 'tm-bar');
  const agent = teamButton('Start an agent…', 'chip', 'team-start-agent');
  agent.addEventListener('click', () => openFrom(() => chooseAgent('Start an agent', (a, m) => send({ cmd: 'newTab', kind: 'agent', agent: a, model: m }), { roles: true })));
  bar.append(agent);
  if (!team.hasManager) {
    const start = teamButton('Start a team', 'chip', 'team-start');
    start.addEventListener('click', () => openFrom(() => openStartTeam()));
    bar.append(start);
  }
  const finished = roster.filter((m) => m.finished && !m.locked);
  if (finished.length) {
    const close = teamButton('Close finished (' + finished.length + ')', 'chip', 'team-close-finished');
    close.disabled = teamUI.busy.has('close');
    close.addEventListener('click', () => askCloseMembers(finished));
    bar.append(close);
  }
  panel.append(bar);
  const err = areaError('close');
  if (err) panel.append(err);
  panel.append(el('h3', 'tm-head', plural(roster.length, ' agent', ' agents')));
  const list = el('div', 'tm-roster');
  for (const m of roster) list.append(teamMemberRow(m));
  panel.append(list);
}

function askCloseMembers(members) {
  const n = members.length;
  confirmDialog({
    title: 'Close ' + n + (n === 1 ? ' finished pane?' : ' finished panes?'),
    body: members.map(memberWord).join(', ') + '. ' + 'Each is checked again as it closes, and one that has started working is left open.',
    action: 'Close ' + n + (n === 1 ? ' pane' : ' panes'),
    danger: true,
  }, () => teamCmd('close', { cmd: 'teamClose', panes: members.map((m) => m.pane) }, closedNotice));
}

function closedNotice(msg) {
  const n = Number(msg.closed) || 0;
  const skipped = Array.isArray(msg.skipped) ? msg.skipped : [];
  let text = n ? 'Closed ' + plural(n, ' pane', ' panes') : 'No pane was closed';
  if (skipped.length) text += '. Left open: ' + skipped.join('; ');
  notice(text, n === 0 && skipped.length > 0);
}

function teamMemberRow(m) {
  const row = el('div', 'tm-member');
  row.dataset.key = m.pane;
  const main = teamButton('', 'tm-member-main');
  main.id = 'team-member-' + m.pane;
  const st = m.activity || m.status || '';
  const dot = el('span', 'dot ' + st);
  dot.setAttribute('aria-hidden', 'true');
  main.append(dot, el('span', 'visually-hidden', st + ' '));
  if (m.role) main.append(el('span', 'tag', teamRoleName(m.role)));
  const name = el('span', 'tm-name', m.name || m.pane);
  if (m.peer) describe(name, (m.name || '') + ' (pane name ' + m.peer + ')');
  main.append(name);
  if (m.agent) main.append(el('span', 'tm-agent', m.model ? m.agent + ' · ' + m.model : m.agent));
  if (m.branch) main.append(el('span', 'branch', m.branch));
  main.addEventListener('click', () => {
    send({ cmd: 'revealPane', id: m.pane });
    closeOverlay();
  });
  row.append(main);
  if (m.task) {
    const link = teamButton(m.task.id + ' · ' + teamStateWord(m.task.state) + ': ' + (m.task.title || ''), 'tm-link', 'team-member-task-' + m.pane);
    link.addEventListener('click', () => openTeamTask(m.task.id));
    row.append(link);
  } else {
    row.append(el('span', 'tm-dim', 'no task'));
  }
  if (m.unread) row.append(el('span', 'tm-unread', m.unread + ' unread by the agent'));
  const close = teamButton('Close', 'chip tm-close');
  close.setAttribute('aria-label', 'Close ' + (m.name || m.pane));
  close.disabled = !(m.finished && !m.locked) || teamUI.busy.has('close');
  close.addEventListener('click', () => askCloseMembers([m]));
  row.append(close);
  return row;
}

function openTeamTask(id) {
  teamUI.tab = 'tasks';
  if (teamUI.open !== id) {
    // What was typed or refused for another task is not this one's.
    teamUI.draft.note = '';
    delete teamUI.errs.detail;
  }
  teamUI.open = id;
  teamUI.detail = null;
  teamUI.menu = '';
  askTaskDetail(id);
  keepFocus(() => drawTeam());
  const back = $('team-back');
  if (back) back.focus();
}

// ---- Board

function teamRoleChoices() {
  const seen = new Set();
  const out = [];
  for (const r of catalogRoles()) {
    if (seen.has(r.id)) continue;
    seen.add(r.id);
    out.push({ id: r.id, name: r.name || r.id });
  }
  for (const m of teamRoster()) {
    if (!m.role || seen.has(m.role)) continue;
    seen.add(m.role);
    out.push({ id: m.role, name: teamRoleName(m.role) });
  }
  return out;
}

function drawTeamBoard(panel) {
  const c = teamCounts();
  const tasksBy = c.tasks || {};
  const bar = el('div', 'tm-bar');
  const add = teamButton('Add task', 'chip', 'team-add-toggle');
  add.setAttribute('aria-expanded', String(teamUI.addOpen));
  add.addEventListener('click', () => {
    teamUI.addOpen = !teamUI.addOpen;
    teamUI.formError = '';
    keepFocus(() => drawTeam());
    if (teamUI.addOpen) $('team-add-title').focus();
  });
  const prune = teamButton('Prune finished…', 'chip', 'team-prune');
  prune.disabled = !(tasksBy.done || tasksBy.cancelled) || teamUI.busy.has('prune');
  prune.addEventListener('click', () => confirmDialog({
    title: 'Prune finished tasks?',
    body: "Removes done and cancelled tasks last changed more than 30 days ago from this project's board. Open tasks are kept.",
    action: 'Prune',
    danger: true,
  }, () => teamCmd('prune', { cmd: 'taskPrune', size: 30 }, (msg) => {
    const n = Number(msg.pruned) || 0;
    notice(n ? 'Removed ' + plural(n, ' finished task', ' finished tasks') : 'No finished task was old enough');
  })));
  bar.append(add, prune);
  panel.append(bar);
  const pruneErr = areaError('prune');
  if (pruneErr) panel.append(pruneErr);
  const boardErr = areaError('board');
  if (boardErr) panel.append(boardErr);
  if (teamUI.addOpen) panel.append(teamAddForm());

  const tasks = teamTasks();
  if (!tasks.length) {
    panel.append(el('p', 'tm-note', "No tasks on this project's board. Add one, or start a team and its manager adds them."));
    return;
  }
  const hidden = (team.openHidden || 0) + (team.finishedHidden || 0);
  const board = el('div', 'tm-board');
  board.setAttribute('aria-describedby', 'team-board-keys');
  const cols = teamUI.sideOpen ? [...TEAM_COLUMNS, ...TEAM_SIDE] : TEAM_COLUMNS;
  for (const col of cols) {
    const list = tasks.filter((t) => t.state === col.id);
    const count = col.id === 'done' && tasksBy.done !== undefined ? tasksBy.done : list.length;
    const box = el('section', 'tm-col');
    box.dataset.state = col.id;
    const head = el('h3', 'tm-col-head', col.label + ' ');
    head.append(el('span', 'count', String(count)));
    box.append(head);
    if (!list.length) box.append(el('p', 'tm-dim', 'None'));
    for (const t of list) box.append(teamCard(t));
    board.append(box);
  }
  panel.append(board);
  const keys = el('p', 'tm-dim tm-keys', 'Arrow keys move between cards. Enter opens a task.');
  keys.id = 'team-board-keys';
  panel.append(keys);
  const more = el('div', 'tm-bar');
  if (hidden && teamUI.extra === null) {
    const show = teamButton('Show ' + hidden + ' more ' + (hidden === 1 ? 'task' : 'tasks') + ' not listed', 'chip', 'team-show-more');
    show.addEventListener('click', () => send({ cmd: 'taskList', root: teamUI.root, state: 'all' }));
    more.append(show);
  }
  const nb = tasksBy.blocked || 0;
  const nc = tasksBy.cancelled || 0;
  const side = teamButton((teamUI.sideOpen ? 'Hide' : 'Show') + ' blocked and cancelled (' + nb + ' blocked, ' + nc + ' cancelled)', 'chip', 'team-side');
  side.disabled = nb === 0 && nc === 0;
  side.setAttribute('aria-pressed', String(teamUI.sideOpen));
  side.addEventListener('click', () => {
    teamUI.sideOpen = !teamUI.sideOpen;
    keepFocus(() => drawTeam());
  });
  more.append(side);
  panel.append(more);
}

function teamCard(t) {
  const card = el('div', 'tm-card');
  card.dataset.key = t.id;
  const open = teamButton('', 'tm-card-open');
  open.id = 'team-card-' + t.id;
  open.append(el('span', 'tm-id', t.id), el('span', 'tm-title', t.title || ''));
  open.addEventListener('click', () => openTeamTask(t.id));
  open.addEventListener('keydown', cardKey);
  card.append(open);
  const facts = el('div', 'tm-card-facts');
  const owner = el('span', 'tm-owner' + (t.owner === 'unassigned' ? ' unassigned' : ''), t.owner || '');
  facts.append(owner);
  if (t.branch) facts.append(el('span', 'branch', '⎇ ' + t.branch));
  facts.append(el('span', 'tm-dim', plural(Number(t.notes) || 0, ' note', ' notes')));
  card.append(facts);
  const moves = Array.isArray(t.moves) ? t.moves : [];
  if (moves.length) card.append(teamMoveMenu('card:' + t.id, t, false));
  return card;
}

// Up and Down within a column; Left and Right to the card at the same
// height in the nearest column that has cards.
function cardKey(e) {
  if (!['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'].includes(e.key)) return;
  const col = e.currentTarget.closest('.tm-col');
  const cols = [...document.querySelectorAll('#team-panel .tm-col')].filter((c) => c.querySelector('.tm-card-open'));
  const cardsOf = (c) => [...c.querySelectorAll('.tm-card-open')];
  const here = cardsOf(col);
  const at = here.indexOf(e.currentTarget);
  let to = null;
  if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
    to = here[at + (e.key === 'ArrowDown' ? 1 : -1)] || null;
  } else {
    const ci = cols.indexOf(col);
    const next = cols[ci + (e.key === 'ArrowRight' ? 1 : -1)];
    if (next) {
      const there = cardsOf(next);
      to = there[Math.min(at, there.length - 1)];
    }
  }
  e.preventDefault();
  if (to) to.focus();
}

// A label, its field and its button, kept on one line when the row wraps.
function steerPart(...parts) {
  const part = el('div', 'tm-steer-part');
  part.append(...parts);
  return part;
}

function teamMenuButtonId(key) {
  return 'team-move-' + key.replace(/[^a-zA-Z0-9-]/g, '-');
}

// The moves of a task as a menu button; a move that needs a note is
// offered only where a note is at hand.
function teamMoveMenu(key, t, withNote) {
  const box = el('div', 'tm-menu-box');
  const label = withNote ? 'Move to…' : 'Move';
  const b = teamButton(label, withNote ? 'chip' : 'chip tm-move', teamMenuButtonId(key));
  b.setAttribute('aria-haspopup', 'menu');
  b.setAttribute('aria-expanded', String(teamUI.menu === key));
  if (!withNote) b.setAttribute('aria-label', 'Move ' + t.id);
  // A card's moves answer on the board, where their refusal is shown; the
  // open task's, in its own view.
  const area = withNote ? 'detail' : 'board';
  b.disabled = teamUI.busy.has(area);
  b.addEventListener('click', () => {
    teamUI.menu = teamUI.menu === key ? '' : key;
    keepFocus(() => drawTeam());
    const first = document.querySelector('#team-panel .tm-menu [role="menuitem"]:not([disabled])');
    if (teamUI.menu && first) first.focus();
  });
  box.append(b);
  if (teamUI.menu !== key) return box;
  const menu = el('div', 'tm-menu');
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Move ' + t.id);
  const note = withNote ? String(teamUI.draft.note || '').trim() : '';
  for (const m of t.moves || []) {
    const item = teamButton('Move to ' + teamStateWord(m.to).toLowerCase(), 'tm-menu-item');
    item.setAttribute('role', 'menuitem');
    if (m.needNote && !note) {
      item.disabled = true;
      item.append(el('span', 'tm-dim', ' needs a note'));
    }
    item.addEventListener('click', () => {
      teamUI.menu = '';
      // The menu's button waits for the answer, so the keyboard goes to
      // the note box beside it, or to the card.
      teamUI.focusTo = withNote ? 'team-note' : 'team-card-' + t.id;
      const cmd = { cmd: 'taskStatus', id: t.id, state: m.to };
      if (withNote) cmd.text = note;
      teamUI.ownMoves.set(t.id, m.to);
      const asked = teamCmd(area, cmd, (msg) => {
        if (withNote) teamUI.draft.note = '';
        if (msg.task && msg.task.id === teamUI.open) teamUI.detail = msg.task;
        teamSay(t.id + ' moved to ' + teamStateWord(m.to).toLowerCase());
      });
      if (!asked) teamUI.ownMoves.delete(t.id);
    });
    menu.append(item);
  }
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll('[role="menuitem"]:not([disabled])')];
    const at = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const to = items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length];
      if (to) to.focus();
    }
  });
  box.append(menu);
  return box;
}

const TASK_TITLE_MAX = 200;

function teamAddForm() {
  const d = teamUI.draft;
  const form = el('div', 'tm-form');
  form.id = 'team-add-form';
  const title = textField('set-input', 'team-add-title', 'text', '', 'Title');
  title.value = d.title;
  title.addEventListener('input', () => {
    // At most 200 characters; the field's own limit would count UTF-16
    // units, half as many for characters outside the first plane.
    const chars = Array.from(title.value);
    if (chars.length > TASK_TITLE_MAX) title.value = chars.slice(0, TASK_TITLE_MAX).join('');
    d.title = title.value;
  });
  title.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submitTeamTask();
    }
  });
  const body = el('textarea', 'set-input');
  body.id = 'team-add-body';
  body.rows = 3;
  body.value = d.body;
  body.addEventListener('input', () => {
    d.body = body.value;
  });
  body.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submitTeamTask();
    }
  });
  const role = el('select', 'set-input');
  role.id = 'team-add-role';
  const any = el('option', '', 'Any role');
  any.value = '';
  role.append(any);
  for (const r of teamRoleChoices()) {
    const o = el('option', '', r.name);
    o.value = r.id;
    o.selected = r.id === d.role;
    role.append(o);
  }
  holdWhileChosen(role);
  role.addEventListener('change', () => {
    d.role = role.value;
  });
  const branch = textField('set-input', 'team-add-branch', 'text', '', 'Branch (optional)');
  branch.value = d.branch;
  branch.addEventListener('input', () => {
    d.branch = branch.value;
  });
  branch.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submitTeamTask();
    }
  });
  const field = (labelText, control) => {
    const wrap = el('div', 'tm-field');
    const l = el('label', '', labelText);
    l.htmlFor = control.id;
    control.removeAttribute('aria-label');
    wrap.append(l, control);
    return wrap;
  };
  form.append(field('Title', title), field('Details (optional)', body), field('For role (optional)', role), field('Branch (optional)', branch));
  const err = teamUI.formError ? el('p', 'tm-error', teamUI.formError) : areaError('add');
  if (err) {
    err.setAttribute('role', 'alert');
    form.append(err);
  }
  const submit = teamButton(teamUI.busy.has('add') ? 'Adding…' : 'Add task', 'chip primary', 'team-add-submit');
  submit.addEventListener('click', () => submitTeamTask());
  form.append(submit);
  return form;
}

function submitTeamTask() {
  const d = teamUI.draft;
  if (teamUI.busy.has('add')) return;
  if (!String(d.title || '').trim()) {
    teamUI.formError = 'Give the task a title.';
    keepFocus(() => drawTeam());
    return;
  }
  teamUI.formError = '';
  teamCmd('add', { cmd: 'taskAdd', title: d.title, spec: d.body, role: d.role, branch: d.branch }, (msg) => {
    d.title = '';
    d.body = '';
    d.role = '';
    d.branch = '';
    teamUI.addOpen = false;
    teamUI.focusTo = 'team-add-toggle';
    teamSay('Task ' + ((msg.task && msg.task.id) || '') + ' added');
  });
}

// ---- One task

function drawTeamTask(panel) {
  const back = teamButton('← Board', 'chip', 'team-back');
  back.addEventListener('click', () => closeTeamTask());
  panel.append(back);
  const card = teamTasks().find((x) => x.id === teamUI.open);
  const held = teamUI.detail && teamUI.detail.id === teamUI.open ? teamUI.detail : null;
  if (!card && !held) {
    panel.append(el('p', 'tm-note', teamUI.open + ' is no longer on this board.'));
    return;
  }
  const t = held ? { ...held, moves: card ? card.moves : held.moves } : card;
  const head = el('div', 'tm-task-head');
  head.append(el('span', 'tm-id', t.id), el('h3', 'tm-task-title', t.title || ''), el('span', 'tag', teamStateWord(t.state)));
  panel.append(head);
  const facts = el('dl', 'tm-facts');
  const fact = (name, value, extra) => {
    const dd = el('dd', '', value);
    if (extra) dd.append(' ', extra);
    facts.append(el('dt', '', name), dd);
  };
  let go = null;
  if (t.ownerOpen && t.ownerPane) {
    go = teamButton('Go to pane', 'chip', 'team-go-owner');
    go.addEventListener('click', () => {
      send({ cmd: 'revealPane', id: t.ownerPane });
      closeOverlay();
    });
  }
  fact('For', t.owner || '', go);
  fact('Branch', t.branch || 'none');
  fact('Added by', teamWho(t.creator));
  if (t.created) fact('Added', teamWhen(t.created));
  fact('Changed', teamWhen(t.updated));
  if (t.baton) fact('Baton', t.baton);
  panel.append(facts);
  if (t.body) {
    panel.append(el('h4', 'tm-sub', 'Details'));
    panel.append(el('p', 'tm-body', t.body));
  }
  const err = areaError('detail');

  panel.append(el('h4', 'tm-sub', 'Steer'));
  const d = teamUI.draft;
  const steer = el('div', 'tm-steer');
  const assign = el('select', 'set-input');
  assign.id = 'team-assign';
  const choices = [['', 'Choose a role or a pane']];
  for (const r of teamRoleChoices()) choices.push(['role:' + r.id, 'Any ' + r.name]);
  choices.push(...memberChoices(teamRoster().filter((m) => m.status !== 'exited')));
  for (const [value, text] of choices) {
    const o = el('option', '', text);
    o.value = value;
    o.selected = value === d.assign;
    assign.append(o);
  }
  assign.disabled = !t.canAssign;
  assign.addEventListener('change', () => {
    d.assign = assign.value;
  });
  holdWhileChosen(assign);
  const doAssign = teamButton('Assign', 'chip', 'team-assign-go');
  doAssign.disabled = !t.canAssign || teamUI.busy.has('detail');
  doAssign.addEventListener('click', () => {
    if (!offers(assign, d.assign)) {
      teamUI.errs.detail = 'Choose who the task is for.';
      keepFocus(() => drawTeam());
      return;
    }
    teamCmd('detail', { cmd: 'taskAssign', id: t.id, target: d.assign }, (msg) => {
      if (msg.task) teamUI.detail = msg.task;
      d.assign = '';
      teamSay(t.id + ' assigned');
    });
  });
  const assignLabel = el('label', '', 'Assign to');
  assignLabel.htmlFor = assign.id;
  steer.append(steerPart(assignLabel, assign, doAssign));
  const branch = textField('set-input', 'team-branch', 'text', '', '');
  const branchLabel = el('label', '', 'Branch');
  branchLabel.htmlFor = branch.id;
  branch.value = d.branchEdit;
  branch.disabled = !t.canEdit;
  branch.addEventListener('input', () => {
    d.branchEdit = branch.value;
  });
  const setBranch = () => {
    if (!String(d.branchEdit || '').trim()) {
      teamUI.errs.detail = 'Type a branch name first.';
      keepFocus(() => drawTeam());
      return;
    }
    teamCmd('detail', { cmd: 'taskBranch', id: t.id, branch: d.branchEdit.trim() }, (msg) => {
      if (msg.task) teamUI.detail = msg.task;
      d.branchEdit = '';
    });
  };
  branch.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      setBranch();
    }
  });
  const branchGo = teamButton('Set branch', 'chip', 'team-branch-go');
  branchGo.disabled = !t.canEdit || teamUI.busy.has('detail');
  branchGo.addEventListener('click', setBranch);
  steer.append(steerPart(branchLabel, branch, branchGo));
  panel.append(steer);
  if (err) panel.append(err);

  const count = Number(t.notes) || 0;
  panel.append(el('h4', 'tm-sub', 'Notes (' + count + ')'));
  const notes = held && Array.isArray(held.noteList) ? held.noteList : [];
  if (notes.length) {
    const list = el('ol', 'tm-notes');
    for (const n of notes) {
      const li = el('li', 'tm-note-item');
      li.append(el('div', 'tm-meta', teamWho(n.author) + ' · ' + teamWhen(n.time)), el('div', 'tm-text', n.text || ''));
      list.append(li);
    }
    panel.append(list);
  } else {
    panel.append(el('p', 'tm-dim', count && !held ? 'Reading the notes…' : 'No notes yet.'));
  }
  const noteBox = el('textarea', 'set-input');
  noteBox.id = 'team-note';
  noteBox.rows = 2;
  noteBox.placeholder = 'Add a note, or say why for a move that needs one';
  noteBox.setAttribute('aria-label', 'Note');
  noteBox.value = d.note;
  const addNote = () => {
    if (!String(d.note || '').trim()) return;
    teamCmd('detail', { cmd: 'taskNote', id: t.id, text: d.note }, (msg) => {
      if (msg.task) teamUI.detail = msg.task;
      d.note = '';
      teamSay('Note added to ' + t.id);
    });
  };
  noteBox.addEventListener('input', () => {
    const had = !!String(d.note || '').trim();
    d.note = noteBox.value;
    // The moves that need a note become choosable as soon as there is one.
    if (had !== !!String(d.note || '').trim() && teamUI.menu === 'detail:' + t.id) keepFocus(() => drawTeam());
  });
  noteBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      addNote();
    }
  });
  panel.append(noteBox);
  const noteBar = el('div', 'tm-bar');
  const noteGo = teamButton('Add note', 'chip', 'team-note-go');
  noteGo.disabled = teamUI.busy.has('detail');
  noteGo.addEventListener('click', addNote);
  noteBar.append(noteGo);
  if ((t.moves || []).length) noteBar.append(teamMoveMenu('detail:' + t.id, t, true));
  panel.append(noteBar);

  const history = held && Array.isArray(held.historyList) ? held.historyList : [];
  if (history.length) {
    panel.append(el('h4', 'tm-sub', 'History'));
    const list = el('ol', 'tm-history');
    for (const h of history) list.append(el('li', '', teamWhen(h.time) + ' · ' + teamWho(h.actor) + ' · ' + (h.what || '')));
    panel.append(list);
  }
}

function closeTeamTask() {
  const id = teamUI.open;
  teamUI.open = '';
  teamUI.detail = null;
  teamUI.asked = '';
  teamUI.menu = '';
  delete teamUI.errs.detail;
  keepFocus(() => drawTeam());
  const card = $('team-card-' + id);
  if (card) card.focus();
}

// ---- Messages

function liveMembers() {
  return teamRoster().filter((m) => m.status !== 'exited');
}

function drawTeamMessages(panel) {
  const d = teamUI.draft;
  const form = el('div', 'tm-form tm-compose');
  const live = liveMembers();
  const to = el('select', 'set-input');
  to.id = 'team-to';
  const choices = [['', live.length ? 'Choose a pane or a role' : 'No agent is running']];
  const roles = [...new Set(live.map((m) => m.role).filter(Boolean))];
  for (const r of roles) choices.push(['role:' + r, 'Every ' + teamRoleName(r)]);
  choices.push(...memberChoices(live));
  for (const [value, text] of choices) {
    const o = el('option', '', text);
    o.value = value;
    o.selected = value === d.to;
    to.append(o);
  }
  to.addEventListener('change', () => {
    d.to = to.value;
  });
  holdWhileChosen(to);
  const toLabel = el('label', '', 'Send to');
  toLabel.htmlFor = to.id;
  const text = el('textarea', 'set-input');
  text.id = 'team-text';
  text.rows = 3;
  text.placeholder = 'It is signed as you, and the agent reads it with quillmoor inbox.';
  text.value = d.text;
  const textLabel = el('label', '', 'Message');
  textLabel.htmlFor = text.id;
  const counter = el('span', 'tm-counter');
  counter.id = 'team-counter';
  counter.setAttribute('aria-live', 'polite');
  const send2 = teamButton('Send', 'chip primary', 'team-send');
  const update = () => {
    const n = utf8Length(d.text);
    counter.textContent = n + ' / ' + TEAM_MESSAGE_BYTES + ' bytes';
    counter.classList.toggle('over', n > TEAM_MESSAGE_BYTES);
    send2.disabled = !String(d.text).trim() || n > TEAM_MESSAGE_BYTES || teamUI.busy.has('compose');
  };
  text.addEventListener('input', () => {
    d.text = text.value;
    update();
  });
  const submit = () => {
    if (send2.disabled) return;
    if (!offers(to, d.to)) {
      teamUI.errs.compose = 'Choose who to send it to.';
      keepFocus(() => drawTeam());
      return;
    }
    teamCmd('compose', { cmd: 'msgSend', target: d.to, text: d.text }, (msg) => {
      d.text = '';
      const n = Number(msg.sent) || 0;
      const words = 'Message sent to ' + plural(n, ' pane', ' panes');
      teamSay(words);
      notice(words);
    });
  };
  text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submit();
    }
  });
  send2.addEventListener('click', submit);
  update();
  const row = el('div', 'tm-send-row');
  row.append(counter, send2);
  form.append(toLabel, to, textLabel, text, row);
  const err = areaError('compose');
  if (err) form.append(err);
  form.append(el('p', 'tm-dim', "Ctrl+Enter sends. The text goes to the agent's inbox, never into its terminal; the agent is told it has mail."));
  panel.append(form);

  const filter = el('select', 'set-input');
  filter.id = 'team-filter';
  const fchoices = [['', 'All messages']];
  const allRoles = [...new Set(teamRoster().map((m) => m.role).filter(Boolean))];
  for (const r of allRoles) fchoices.push(['role:' + r, 'Role: ' + teamRoleName(r)]);
  for (const [pane, words] of memberChoices(teamRoster())) fchoices.push(['pane:' + pane, 'Pane: ' + words]);
  if (!fchoices.some(([v]) => v === teamUI.filter)) teamUI.filter = '';
  for (const [value, label] of fchoices) {
    const o = el('option', '', label);
    o.value = value;
    o.selected = value === teamUI.filter;
    filter.append(o);
  }
  filter.addEventListener('change', () => {
    teamUI.filter = filter.value;
    keepFocus(() => drawTeam());
  });
  const fl = el('label', '', 'Show');
  fl.htmlFor = filter.id;
  const fbar = el('div', 'tm-bar');
  fbar.append(fl, filter);
  panel.append(fbar);

  const all = teamMessages();
  if (!all.length) {
    panel.append(el('p', 'tm-note', 'No messages in this project yet. Agents write to each other with quillmoor msg, and you can write to them above.'));
    return;
  }
  const shown = all.filter(messageMatches);
  if (!shown.length) {
    panel.append(el('p', 'tm-note', 'No message matches that.'));
    return;
  }
  const list = el('div', 'tm-messages');
  list.setAttribute('role', 'list');
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const items = [...list.querySelectorAll('.tm-msg')];
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    const to2 = items[at + (e.key === 'ArrowDown' ? 1 : -1)];
    if (to2) to2.focus();
  });
  for (const m of shown) list.append(teamMessageNode(m));
  panel.append(list);
  if (team.messagesHidden) panel.append(el('p', 'tm-dim', team.messagesHidden + ' older messages are not shown.'));
}

function messageMatches(m) {
  const f = teamUI.filter;
  if (!f) return true;
  if (f.startsWith('pane:')) {
    const pane = f.slice(5);
    return m.to === pane || (m.from && m.from.pane === pane);
  }
  if (f.startsWith('role:')) {
    const role = f.slice(5);
    return m.toRole === role || (m.from && m.from.role === role);
  }
  return true;
}

function teamMessageNode(m) {
  const item = el('div', 'tm-msg');
  item.setAttribute('role', 'listitem');
  item.tabIndex = 0;
  item.dataset.key = 'msg-' + m.id;
  const fresh = !m.seen && !(m.from && m.from.user);
  if (fresh) item.classList.add('fresh');
  const head = el('div', 'tm-meta');
  const receiver = m.toName ? (m.toRole ? m.toName + ' (' + teamRoleName(m.toRole) + ')' : m.toName) : m.to || '';
  head.append(el('span', 'tm-from', m.system ? 'Quillmoor' : teamWho(m.from)), el('span', '', ' to ' + receiver),
    el('span', 'tm-dim', ' · ' + teamWhen(m.time) + ' · '),
    el('span', 'tm-state', (fresh ? 'new, ' : '') + (m.read ? 'read by the agent' : 'unread by the agent')));
  item.append(head);
  const whole = teamUI.full[m.id];
  item.append(el('div', 'tm-text', whole !== undefined ? whole : m.text || ''));
  const tools = el('div', 'tm-bar');
  if (m.cut && whole === undefined) {
    const all = teamButton('Show all', 'chip tm-small');
    all.addEventListener('click', () => send({ cmd: 'msgList', root: teamUI.root, msgId: m.id }));
    tools.append(all);
  }
  if (fresh) {
    const seen = teamButton('Mark seen', 'chip tm-small');
    describe(seen, "Marks it seen here; the agent's inbox is not changed.");
    seen.disabled = teamUI.busy.has('seen');
    seen.addEventListener('click', () => teamCmd('seen', { cmd: 'msgSeen', id: m.to, msgId: m.id }, null));
    tools.append(seen);
  }
  if (tools.childElementCount) item.append(tools);
  return item;
}

// ---- Answers that are not teamResult

function teamTasksArrived(msg) {
  if (msg.root && teamUI.root && msg.root !== teamUI.root) return;
  teamUI.extra = Array.isArray(msg.tasks) ? msg.tasks : [];
  teamRedraw(true);
}

function teamMessagesArrived(msg) {
  if (msg.root && teamUI.root && msg.root !== teamUI.root) return;
  for (const m of msg.messages || []) if (!m.cut) teamUI.full[m.id] = m.text || '';
  teamRedraw(true);
}

function teamGoneArrived(msg) {
  if (teamUI.root && msg.root !== teamUI.root) return;
  team = null;
  teamUI.open = '';
  teamUI.detail = null;
  teamUI.gone = msg.error || '';
  if (!teamOnShow()) return;
  const body = overlayBody();
  body.replaceChildren();
  drawTeamTabs();
  const root = el('div', 'tm');
  root.id = 'team-panel';
  root.append(el('p', 'tm-note', msg.error ? 'This project cannot be read now: ' + msg.error : 'The project is not open any more.'));
  body.append(root);
  teamUI.drawn = '';
}

messageHandlers.team = teamApply;
messageHandlers.teamResult = teamAnswer;
messageHandlers.tasks = teamTasksArrived;
messageHandlers.messages = teamMessagesArrived;
messageHandlers.teamGone = teamGoneArrived;

// ---- Start a team

function openStartTeam() {
  dialog = 'startTeam';
  openOverlay('Start a team', 'agents');
  drawStartTeam();
}

function drawStartTeam() {
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'tm-start');
  body.append(root);
  const manager = catalogRoles().find((r) => r.id === 'manager');
  if (!manager) {
    root.append(el('p', 'tm-note', 'There is no manager role in the catalog, so there is nothing to start a team with. ' +
      'Roles are listed in Settings › Agents & models and are kept under roles in agents.json.'));
    return;
  }
  const starts = (manager.spawns || []).map((id) => roleName(id));
  root.append(el('p', 'tm-note', 'Starts one ' + (manager.name || 'manager') + ' agent in ' + (projectNameOf((state && state.root) || '') || 'the project on screen') +
    ', with the goal as its task. ' + (starts.length ? 'It starts the ' + starts.join(', ') + ' agents it needs itself.' : 'It starts the agents it needs itself.')));
  const goalLabel = el('label', '', 'Goal');
  goalLabel.htmlFor = 'start-team-goal';
  const goal = el('textarea', 'set-input');
  goal.id = 'start-team-goal';
  goal.rows = 3;
  goal.placeholder = 'What should the team get done?';
  goal.value = startTeamDraft.goal;
  goal.setAttribute('data-autofocus', '');
  goal.addEventListener('input', () => {
    startTeamDraft.goal = goal.value;
  });
  goal.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      if (!e.repeat) startTeamNow();
    }
  });
  const pick = roleChoice(manager, '', '');
  const value = startTeamDraft.choice || pick.agent + '\n' + pick.model;
  const sel = agentModelSelect('start-team-agent', value);
  sel.addEventListener('change', () => {
    startTeamDraft.choice = sel.value;
  });
  const selLabel = el('label', '', 'Manager agent and model');
  selLabel.htmlFor = sel.id;
  root.append(goalLabel, goal, selLabel, sel);
  const foot = el('div', 'overlay-footer');
  foot.append(el('span', 'spacer'));
  const cancel = teamButton('Cancel', 'chip', 'start-team-cancel');
  cancel.addEventListener('click', () => dismissOverlay());
  const start = teamButton('Start', 'chip primary', 'start-team-go');
  start.addEventListener('click', () => startTeamNow());
  foot.append(cancel, start);
  root.append(foot);
}

function startTeamNow() {
  if (view('roleStartAwaited')) return;
  if (!String(startTeamDraft.goal || '').trim()) {
    notice('Write the goal first', true);
    return;
  }
  const sel = $('start-team-agent');
  const c = splitChoice(sel ? sel.value : startTeamDraft.choice);
  const id = randomReq('role-');
  view('pendRoleStart', id, startTeamDraft.goal);
  send({ cmd: 'startAgent', id, root: (state && state.root) || '', role: 'manager', agent: c.agent, model: c.model, task: startTeamDraft.goal, worktree: false });
}

// ---- Hooks for the frame

views.openTeam = openTeam;
views.clearStartTeamGoal = (sent) => {
  if (startTeamDraft.goal === sent) startTeamDraft.goal = '';
};
views.openStartTeam = openStartTeam;
views.watchTeam = () => {
  if (teamOnStack()) send({ cmd: 'teamWatch', root: teamUI.root });
};
views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    followTeam(s);
  };
})();
views.escapeTeamForm = () => {
  if (!teamOnShow()) return false;
  if (teamUI.menu) {
    teamUI.focusTo = teamMenuButtonId(teamUI.menu);
    teamUI.menu = '';
    teamRedraw(true);
    return true;
  }
  // An open task or the add form stays open behind another tab, where
  // closing it would leave Escape seeming to do nothing.
  if (teamUI.tab !== 'tasks') return false;
  if (teamUI.open) {
    closeTeamTask();
    return true;
  }
  if (teamUI.addOpen) {
    teamUI.addOpen = false;
    keepFocus(() => drawTeam());
    const b = $('team-add-toggle');
    if (b) b.focus();
    return true;
  }
  return false;
};
surfaceAgain('team', () => () => {
  dialog = 'team';
  openOverlay('Team', 'agents', { scope: projectNameOf(teamUI.root) });
  teamUI.drawn = '';
  drawTeam();
});
surfaceAgain('startTeam', () => () => openStartTeam());
