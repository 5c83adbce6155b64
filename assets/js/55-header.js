// Pane headers kept in step with the state: each part is redrawn only when
// the key of what it shows changed, because pushes arrive several times a
// second and a rebuilt part drops the tooltip anchored to it. Also the cover
// over a pane whose process ended, and the prompt bar that sends one message
// to the focused pane and the broadcast set.

let promptHistory = [];
let promptAt = 0;
let promptDraft = '';
let promptUnsent = '';
let promptPane = '';
const PROMPT_HISTORY_MAX = 50;
const USAGE_TIP = "What this pane is costing the machine: processor share averaged over the last few readings, and memory, across the agent's process and everything it has started.";

function taskTip(task) {
  const t = String(task || '').trim();
  if ([...t].length <= 500) return t;
  return [...t].slice(0, 500).join('').trimEnd() + '…';
}

function roleById(id) {
  const roles = (catalog && catalog.roles) || [];
  return roles.find((r) => r.id === id) || null;
}

function roleName(id) {
  const r = roleById(id);
  return (r && r.name) || id;
}

function roleTip(id) {
  const r = roleById(id);
  let tip = 'Role: ' + roleName(id);
  if (r && r.description) tip += '. ' + r.description;
  if (!r) tip += '. This role is no longer in agents.json.';
  return tip;
}

function zoomTip(hidden) {
  if (!hidden) return TIPS.zoom;
  return 'Zoomed: ' + (hidden === 1 ? '1 other pane is' : hidden + ' other panes are') + ' hidden, still running. Press to bring them back.';
}

function reviewTip(on, approved) {
  if (!on) return 'Auto-approve read-only is off. Press to turn it on. ' + TIPS.autoReview;
  const n = Number(approved) || 0;
  const some = n > 0 ? ': ' + n + (n === 1 ? ' command' : ' commands') + ' let through unasked so far. ' : '. ';
  return 'Auto-approve read-only is on' + some + 'Press to turn it off. ' + TIPS.autoReview;
}

function agentLabel(v) {
  return v.model ? v.agent + ' · ' + v.model : v.agent;
}

function agentTip(v) {
  let tip = agentLabel(v) + ' — ' + TIPS.agent;
  if (v.routed) {
    const from = v.routedFromAgent ? v.routedFromAgent + ' · ' + (v.routedFrom || 'Default') : v.routedFrom || 'Default';
    tip += ' Routed' + (v.route ? ' ' + v.route : '') + ' from ' + from + " by the rule '" + v.routed + "'.";
  }
  return tip;
}

// ---- Background work badge

const BG_KINDS = { shell: 'Shell command', subagent: 'Subagent', monitor: 'Monitor', workflow: 'Workflow' };

function backgroundCounts(v) {
  const n = Number(v && v.background) || 0;
  const work = (v && Array.isArray(v.backgroundWork) && v.backgroundWork) || [];
  const ended = (v && Array.isArray(v.backgroundEnded) && v.backgroundEnded) || [];
  const unverified = typeof (v && v.backgroundUnverified) === 'number'
    ? v.backgroundUnverified
    : work.filter((w) => w.unverified).length;
  return { n, work, ended, unverified };
}

function backgroundLabel(c) {
  if (c.n === 0) return 'background ended';
  let label = c.n + ' in background';
  if (c.unverified >= c.n) label += ', unverified';
  else if (c.unverified > 0) label += ', ' + c.unverified + ' unverified';
  return label;
}

function cutText(text, max) {
  const folded = String(text || '').replace(/\s+/g, ' ').trim();
  const cps = [...folded];
  if (cps.length <= max) return folded;
  return cps.slice(0, max - 1).join('') + '…';
}

function bgFor(t, now) {
  const w = remoteAgo(t, now);
  if (w === 'just now') return 'under a minute';
  return w.endsWith(' ago') ? w.slice(0, -4) : w;
}

function bgClock(t, now) {
  const when = typeof t === 'number' ? t : t ? Date.parse(t) : NaN;
  if (!t || Number.isNaN(when)) return '';
  const d = new Date(when);
  const hm = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  const current = now === undefined ? Date.now() : now;
  if (current - when > 24 * 3600 * 1000) {
    return d.getDate() + ' ' + d.toLocaleString('en', { month: 'short' }) + ' ' + hm;
  }
  return hm;
}

function backgroundItemTip(item, now) {
  const kind = item.kind ? BG_KINDS[item.kind] || item.kind[0].toUpperCase() + item.kind.slice(1) : 'Background task';
  const type = cutText(item.agentType, 40);
  const desc = cutText(item.description, 90);
  const cmd = cutText(item.command, 90);
  let line = '• ' + kind + (type ? ' (' + type + ')' : '');
  if (desc) line += ': ' + desc;
  else if (cmd) line += ': ' + cmd;
  else if (!type) line += ' ' + cutText(item.id, 24) + ' — details unavailable (count only)';
  const lines = [line];
  if (desc && cmd) lines.push('   $ ' + cmd);
  if (item.ended) {
    lines.push('   ' + cutText(item.evidence, 90) + (remoteAgo(item.ended, now) !== 'never' ? ' (' + remoteAgo(item.ended, now) + ')' : ''));
    return lines.join('\n');
  }
  let seen = '   first seen ' + remoteAgo(item.since, now);
  const clock = bgClock(item.since, now);
  if (item.listed) seen += ' (seen since ' + (clock || 'then') + '; already running, so it may have started earlier)';
  else if (clock) seen += ' (started ' + clock + ')';
  lines.push(seen);
  if (item.unverified) {
    let u = '   unverified: nothing has shown it running for ' + (item.confirmed ? bgFor(item.confirmed, now) : 'a while');
    if (item.confirmedBy) u += ' (last sign: ' + cutText(item.confirmedBy, 60) + ')';
    lines.push(u);
  }
  return lines.join('\n');
}

function backgroundTip(c) {
  let p = (c.n === 1 ? '1 background task' : c.n + ' background tasks') +
    ' still running: commands or subagents the agent started in the background. Its turn can be over while they run, so it reads idle but is not finished, and Close finished panes leaves it open until they end.';
  if (c.unverified > 0) {
    p += ' Work nothing has shown running for a while is marked unverified: it stays counted until something shows it has ended, and no longer makes the agent read as working.';
  }
  return p;
}

function backgroundDetailTip(v, now) {
  const c = backgroundCounts(v);
  const paras = [];
  if (c.n > 0) {
    paras.push(backgroundTip(c));
    const entries = c.work.map((w) => backgroundItemTip(w, now));
    if (c.n > c.work.length) entries.push('…and ' + (c.n - c.work.length) + ' more not listed');
    if (entries.length) paras.push(entries.join('\n'));
  }
  if (c.ended.length) paras.push(['Lately ended:', ...c.ended.map((w) => backgroundItemTip(w, now))].join('\n'));
  return paras.join('\n\n');
}

function renderPaneBackground(rec, v) {
  const c = backgroundCounts(v);
  const node = rec.background;
  if (c.n === 0 && !c.ended.length) {
    node.hidden = true;
    node.textContent = '';
    delete node.dataset.tip;
    return;
  }
  node.hidden = false;
  node.textContent = '◔ ' + backgroundLabel(c);
  node.dataset.tipLines = '1';
  node.dataset.tip = backgroundDetailTip(v);
}

// ---- Usage row

function formatBytes(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes) || 0;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (units[u] === 'B') return Math.round(v) + ' B';
  if (v >= 100) {
    const r = Math.round(v);
    if (r >= 1024 && u < units.length - 1) return '1.0 ' + units[u + 1];
    return r + ' ' + units[u];
  }
  const r = Math.round(v * 10) / 10;
  if (r >= 1024 && u < units.length - 1) return '1.0 ' + units[u + 1];
  return r.toFixed(1) + ' ' + units[u];
}

function usageWords(v) {
  const share = Math.round(Number(v.cpu) || 0);
  const mem = formatBytes(v.rss || 0);
  const n = Number(v.procs) || 0;
  return {
    text: share + '% ' + mem,
    hot: share >= 100,
    label: share + '% of a processor and ' + mem + ' across ' + n + (n === 1 ? ' process' : ' processes') + '. ' + USAGE_TIP,
  };
}

function renderPaneUsage(rec, v) {
  const node = rec.usage;
  node.textContent = '';
  if (!v.procs) {
    node.hidden = true;
    node.classList.remove('hot');
    node.removeAttribute('role');
    node.removeAttribute('aria-label');
    delete node.dataset.tip;
    return;
  }
  const w = usageWords(v);
  node.hidden = false;
  node.textContent = w.text;
  node.classList.toggle('hot', w.hot);
  node.setAttribute('role', 'img');
  node.setAttribute('aria-label', w.label);
  node.dataset.tip = w.label;
}

// ---- The header parts

function renderPaneCast(rec, v, on) {
  const member = !!v.broadcast;
  const node = rec.cast;
  node.textContent = '';
  node.hidden = !member;
  node.classList.toggle('active', member && on);
  if (member) {
    node.append(glyph('⇉'), document.createTextNode(on ? ' broadcast' : ' in set'));
    describe(node, (on
      ? 'What you type in the prompt bar is delivered to this pane. '
      : 'This pane is in the broadcast set, which it was put in by hand, so what you send from the prompt bar reaches it now, broadcast on or off. ') + TIPS.broadcast);
  }
  rec.castBtn.classList.toggle('on', member);
  rec.castBtn.setAttribute('aria-pressed', member ? 'true' : 'false');
}

function renderPaneZoom(rec, hidden) {
  const b = rec.zoomBtn;
  b.classList.toggle('zoomed', !!hidden);
  b.setAttribute('aria-pressed', hidden ? 'true' : 'false');
  describe(b, zoomTip(hidden));
}

function renderPaneReview(rec, v) {
  const b = rec.reviewBtn;
  b.hidden = v.kind === 'shell';
  b.classList.toggle('reviewing', !!v.autoReview);
  b.setAttribute('aria-pressed', v.autoReview ? 'true' : 'false');
  describe(b, reviewTip(!!v.autoReview, v.autoApproved));
}

function renderPaneLock(rec, locked) {
  rec.lockMark.hidden = !locked;
  rec.lockMark.textContent = locked ? 'Locked' : '';
  if (locked) describe(rec.lockMark, "Locked - this pane can't be closed until you unlock it.");
  rec.lockBtn.textContent = '';
  rec.lockBtn.append(iconEl(locked ? 'lock' : 'unlock', 14));
  rec.lockBtn.setAttribute('aria-pressed', locked ? 'true' : 'false');
  const lockWords = locked ? 'Unlock this pane so it can be closed again.' : TIPS.lock;
  describe(rec.lockBtn, lockWords);
  rec.lockBtn.setAttribute('aria-label', lockWords);
  rec.closeBtn.classList.toggle('locked', locked);
  if (locked) rec.closeBtn.setAttribute('aria-disabled', 'true');
  else rec.closeBtn.removeAttribute('aria-disabled');
  describe(rec.closeBtn, locked ? "This pane is locked, so it can't be closed. Unlock it first." : TIPS.close);
  if (rec.overlayClose) {
    if (locked) rec.overlayClose.setAttribute('aria-disabled', 'true');
    else rec.overlayClose.removeAttribute('aria-disabled');
  }
}

function renderPaneProject(rec, v) {
  rec.project.hidden = !v.project;
  rec.project.textContent = v.project || '';
  if (v.project) describe(rec.project, TIPS.project);
}

function renderPaneBranch(rec, v) {
  rec.branch.hidden = !v.branch;
  rec.branch.textContent = v.branch ? '⎇ ' + v.branch : '';
  if (v.branch) describe(rec.branch, v.branch + ' — ' + TIPS.branch);
}

// One git mark: a glyph and a count, as text.
function mark(cls, glyph, count) {
  const node = el('span', 'git-mark ' + cls);
  node.append(el('span', 'git-glyph', glyph), document.createTextNode(String(count)));
  return node;
}

// The pane's git counts, or the word that git did not answer in time. The
// marks open the review of the pane's folder, so with something shown they are
// a button; with nothing shown they carry no role, label or tip.
function renderPaneGit(rec, v) {
  const node = rec.git;
  node.textContent = '';
  let spoken = '';
  let tip = '';
  if (v.gitTimedOut) {
    node.append(el('span', 'git-late', 'git timed out'));
    spoken = 'Git status timed out.';
    tip = TIPS.gitLate + ' Click to review the checkout.';
  } else {
    const dirty = Number(v.dirty) || 0;
    const untracked = Number(v.untracked) || 0;
    const ahead = Number(v.ahead) || 0;
    const behind = Number(v.behind) || 0;
    if (dirty + untracked > 0) node.append(mark('git-changed', '●', dirty + untracked));
    if (ahead > 0) node.append(mark('git-ahead', '↑', ahead));
    if (behind > 0) node.append(mark('git-behind', '↓', behind));
    const parts = [];
    if (dirty > 0) parts.push(dirty + ' changed. ' + TIPS.changed);
    if (untracked > 0) parts.push(untracked + ' untracked. ' + TIPS.untracked);
    if (ahead > 0) parts.push(ahead + ' ahead of upstream. ' + TIPS.ahead);
    if (behind > 0) parts.push(behind + ' behind upstream. ' + TIPS.behind);
    spoken = parts.join(' ');
    if (spoken) tip = spoken + ' Click to review them.';
  }
  node.hidden = !spoken;
  if (spoken) {
    node.setAttribute('role', 'button');
    node.tabIndex = 0;
    node.setAttribute('aria-label', spoken);
    describe(node, tip);
  } else {
    node.removeAttribute('role');
    node.removeAttribute('tabindex');
    node.removeAttribute('aria-label');
    delete node.dataset.tip;
  }
}

function renderPaneAgent(rec, v) {
  const node = rec.agent;
  node.textContent = '';
  node.hidden = !v.agent;
  if (!v.agent) return;
  node.append(el('span', 'agent-label', agentLabel(v)));
  if (v.route === 'down' || v.route === 'up') node.append(el('span', 'route-mark', v.route === 'down' ? ' ↘' : ' ↗'));
  describe(node, agentTip(v));
}

function renderPaneRole(rec, v) {
  const node = rec.role;
  node.hidden = !v.role;
  if (!v.role) {
    node.textContent = '';
    return;
  }
  const name = roleName(v.role);
  node.textContent = name;
  node.setAttribute('role', 'img');
  node.setAttribute('aria-label', 'Role: ' + name);
  describe(node, roleTip(v.role));
}

function keyboardInPane(rec) {
  const a = document.activeElement;
  return !a || a === document.body || rec.wrap.contains(a);
}

function renderPaneOverlay(rec, v, focusedHere) {
  const needed = !!v.err || v.status === 'exited';
  if (!needed) {
    if (rec.overlay) {
      const had = rec.overlay.contains(document.activeElement);
      rec.overlay.remove();
      rec.overlay = null;
      rec.overlayText = null;
      rec.overlayRestart = null;
      rec.overlayClose = null;
      if (had && rec.term) rec.term.focus();
    }
    return;
  }
  const words = v.err || 'The process exited.';
  if (rec.overlay) {
    if (rec.overlayText.textContent !== words) rec.overlayText.textContent = words;
    rec.overlayText.classList.toggle('error', !!v.err);
    return;
  }
  const cover = el('div', 'pane-cover');
  cover.setAttribute('role', 'alert');
  const text = el('p', 'pane-cover-text' + (v.err ? ' error' : ''), words);
  const restart = el('button', 'chip primary restart', 'Restart');
  restart.type = 'button';
  restart.addEventListener('click', () => send({ cmd: 'restartPane', id: rec.id }));
  const close = el('button', 'chip close', 'Close pane');
  close.type = 'button';
  if (v.locked) close.setAttribute('aria-disabled', 'true');
  close.addEventListener('click', () => send({ cmd: 'closePane', id: rec.id }));
  const row = el('div', 'pane-cover-row');
  row.append(restart, close);
  cover.append(text, row);
  rec.overlay = cover;
  rec.overlayText = text;
  rec.overlayRestart = restart;
  rec.overlayClose = close;
  rec.body.append(cover);
  if (focusedHere && keyboardInPane(rec) && !dialogOpen() && control && control.readyState === WebSocket.OPEN) restart.focus();
}

// Panes of tabs zoomed onto one of several panes, with how many are hidden.
function zoomedPanes(s) {
  const out = new Map();
  for (const tab of s.tabs || []) {
    if (!tab.zoom || !tab.focus) continue;
    const n = leafIdsOf(tab.root).length;
    if (n > 1) out.set(tab.focus, n - 1);
  }
  return out;
}

function dotTip(activity, background) {
  if (background) return TIPS.workingBackground;
  return TIPS[activity] || activity;
}

// A header whose row cannot hold its marks and all its buttons, once the
// names in it have given way, gives the buttons a row of their own: buttons
// never give way. Measured with the row whole, so that a header that has
// room again goes back to one row.
function fitHeader(rec) {
  const h = rec && rec.header;
  if (!h || !h.isConnected) return;
  h.classList.remove('stacked');
  if (!h.clientWidth) return;  // not laid out (a hidden tab): measured when shown
  h.classList.toggle('stacked', h.scrollWidth > h.clientWidth + 1);
}
views.fitHeader = fitHeader;

// For the sections that draw marks of their own into a header: true when
// part's key changed (it is kept), and the header then has its fit measured
// again, as a mark can push the buttons out of the row.
function headerPieceChanged(rec, part, key) {
  if (rec.shown[part] === key) return false;
  rec.shown[part] = key;
  rec.piecesDrawn = true;
  return true;
}

function updatePaneChrome(s) {
  const tab = activeTabOf(s);
  const zoomed = zoomedPanes(s);
  const all = s.panes || {};
  for (const [id, rec] of panes) {
    const v = all[id];
    if (!v || !rec.header) continue;
    const sh = rec.shown;
    let drawn = false;
    const set = (part, key, draw) => {
      if (sh[part] === key) return;
      sh[part] = key;
      drawn = true;
      draw();
    };
    const act = v.activity || shownStatus(v);
    const background = act === 'working' && v.status !== 'working';
    set('status', act + (background ? '+background' : '') + '|' + shownStatus(v), () => {
      const st = shownStatus(v);
      rec.wrap.dataset.status = st;
      for (const c of ['waiting', 'blocked', 'failed', 'exited', 'working', 'idle', 'starting']) rec.wrap.classList.toggle(c, c === st);
      rec.dot.className = 'dot ' + act + (background ? ' bg' : '');
      const tip = dotTip(act, background);
      rec.dot.setAttribute('aria-label', tip);
      describe(rec.dot, tip);
    });
    set('name', (v.name || '') + '\u0000' + (v.task || ''), () => {
      rec.name.textContent = v.name || '';
      const tip = v.task ? (v.name || '') + ' — ' + taskTip(v.task) : v.name || '';
      describe(rec.name, tip);
      describe(rec.header, tip);
      rec.wrap.setAttribute('aria-label', v.name || '');
    });
    set('project', v.project || '', () => renderPaneProject(rec, v));
    set('branch', v.branch || '', () => renderPaneBranch(rec, v));
    set('git', [v.dirty, v.untracked, v.ahead, v.behind, v.gitTimedOut ? 1 : 0].map((n) => n || 0).join(','), () => renderPaneGit(rec, v));
    set('agent', (v.agent || '') + '\u0000' + (v.model || '') + '|' + (v.routed || '') + '|' + (v.routedFrom || '') + '|' + (v.route || '') + '|' + (v.routedFromAgent || ''), () => renderPaneAgent(rec, v));
    set('role', v.role ? v.role + ' ' + roleName(v.role) : '', () => renderPaneRole(rec, v));
    set('detail', v.detail || '', () => {
      rec.detail.textContent = v.detail || '';
      rec.detail.hidden = !v.detail;
      if (v.detail) describe(rec.detail, v.detail);
      else delete rec.detail.dataset.tip;
    });
    const c = backgroundCounts(v);
    set('background', JSON.stringify([c.n, c.unverified, c.work, c.ended]), () => renderPaneBackground(rec, v));
    set('usage', v.procs ? v.procs + ':' + Math.round(Number(v.cpu) || 0) + ':' + (v.rss || 0) : '', () => renderPaneUsage(rec, v));
    set('cast', (v.broadcast ? '1' : '0') + (s.broadcast ? '1' : '0'), () => renderPaneCast(rec, v, !!s.broadcast));
    const hidden = zoomed.get(id) || 0;
    set('zoom', hidden ? String(hidden) : '', () => renderPaneZoom(rec, hidden));
    set('review', (v.autoReview ? '1' : '0') + ':' + (v.autoApproved || 0) + (v.kind === 'shell' ? 's' : ''), () => renderPaneReview(rec, v));
    set('locked', v.locked ? '1' : '', () => renderPaneLock(rec, !!v.locked));
    rec.piecesDrawn = false;
    view('drawHeaderPieces', rec, v, s);
    if (drawn || rec.piecesDrawn) fitHeader(rec);
    const focusedHere = !!tab && tab.focus === id && collectPanes(tab.root, new Set()).has(id);
    rec.wrap.classList.toggle('focused', focusedHere);
    renderPaneOverlay(rec, v, focusedHere);
  }
}

// ---- Prompt bar

function countBroadcast(s, aimed) {
  const tab = activeTabOf(s);
  if (!tab) return 0;
  const target = aimed || tab.focus || '';
  const seen = new Set();
  for (const id of leafIdsOf(tab.root)) {
    const v = s.panes && s.panes[id];
    if ((v && v.broadcast) || id === target) seen.add(id);
  }
  return seen.size;
}

function promptLabelFor(count) {
  return count > 1 ? 'Prompt → ' + count + ' panes' : 'Prompt';
}

function labelPrompt(s) {
  if (!s) return;
  const open = !$('promptbar').hidden;
  const words = promptLabelFor(countBroadcast(s, open ? promptPane : ''));
  const label = $('prompt-label');
  if (label.textContent !== words) label.textContent = words;
}

function fitPrompt() {
  const f = $('prompt-input');
  f.style.height = 'auto';
  const border = f.offsetHeight - f.clientHeight;
  f.style.height = f.scrollHeight + border + 'px';
}

function openPrompt() {
  const bar = $('promptbar');
  const f = $('prompt-input');
  const wasClosed = bar.hidden;
  bar.hidden = false;
  promptPane = focusedPaneId();
  if (wasClosed) {
    promptAt = promptHistory.length;
    promptDraft = '';
    f.value = promptUnsent;
  }
  labelPrompt(state);
  f.focus();
  fitPrompt();
}

function closePrompt() {
  const bar = $('promptbar');
  if (bar.hidden) return;
  promptUnsent = $('prompt-input').value;
  bar.hidden = true;
  focusTerminal();
}

// The history after sending text: no repeat of the last entry, at most 50.
function pushHistory(list, text) {
  const out = list.slice();
  if (out[out.length - 1] !== text) out.push(text);
  while (out.length > PROMPT_HISTORY_MAX) out.shift();
  return out;
}

function submitPrompt() {
  const f = $('prompt-input');
  const text = f.value;
  if (text.trim()) {
    send({ cmd: 'sendPrompt', id: promptPane, text });
    promptHistory = pushHistory(promptHistory, text);
  }
  f.value = '';
  promptUnsent = '';
  closePrompt();
  promptUnsent = '';
}

function promptKey(e) {
  const f = $('prompt-input');
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closePrompt();
    return;
  }
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    e.stopPropagation();
    submitPrompt();
    return;
  }
  const recall = (text) => {
    f.value = text;
    f.selectionStart = f.selectionEnd = text.length;
    fitPrompt();
  };
  if (e.key === 'ArrowUp') {
    if (f.value.slice(0, f.selectionStart).includes('\n') || promptAt <= 0) return;
    if (promptAt === promptHistory.length) promptDraft = f.value;
    e.preventDefault();
    promptAt -= 1;
    recall(promptHistory[promptAt]);
  } else if (e.key === 'ArrowDown') {
    if (f.value.slice(f.selectionEnd).includes('\n') || promptAt >= promptHistory.length) return;
    e.preventDefault();
    promptAt += 1;
    recall(promptAt === promptHistory.length ? promptDraft : promptHistory[promptAt]);
  }
}

let promptWired = false;
function wirePrompt() {
  if (promptWired) return;
  promptWired = true;
  const f = $('prompt-input');
  f.addEventListener('keydown', promptKey);
  f.addEventListener('input', fitPrompt);
  $('prompt-send').addEventListener('click', submitPrompt);
  $('prompt-cancel').addEventListener('click', closePrompt);
  $('promptbar').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closePrompt();
    }
  });
  $('btn-broadcast').addEventListener('click', () => send({ cmd: 'toggleBroadcast' }));
}

views.drawPaneHeaders = (s) => {
  wirePrompt();
  updatePaneChrome(s);
  if (!$('promptbar').hidden) labelPrompt(s);
};
views.openPrompt = openPrompt;
views.closePrompt = closePrompt;
views.backgroundTipNow = (rec) => {
  const v = paneView(rec.id);
  if (v && !rec.background.hidden) rec.background.dataset.tip = backgroundDetailTip(v);
};
