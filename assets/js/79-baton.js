// The Make-baton dialog: asks the server for a draft baton of a pane, shows
// it as text to edit with what the scrubber removed, and sends the edited
// text back to be saved, to start a new agent pane, or to start the same pane
// over. The section also holds what happens to baton commands and approval
// cards when the connection drops, and the agent and model select that other
// dialogs share.
//
// What the dialog holds lives outside its drawing, so that leaving it for
// Help and coming back draws it again without asking for a new draft (which
// would throw every edit away).

const BATON_MARK = /\[REDACTED: [a-z0-9-]+\]/g;

let batonAsked = '';        // the pane the open dialog asked about
let batonDraft = null;      // the batonDraft message taken, or none yet
let batonDraftReq = '';     // the makeBaton request the dialog waits for
let batonEdit = null;       // what was done in the dialog
const batonInflight = new Map();  // req -> { cmd, pane }: sent, not answered
let batonReqCount = 0;
let batonTimer = 0;

function batonWait() {
  return typeof window.batonWaitMs === 'number' ? window.batonWaitMs : 60000;
}

function batonReq() {
  batonReqCount += 1;
  return 'b' + batonReqCount;
}

function freshBatonEdit() {
  return { text: null, task: '', sel: '', tick: false, worktree: false, branch: '', beside: false, busy: false, req: '', late: '', done: false };
}

// The dialog is on screen, or waits under a surface stacked on it.
function batonOnScreen() {
  return dialog === 'baton' && !$('overlay').hidden;
}
function batonIsOpen() {
  return batonOnScreen() || (!$('overlay').hidden && overlayStack.some((e) => e.name === 'baton'));
}

function batonBody(text) {
  const body = overlayBody();
  body.replaceChildren(el('p', 'bt-note', text));
}

function openBaton(pane) {
  batonDraft = null;
  batonEdit = freshBatonEdit();
  clearTimeout(batonTimer);
  dialog = 'baton';
  openOverlay('Make baton', 'baton');
  batonBody("Reading this pane's work\u2026");
  batonAsked = pane || focusedPaneId();
  const req = batonReq();
  batonDraftReq = req;
  batonInflight.set(req, { cmd: 'makeBaton', pane: batonAsked });
  send({ cmd: 'makeBaton', id: batonAsked, req });
  batonTimer = setTimeout(() => {
    if (batonIsOpen() && !batonDraft && batonDraftReq === req && batonOnScreen()) {
      batonBody('Quillmoor did not send the draft. Close this and try again.');
    }
  }, batonWait());
}

// Closes the dialog now, or, with Help over it, once it comes back.
function batonClose() {
  if (batonOnScreen()) {
    closeOverlay();
    return;
  }
  if (batonEdit && batonIsOpen()) batonEdit.done = true;
}

// ---- The agent and model select, shared with other dialogs

function pickParts(value) {
  const v = String(value || '');
  const at = v.indexOf('\n');
  if (at < 0) return ['', ''];
  return [v.slice(0, at), v.slice(at + 1)];
}

function agentEntries(a) {
  const models = a.models && a.models.length ? a.models : [{ id: a.default || '' }];
  return models.map((m) => m.id || '');
}

function agentValue(agents, value) {
  const [id, model] = pickParts(value);
  const a = (agents || []).find((x) => x.id === id);
  if (!a) return value;
  const entries = agentEntries(a);
  let pick = entries[0];
  if (model === '' && entries.includes(a.default || '')) pick = a.default || '';
  else if (entries.includes(model)) pick = model;
  return a.id + '\n' + pick;
}

// A model as the select shows it. (The agent picker's modelLabel gives the
// bare name; this one adds the note, tier and price.)
function modelChoiceLabel(m) {
  const dollars = (n) => '$' + (Number.isInteger(n) ? String(n) : Number(n).toFixed(2));
  let text = m.name || m.id || 'Default';
  if (m.note) text += ' \u2014 ' + m.note;
  const known = [];
  if (m.tier) known.push(m.tier);
  if (m.price && typeof m.price.in === 'number' && typeof m.price.out === 'number') {
    known.push(dollars(m.price.in) + '/' + dollars(m.price.out));
  }
  if (known.length) text += ' (' + known.join(', ') + ')';
  return text;
}

function agentOption(text, value) {
  const o = document.createElement('option');
  o.textContent = text;
  o.value = value;
  return o;
}

function agentSelect(agents, value, first) {
  const s = el('select', 'bt-select');
  if (first) s.append(agentOption(first, ''));
  for (const a of agents || []) {
    const group = document.createElement('optgroup');
    let label = a.name || a.id;
    if (a.unbuilt) {
      label += ' \u2014 ' + a.unbuilt;
    } else if (a.unavailable) {
      label += ' \u2014 not installed';
      if (a.install) label += ', see ' + a.install;
    }
    group.label = label;
    const models = a.models && a.models.length ? a.models : [{ id: a.default || '' }];
    for (const m of models) {
      const o = agentOption(modelChoiceLabel(m), a.id + '\n' + (m.id || ''));
      if (a.unavailable) o.disabled = true;
      group.append(o);
    }
    s.append(group);
  }
  const want = agentValue(agents, value);
  const options = [...s.options];
  const chosen = options.find((o) => o.value === want) || options[0];
  if (chosen) chosen.selected = true;
  return s;
}

// ---- Drawing

function batonMarkPattern(d) {
  const kinds = d && d.markKinds && d.markKinds.length ? d.markKinds : null;
  if (!kinds) return new RegExp(BATON_MARK.source, 'g');
  const esc = kinds.map((k) => k.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp('\\[REDACTED: (?:' + esc.join('|') + ')\\]', 'g');
}

function batonMarks(text) {
  return (String(text || '').match(batonMarkPattern(batonDraft)) || []).length;
}

function batonChoices(d) {
  const agents = d.agents || [];
  if (!agents.length) return false;
  let picks = 0;
  for (const a of agents) picks += Math.max(1, (a.models || []).length);
  return picks > 1;
}

// The agent and model the new pane runs.
function batonChosen() {
  const d = batonDraft;
  if (!batonChoices(d)) return [d.agent || '', d.model || ''];
  return pickParts(agentValue(d.agents, batonEdit.sel || (d.agent || '') + '\n' + (d.model || '')));
}

function batonProviderOf(id) {
  const a = (batonDraft.agents || []).find((x) => x.id === id);
  return a && a.provider ? a.provider : '';
}

function batonDiffers() {
  const [id] = batonChosen();
  if (id === batonDraft.agent) return false;
  const theirs = batonProviderOf(id);
  const ours = batonDraft.provider || '';
  return !theirs || !ours || theirs !== ours;
}

function renderBaton(msg) {
  if (msg) {
    // The draft answers its command even when the dialog that asked is gone.
    const asked = msg.req ? batonInflight.get(msg.req) : null;
    if (asked && asked.cmd === 'makeBaton') batonInflight.delete(msg.req);
    if (!batonIsOpen() || batonDraft) return;
    if (batonAsked && msg.paneId !== batonAsked) return;
    if (msg.req && msg.req !== batonDraftReq) return;
    batonInflight.delete(msg.req || batonDraftReq);
    clearTimeout(batonTimer);
    batonDraft = msg;
  }
  if (!batonIsOpen()) return;
  if (batonEdit && batonEdit.done) {
    batonEdit.done = false;
    batonClose();
    return;
  }
  if (!batonOnScreen() || !batonDraft) return;
  drawBaton();
}

function drawBaton() {
  const d = batonDraft;
  const e = batonEdit;
  if (e.text === null) e.text = d.text || '';
  const body = overlayBody();
  body.replaceChildren();
  body.classList.add('has-footer');

  const sourceAgent = ((catalog && catalog.items) || []).find((a) => a.id === d.agent) ||
    (d.agents || []).find((a) => a.id === d.agent) || null;
  const scope = [d.name || '', sourceAgent ? sourceAgent.name : d.agent || ''].filter(Boolean).join(' \u00b7 ');
  const scopeLine = $('overlay-scope');
  scopeLine.textContent = scope ? 'from ' + scope : '';
  scopeLine.hidden = !scope;

  const root = el('div', 'bt');
  for (const n of d.notes || []) root.append(el('p', 'bt-note', n));

  const text = el('textarea', 'bt-text');
  text.id = 'baton-text';
  text.spellcheck = false;
  text.setAttribute('aria-label', 'The baton, as text to edit');
  text.value = e.text;
  root.append(text);

  const scrub = el('p', 'bt-scrub');
  scrub.id = 'baton-scrub';
  root.append(scrub);

  root.append(el('h3', 'bt-head', 'Start from it'));
  const task = el('input', 'bt-task');
  task.id = 'baton-task';
  task.type = 'text';
  task.placeholder = 'What should it do first? (optional)';
  task.setAttribute('aria-label', 'What the agent should do first');
  task.value = e.task;
  root.append(task);

  let select = null;
  if (batonChoices(d)) {
    const row = el('div', 'bt-row');
    const label = el('label', 'bt-label', 'New pane runs');
    select = agentSelect(d.agents, e.sel || (d.agent || '') + '\n' + (d.model || ''));
    select.id = 'baton-agent';
    select.setAttribute('aria-label', 'Agent and model for the new pane');
    label.htmlFor = 'baton-agent';
    row.append(label, select);
    root.append(row);
  }

  const warn = el('div', 'bt-warn');
  warn.id = 'baton-warn';
  const warnLead = el('strong', '');
  const tickLabel = el('label', 'bt-tick');
  const tick = el('input', '');
  tick.type = 'checkbox';
  tick.id = 'baton-tick';
  tick.checked = !!e.tick;
  tickLabel.append(tick, document.createTextNode(' Send it there'));
  warn.append(warnLead, document.createTextNode(" It holds what this agent worked out, and the new agent's company receives it. "), tickLabel);
  root.append(warn);

  const options = el('div', 'bt-options');
  const wtRow = el('div', 'bt-switch-row');
  const wt = el('button', 'switch');
  wt.type = 'button';
  wt.id = 'baton-worktree';
  wt.setAttribute('role', 'switch');
  const wtLabel = el('span', 'bt-switch-label', d.isRepo ? 'In a new git worktree' : 'Not a git repository, so no worktree');
  wtLabel.id = 'baton-worktree-label';
  wt.setAttribute('aria-labelledby', 'baton-worktree-label');
  if (!d.isRepo) {
    wt.disabled = true;
    e.worktree = false;
  }
  wtRow.append(wt, wtLabel);
  const branch = el('input', 'bt-branch');
  branch.id = 'baton-branch';
  branch.type = 'text';
  branch.placeholder = 'Branch for the worktree, for example fix-auth';
  branch.setAttribute('aria-label', 'Branch for the worktree');
  branch.value = e.branch;
  const besideRow = el('div', 'bt-switch-row');
  const beside = el('button', 'switch');
  beside.type = 'button';
  beside.id = 'baton-beside';
  beside.setAttribute('role', 'switch');
  const besideLabel = el('span', 'bt-switch-label', 'Beside this pane, not in a new tab');
  besideLabel.id = 'baton-beside-label';
  beside.setAttribute('aria-labelledby', 'baton-beside-label');
  besideRow.append(beside, besideLabel);
  options.append(wtRow, branch, besideRow);
  root.append(options);

  const dirty = el('div', 'bt-warn');
  dirty.id = 'baton-dirty';
  dirty.append(el('strong', '', 'This pane has uncommitted changes.'),
    document.createTextNode(' A new worktree starts from the branch and does not have them. The baton lists them under Not in your checkout.'));
  root.append(dirty);
  body.append(root);

  const foot = el('div', 'overlay-footer');
  const count = el('span', 'meta');
  count.id = 'baton-count';
  const cancel = el('button', 'chip', 'Cancel');
  cancel.type = 'button';
  cancel.id = 'baton-cancel';
  const save = el('button', 'chip', 'Save only');
  save.type = 'button';
  save.id = 'baton-save';
  describe(save, 'Keep it for later. An agent can start from it with spawn -baton and its id.');
  const restart = el('button', 'chip', 'Restart this pane');
  restart.type = 'button';
  restart.id = 'baton-restart';
  describe(restart, "End this pane's conversation and start a new one here from the baton. The old one stays in the history.");
  const start = el('button', 'chip primary', 'New pane');
  start.type = 'button';
  start.id = 'baton-start';
  foot.append(count, cancel, save, restart, start);
  body.append(foot);

  text.addEventListener('input', () => {
    e.text = text.value;
    batonSync();
  });
  task.addEventListener('input', () => {
    e.task = task.value;
  });
  if (select) {
    select.addEventListener('change', () => {
      e.sel = select.value;
      batonSync();
    });
  }
  tick.addEventListener('change', () => {
    e.tick = tick.checked;
    batonSync();
  });
  wt.addEventListener('click', () => {
    if (wt.disabled) return;
    e.worktree = !e.worktree;
    batonSync();
  });
  branch.addEventListener('input', () => {
    e.branch = branch.value;
    batonSync();
  });
  beside.addEventListener('click', () => {
    e.beside = !e.beside;
    batonSync();
  });
  cancel.addEventListener('click', () => closeOverlay());
  save.addEventListener('click', () => batonSend('saveBaton'));
  restart.addEventListener('click', () => batonSend('restartWithBaton'));
  start.addEventListener('click', () => batonSend('startFromBaton'));
  batonSync();
}

// Sets everything that follows from the edits.
function batonSync() {
  if (!batonOnScreen() || !batonDraft || !$('baton-text')) return;
  const e = batonEdit;
  const n = batonMarks(e.text);
  const scrub = $('baton-scrub');
  scrub.replaceChildren(el('strong', '', n === 1 ? '1 secret removed.' : n + ' secrets removed.'),
    document.createTextNode(' Scrubbing is a filter, not a guarantee: a secret it does not know and that does not look like one gets through. Read the whole baton before you use it.'));
  $('baton-count').textContent = n === 1 ? '1 secret removed' : n + ' secrets removed';

  const wt = $('baton-worktree');
  wt.setAttribute('aria-checked', String(!!e.worktree));
  $('baton-branch').hidden = !e.worktree;
  $('baton-beside').setAttribute('aria-checked', String(!!e.beside));
  $('baton-dirty').hidden = !(batonDraft.dirty && e.worktree);

  const differs = batonDiffers();
  if (!differs) e.tick = false;
  const warn = $('baton-warn');
  warn.hidden = !differs;
  if (differs) {
    const [id] = batonChosen();
    const theirs = batonProviderOf(id);
    const ours = batonDraft.provider || '';
    warn.firstChild.textContent = !theirs || !ours
      ? 'This sends the baton to an agent whose company Quillmoor does not know.'
      : 'This sends the baton to ' + theirs + ', not ' + ours + '.';
  }
  $('baton-tick').checked = !!e.tick;

  const blank = !String(e.text || '').trim();
  $('baton-save').disabled = e.busy || blank;
  $('baton-restart').disabled = e.busy || blank;
  const start = $('baton-start');
  let why = 'Start a new agent from the baton';
  if (e.worktree && !e.branch.trim()) why = 'Name a branch for the worktree first';
  else if (differs && !e.tick) why = 'Tick Send it there first';
  start.disabled = e.busy || blank || (e.worktree && !e.branch.trim()) || (differs && !e.tick);
  describe(start, why);
}

// ---- Commands and their answers

// The wait disabled the pressed button, which dropped the keyboard to the
// page; the dialog stays open after a refusal, so the keyboard goes back.
function batonBusyOff() {
  if (!batonEdit) return;
  batonEdit.busy = false;
  batonEdit.req = '';
  batonSync();
  focusAfterWait();
}

function batonSend(cmd) {
  const e = batonEdit;
  if (!batonDraft || !e || e.busy) return;
  const pane = batonDraft.paneId;
  for (const v of batonInflight.values()) {
    if (v.cmd === cmd && v.pane === pane) {
      notice("That is still being done. Wait for Quillmoor's answer, then try again.", true);
      return;
    }
  }
  const req = batonReq();
  e.busy = true;
  e.req = req;
  noteFocusForWait();
  batonInflight.set(req, { cmd, pane });
  batonSync();
  const c = { cmd, id: pane, req, text: e.text, task: e.task.trim() };
  if (cmd === 'startFromBaton') {
    const [agent, model] = batonChosen();
    c.agent = agent;
    c.model = model;
    c.split = !!e.beside;
    c.branch = e.worktree ? e.branch.trim() : '';
    c.confirmed = !!e.tick;
  }
  send(c);
  clearTimeout(batonTimer);
  batonTimer = setTimeout(() => {
    if (batonEdit !== e || !e.busy || e.req !== req) return;
    e.late = req;
    batonBusyOff();
    notice('Quillmoor has not answered. The baton may still be saving, so the same command is refused until it answers; check quillmoor baton list.', true);
  }, batonWait());
}

function batonFailed(msg) {
  const f = batonInflight.get(msg.req);
  if (!f) return;
  batonInflight.delete(msg.req);
  if (f.cmd === 'makeBaton') {
    if (msg.req === batonDraftReq && !batonDraft) {
      batonDraftReq = '';
      clearTimeout(batonTimer);
      batonClose();
    }
    return;
  }
  if (batonEdit && batonEdit.busy && batonEdit.req === msg.req) {
    clearTimeout(batonTimer);
    batonBusyOff();
  }
}

function batonSaved(msg) {
  const f = batonInflight.get(msg.req);
  if (!f) return;
  batonInflight.delete(msg.req);
  let more = '';
  if (batonEdit && batonEdit.busy && batonEdit.req === msg.req) {
    clearTimeout(batonTimer);
    batonEdit.busy = false;
    batonClose();
  } else if (batonEdit && batonEdit.late === msg.req && batonIsOpen()) {
    more = ' Your dialog is still open with its edits.';
  }
  const cmd = msg.cmd || f.cmd;
  let text = cmd === 'restartWithBaton' ? 'Restarted this pane from baton '
    : cmd === 'startFromBaton' ? 'Started a new pane from baton ' : 'Saved baton ';
  text += msg.id || '';
  const n = msg.scrubbed || 0;
  if (n) text += ' (' + n + (n === 1 ? ' secret' : ' secrets') + ' removed)';
  notice(text + '.' + more, false);
}

// The connection dropped: no answer will come to what is out.
function batonConnectionLost() {
  if (!batonInflight.size) return;
  batonInflight.clear();
  clearTimeout(batonTimer);
  if (batonIsOpen() && !batonDraft && batonDraftReq && batonOnScreen()) {
    batonBody('The connection to Quillmoor dropped before the draft came. Close this and open it again.');
  }
  if (batonEdit && batonEdit.busy) batonBusyOff();
  notice('The connection to Quillmoor dropped while a baton command was out. It may have finished; check quillmoor baton list before trying again.', true);
}

// A card's one-use token belongs to the connection that has gone.
function dropApprovalToasts() {
  const asking = toasts.filter((t) => t.id);
  for (const t of asking) dropToast(t);
  if (asking.length) notice('Connection lost: a baton request was waiting for you. Ask the agent again.', true);
}

messageHandlers.batonDraft = (msg) => renderBaton(msg);
messageHandlers.batonError = (msg) => batonFailed(msg);
messageHandlers.batonSaved = (msg) => batonSaved(msg);

// Coming back from Help draws the dialog from what it holds; with no draft
// yet, it asks again.
surfaceAgain('baton', () => () => {
  if (!batonDraft) {
    openBaton(batonAsked);
    return;
  }
  dialog = 'baton';
  openOverlay('Make baton', 'baton');
  renderBaton();
});

views.openBaton = openBaton;
views.batonConnectionLost = batonConnectionLost;
views.dropApprovalToasts = dropApprovalToasts;
