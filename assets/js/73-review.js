// The Changes sheet: what changed in one checkout, file by file with its
// diff, and committing, pushing, pulling and fetching it without a shell.
// The rows are marked against what the user looked at last ("new",
// "edited"), and a commit sends back the stamps of what was looked at, so
// the instance refuses it when an agent wrote to a file meanwhile. Also the
// git marks in each pane's header that lead here.

const DIFF_LINES = 3000;
const DIFF_GAP = 150;

let changes = null;
let changesAskPath = '';
let selectedFile = null;
let diffText = '';
let diffShownFor = null;
let changesBusy = false;
let changesCounts = '';
let reviewSeen = null;
let reviewBase = null;
let changeView = null;
const commitDrafts = new Map();
let commitPending = false;
let commitPendingCwd = '';
let pendingCommit = null;
// The sheet's own commands that the instance holds back for a question are
// answered with a list all the same, after the question. A native question
// holds every message until it is answered, so the command sent again with
// the answer goes first: the instance then drops that list (it answers only
// a window's newest request), or it comes after and ends the wait of the
// command sent again, leaving the sheet idle mid-commit and free to ask for
// a list that the instance answers in place of the commit's. So the command
// goes again only once the list is in.
const LISTED_WHEN_HELD = new Set(['commit', 'changes', 'gitFetch', 'gitPull', 'gitPush']);
let heldListDue = false;
let heldResend = null;
let diffAskedAt = 0;
let diffTimer = 0;

function changesOnShow() {
  return dialog === 'changes' && !$('overlay').hidden;
}

// ---- Opening and asking

function openChanges(path) {
  dialog = 'changes';
  changes = null;
  selectedFile = null;
  diffText = '';
  diffShownFor = null;
  changeView = null;
  changesBusy = false;
  heldListDue = false;
  heldResend = null;
  changesAskPath = typeof path === 'string' ? path : '';
  openOverlay('Changes', 'changes');
  overlayBody().append(el('p', 'rv-note', 'Reading the working tree…'));
  send({ cmd: 'changes', path: changesAskPath });
}

// The answer that let a checkout's changes be read although git would start
// a program there that was never accepted: the list that follows it and its
// diffs carry it, and it holds only while the checkout runs exactly what was
// shown.
let readAnswer = null;

function withReadAnswer(cmd, cwd) {
  if (readAnswer && readAnswer.cwd === cwd) {
    cmd.gitAccept = readAnswer.gitAccept;
    cmd.gitSeen = readAnswer.gitSeen;
  }
  return cmd;
}

function askChanges(path) {
  changesAskPath = path || '';
  send({ cmd: 'changes', path: changesAskPath });
}

function askDiff(file) {
  if (!changes) return;
  diffAskedAt = Date.now();
  send(withReadAnswer({ cmd: 'diff', path: changes.cwd, text: file }, changes.cwd));
}

// ---- What was looked at

function reviewOf(msg) {
  const stamps = new Map();
  for (const f of msg.files || []) stamps.set(f.path, f.stamp || '');
  return { cwd: msg.cwd, stamps, omitted: Number(msg.omitted) || 0 };
}

function noteReview(msg) {
  if (msg.error) return;
  const rec = reviewOf(msg);
  if (!reviewSeen || reviewSeen.cwd !== msg.cwd || msg.reason === 'asked' || msg.reason === 'committed') {
    reviewSeen = rec;
    reviewBase = rec;
  } else if (msg.reason === 'refused') {
    reviewSeen = rec;
  }
}

function reviewMark(row) {
  if (!reviewBase || !changes || reviewBase.cwd !== changes.cwd) return '';
  if (!reviewBase.stamps.has(row.path)) return 'new';
  const before = reviewBase.stamps.get(row.path);
  if (before && row.stamp && before !== row.stamp) return 'edited';
  return '';
}

function vanishedFiles() {
  if (!reviewBase || !changes || reviewBase.cwd !== changes.cwd) return 0;
  const now = new Set((changes.files || []).map((f) => f.path));
  let n = 0;
  for (const p of reviewBase.stamps.keys()) if (!now.has(p)) n++;
  return n;
}

// ---- Following the agents

function normalPath(p) {
  return String(p || '').replace(/\\/g, '/').replace(/\/+$/, '');
}

function countsIn(cwd, st) {
  const top = normalPath(cwd);
  const out = [];
  const pv = (st && st.panes) || {};
  for (const id of Object.keys(pv)) {
    const v = pv[id];
    const dir = normalPath(v && v.cwd);
    if (!top || !(dir === top || dir.startsWith(top + '/'))) continue;
    out.push([v.dirty || 0, v.untracked || 0, v.ahead || 0, v.behind || 0].join(','));
  }
  return out.sort().join('|');
}

function followChanges(st) {
  if (!changesOnShow() || !changes || changes.error || changesBusy) return;
  const now = countsIn(changes.cwd, st);
  if (now === changesCounts) return;
  changesCounts = now;
  send(withReadAnswer({ cmd: 'changes', path: changes.cwd, follow: true }, changes.cwd));
}

// ---- Drawing

function rvButton(text, id, cls) {
  const b = el('button', cls || 'chip', text);
  b.type = 'button';
  if (id) b.id = id;
  return b;
}

function rvBusy(button, words) {
  if (changesBusy) return false;
  changesBusy = true;
  if (button && words) button.textContent = words;
  disableForWait(overlayBody().querySelectorAll('button'));
  return true;
}

function headLine(msg) {
  const line = el('div', 'rv-head');
  let branch;
  if (msg.operation) {
    branch = el('span', 'rv-branch', msg.operation + ' ' + (msg.branch || 'a detached HEAD'));
    describe(branch, 'This checkout is in the middle of ' + (msg.operation === 'rebasing' ? 'a rebase' : 'a bisect') +
      ', with no branch checked out, so there is nothing to push. Finish or abort it in a terminal.');
  } else if (msg.detached) {
    branch = el('span', 'rv-branch', 'detached at ' + (msg.head || 'HEAD'));
    describe(branch, 'No branch is checked out here, so there is nothing to push. Check out a branch in a terminal to push from it.');
  } else {
    branch = el('span', 'rv-branch', msg.branch || 'detached');
    describe(branch, 'The branch this checkout has in its working tree.');
  }
  line.append(branch);
  if (!msg.detached) {
    const ahead = Number(msg.ahead) || 0;
    const behind = Number(msg.behind) || 0;
    if (msg.upstream) {
      let text = msg.upstream;
      if (ahead) text += '  ↑' + ahead;
      if (behind) text += '  ↓' + behind;
      const up = el('span', 'rv-upstream', text);
      const spoken = ['Tracking ' + msg.upstream];
      if (ahead) spoken.push(ahead + (ahead === 1 ? ' commit ahead' : ' commits ahead'));
      if (behind) spoken.push(behind + (behind === 1 ? ' commit behind' : ' commits behind'));
      up.setAttribute('aria-label', spoken.join(', '));
      let tip;
      if (ahead || behind) {
        tip = 'Tracking ' + msg.upstream + '. ';
        if (ahead) tip += TIPS.ahead;
        if (behind) {
          tip += (ahead ? ' ' : '') + (ahead
            ? 'Both have moved on, so this branch cannot catch up on its own: merge or rebase in a terminal, then push.'
            : TIPS.behind);
        }
      } else {
        tip = 'Tracking ' + msg.upstream + ', and level with it.';
      }
      describe(up, tip);
      line.append(up);
    } else if (msg.hasRemote) {
      const up = el('span', 'rv-upstream', 'no upstream yet');
      describe(up, 'This branch has no upstream on the remote. Push sets one up.');
      line.append(up);
    }
  }
  return line;
}

function remoteButtons(msg) {
  const bar = el('div', 'rv-buttons');
  const ahead = Number(msg.ahead) || 0;
  const behind = Number(msg.behind) || 0;
  const press = (b, words, cmd) => {
    if (rvBusy(b, words)) send({ cmd, path: msg.cwd });
  };
  if (msg.hasRemote) {
    const fetch = rvButton('Fetch', 'rv-fetch');
    fetch.addEventListener('click', () => press(fetch, 'Fetching…', 'gitFetch'));
    bar.append(fetch);
    if (behind && !ahead && !msg.detached) {
      const pull = rvButton('Pull ' + behind, 'rv-pull');
      describe(pull, 'Fast-forward from ' + msg.upstream);
      pull.addEventListener('click', () => press(pull, 'Pulling…', 'gitPull'));
      bar.append(pull);
    }
    if (!msg.detached) {
      const push = rvButton(ahead ? 'Push ' + ahead : 'Push', 'rv-push', ahead ? 'chip primary' : 'chip');
      describe(push, msg.upstream ? 'Push to ' + msg.upstream
        : 'Push this branch for the first time, and track it on the remote from then on');
      push.addEventListener('click', () => press(push, 'Pushing…', 'gitPush'));
      bar.append(push);
    }
  }
  const refresh = rvButton('Refresh', 'rv-refresh');
  refresh.addEventListener('click', () => {
    if (rvBusy(refresh, 'Reading…')) send(withReadAnswer({ cmd: 'changes', path: msg.cwd }, msg.cwd));
  });
  bar.append(refresh);
  makeToolbar(bar, 'Remote');
  return bar;
}

function fileRow(f) {
  const row = el('div', 'rv-file' + (f.path === selectedFile ? ' current' : ''));
  row.id = 'rev-file-' + encodeURIComponent(f.path);
  row.tabIndex = f.path === selectedFile ? 0 : -1;
  row.setAttribute('role', 'option');
  row.setAttribute('aria-selected', String(f.path === selectedFile));
  row.dataset.path = f.path;
  row.append(el('span', 'rv-label rv-' + (f.label || 'modified'), f.label || ''));
  const mk = reviewMark(f);
  if (mk) {
    const m = el('span', 'rv-moved', mk);
    describe(m, mk === 'new' ? 'Not in the list when you last looked at it.' : 'Written to again since you last looked at it.');
    row.append(m);
  }
  const path = el('span', 'rv-path', f.path);
  path.title = f.path;
  row.append(path);
  if (f.added > 0) {
    const a = el('span', 'rv-added', '+' + f.added);
    describe(a, 'Lines added to this file since the last commit.');
    a.setAttribute('aria-label', f.added + (f.added === 1 ? ' line added' : ' lines added'));
    row.append(a);
  }
  if (f.removed > 0) {
    const r = el('span', 'rv-removed', '−' + f.removed);
    describe(r, 'Lines removed from this file since the last commit.');
    r.setAttribute('aria-label', f.removed + (f.removed === 1 ? ' line removed' : ' lines removed'));
    row.append(r);
  }
  row.addEventListener('click', () => selectChangedFile(f.path));
  return row;
}

function diffKinds(lines) {
  const kinds = [];
  // Until the first hunk the text is a file's header: an untracked file's
  // diff begins at its "---" line, with no "diff " line before it.
  let header = true;
  for (const line of lines) {
    let k = 'plain';
    if (line.startsWith('diff ')) {
      header = true;
      k = 'header';
    } else if (line.startsWith('@@')) {
      header = false;
      k = 'hunk';
    } else if (header && (line.startsWith('+++') || line.startsWith('---') || line.startsWith('index '))) {
      k = 'header';
    } else if (line.startsWith('+')) {
      k = 'add';
    } else if (line.startsWith('-')) {
      k = 'del';
    }
    kinds.push(k);
  }
  return kinds;
}

// The final line feed ends the last line: it does not begin an empty one.
function diffLines(text) {
  const t = String(text);
  return (t.endsWith('\n') ? t.slice(0, -1) : t).split('\n');
}

function renderDiffInto(panel, text, all) {
  panel.replaceChildren();
  const lines = diffLines(text);
  const kinds = diffKinds(lines);
  const upto = all ? lines.length : Math.min(lines.length, DIFF_LINES);
  const pre = el('div', 'rv-diff-lines mono');
  for (let i = 0; i < upto; i++) pre.append(el('div', 'dl dl-' + kinds[i], lines[i] || ' '));
  panel.append(pre);
  if (upto < lines.length) {
    const more = el('div', 'rv-diff-more');
    more.append(el('span', '', (lines.length - upto) + ' more lines are not drawn.'));
    const show = rvButton('Show them', 'rv-diff-all');
    show.addEventListener('click', () => {
      const had = document.activeElement === show;
      renderDiffInto(panel, text, true);
      if (had) panel.focus();
    });
    more.append(show);
    panel.append(more);
  }
}

function drawDiffPanel(panel) {
  panel.setAttribute('aria-label', selectedFile ? 'Diff of ' + selectedFile : 'Diff');
  if (!selectedFile) {
    panel.replaceChildren(el('p', 'rv-note', 'Select a file to see what changed.'));
    return;
  }
  if (!diffText) {
    panel.replaceChildren(el('p', 'rv-note', 'Loading diff…'));
    return;
  }
  renderDiffInto(panel, diffText, false);
}

function newDiffPanel() {
  const panel = el('div', 'rv-diff');
  panel.id = 'rv-diff';
  panel.tabIndex = 0;
  drawDiffPanel(panel);
  diffShownFor = selectedFile && diffText ? selectedFile : null;
  return panel;
}

function commitArea(msg) {
  const box = el('div', 'rv-commit');
  const text = el('textarea', 'set-input rv-message');
  text.id = 'rv-message';
  text.placeholder = 'Commit message (Ctrl+Enter commits)';
  text.setAttribute('aria-label', 'Commit message');
  text.value = commitDrafts.get(msg.cwd) || '';
  text.addEventListener('input', () => commitDrafts.set(msg.cwd, text.value));
  text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      doCommit(false);
    }
  });
  box.append(text);
  const omitted = Number(msg.omitted) || 0;
  if (omitted) box.append(el('p', 'rv-note', omitted.toLocaleString('en-US') + ' more not listed — the commit includes them'));
  const marked = (msg.files || []).filter((f) => reviewMark(f)).length;
  const vanished = vanishedFiles();
  const parts = [];
  if (marked) parts.push(marked + (marked === 1 ? ' marked file has' : ' marked files have') + ' changed since you looked');
  if (vanished) parts.push(vanished + (vanished === 1 ? ' file you saw is' : ' files you saw are') + ' no longer changed');
  if (parts.length) box.append(el('p', 'rv-warn', parts.join(', and ') + '. Check the list before committing.'));
  const total = (msg.files || []).length + omitted;
  const bar = el('div', 'rv-commit-buttons');
  const commit = rvButton('Commit ' + total + ' file' + (total === 1 ? '' : 's'), 'rv-commit', 'chip primary');
  commit.addEventListener('click', () => doCommit(false));
  bar.append(commit);
  if (msg.hasRemote && !msg.detached) {
    const both = rvButton('Commit and push', 'rv-commit-push');
    both.addEventListener('click', () => doCommit(true));
    bar.append(both);
  }
  // A clean tree has nothing to commit; the draft stays for the next change.
  if (!total) for (const b of bar.children) b.disabled = true;
  box.append(bar);
  return box;
}

function moveInList(list, e) {
  const rows = [...list.querySelectorAll('.rv-file')];
  const at = rows.indexOf(document.activeElement);
  if (at < 0) return;
  let to = -1;
  if (e.key === 'ArrowDown') to = Math.min(rows.length - 1, at + 1);
  else if (e.key === 'ArrowUp') to = Math.max(0, at - 1);
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = rows.length - 1;
  else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    selectChangedFile(rows[at].dataset.path);
    return;
  } else if (e.key.length === 1 && /\S/.test(e.key)) {
    const k = e.key.toLowerCase();
    for (let i = 1; i <= rows.length; i++) {
      const r = rows[(at + i) % rows.length];
      if (baseName(r.dataset.path).toLowerCase().startsWith(k)) {
        to = rows.indexOf(r);
        break;
      }
    }
  }
  if (to < 0) return;
  e.preventDefault();
  for (const r of rows) r.tabIndex = -1;
  rows[to].tabIndex = 0;
  rows[to].focus();
  selectChangedFile(rows[to].dataset.path);
}

function drawChanges(keep) {
  const body = overlayBody();
  body.replaceChildren();
  const msg = changes;
  const root = el('div', 'rv');
  body.append(root);
  changeView = null;
  if (msg.error) {
    root.append(el('p', 'rv-error', msg.error));
    repoChoices(root, msg.repos, (path) => {
      root.replaceChildren(el('p', 'rv-note', 'Reading the working tree…'));
      askChanges(path);
    });
    return;
  }
  setScope(baseName(msg.cwd));
  const members = groupMembersOf(msg.cwd);
  if (members) {
    const chips = el('div', 'rv-members');
    for (const m of members) {
      const chip = rvButton(m.name, '', 'chip' + (m.root === msg.cwd ? ' current' : ''));
      describe(chip, m.root);
      chip.disabled = m.root === msg.cwd;
      chip.addEventListener('click', () => openChanges(m.root));
      chips.append(chip);
    }
    root.append(chips);
  }
  const top = el('div', 'rv-top');
  top.append(headLine(msg), remoteButtons(msg));
  root.append(top);
  const files = msg.files || [];
  if (!files.length) {
    root.append(el('p', 'rv-note rv-clean', 'Nothing has changed in this working tree.'));
  } else {
    const split = el('div', 'rv-split');
    const list = el('div', 'rv-files');
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', 'Changed files');
    const rows = new Map();
    for (const f of files) {
      const r = fileRow(f);
      rows.set(f.path, r);
      list.append(r);
    }
    if (!selectedFile && list.firstChild) list.firstChild.tabIndex = 0;
    list.addEventListener('keydown', (e) => moveInList(list, e));
    const panel = keep && keep.panel && keep.sameFile ? keep.panel : newDiffPanel();
    split.append(list, panel);
    root.append(split);
    changeView = { rows, panel, list };
    if (keep && keep.sameSelection) {
      list.scrollTop = keep.listScroll;
      panel.scrollTop = keep.diffScroll;
    }
  }
  root.append(commitArea(msg), rootLabel(msg.cwd));
}

function renderChanges(msg) {
  const before = changeView;
  const prevSelected = selectedFile;
  const keep = {
    listScroll: before && before.list ? before.list.scrollTop : 0,
    diffScroll: before && before.panel ? before.panel.scrollTop : 0,
    panel: before ? before.panel : null,
  };
  changes = msg;
  noteReview(msg);
  changesBusy = false;
  changesCounts = countsIn(msg.cwd, state);
  const listed = new Set((msg.files || []).map((f) => f.path));
  if (selectedFile && !listed.has(selectedFile)) {
    selectedFile = null;
    diffText = '';
    diffShownFor = null;
  } else if (selectedFile && diffShownFor === selectedFile) {
    askDiff(selectedFile);
  }
  if (!changesOnShow()) return;
  keep.sameSelection = prevSelected === selectedFile;
  keep.sameFile = !!selectedFile && prevSelected === selectedFile && diffShownFor === selectedFile;
  keepFocus(() => drawChanges(keep), () => $('rv-push') || $('rv-refresh'));
}

// ---- Selecting a file and its diff

function selectChangedFile(path) {
  if (!changes || path === selectedFile) return;
  selectedFile = path;
  diffText = '';
  diffShownFor = null;
  if (changeView) {
    for (const [p, r] of changeView.rows) {
      const on = p === path;
      r.classList.toggle('current', on);
      r.setAttribute('aria-selected', String(on));
    }
    drawDiffPanel(changeView.panel);
  }
  clearTimeout(diffTimer);
  const since = Date.now() - diffAskedAt;
  if (since >= DIFF_GAP) {
    askDiff(path);
    return;
  }
  diffTimer = setTimeout(() => {
    if (selectedFile === path && changesOnShow()) askDiff(path);
  }, DIFF_GAP - since);
}

function showDiff(msg) {
  if (!changes || msg.cwd !== changes.cwd || msg.file !== selectedFile) return;
  const text = msg.error || msg.text || '';
  if (diffShownFor === selectedFile && text === diffText) return;
  const had = diffShownFor === selectedFile;
  diffText = text;
  diffShownFor = selectedFile;
  if (!changeView || !changesOnShow()) return;
  const panel = changeView.panel;
  const scroll = panel.scrollTop;
  drawDiffPanel(panel);
  panel.scrollTop = had ? scroll : 0;
}

// ---- Committing

function doCommit(push) {
  if (changesBusy || !changes) return;
  const button = $(push ? 'rv-commit-push' : 'rv-commit');
  if (!button || button.disabled) return;
  const box = $('rv-message');
  const message = box ? box.value : '';
  if (!message.trim()) {
    notice('A commit message is required', true);
    if (box) box.focus();
    return;
  }
  rvBusy(button, push ? 'Committing and pushing…' : 'Committing…');
  const seen = reviewSeen && reviewSeen.cwd === changes.cwd ? reviewSeen : reviewOf(changes);
  const cmd = { cmd: 'commit', path: changes.cwd, text: message, push: !!push, files: [...seen.stamps.keys()], omitted: seen.omitted };
  const stamps = {};
  let any = false;
  for (const [p, s] of seen.stamps) {
    if (!s) continue;
    stamps[p] = s;
    any = true;
  }
  if (any) cmd.stamps = stamps;
  pendingCommit = cmd;
  commitPending = true;
  commitPendingCwd = changes.cwd;
  send(cmd);
}

function commitAnswered(isError) {
  if (!commitPending) return;
  commitPending = false;
  if (!isError) commitDrafts.delete(commitPendingCwd);
}

// Commands that git holds back for the user's approval of the programs it
// would run, other than the Changes sheet's own: the last one sent of each,
// so the answer can send it again whole.
const gitHeld = {};
function holdGitCommand(cmd) {
  gitHeld[cmd.cmd] = { ...cmd };
  return cmd;
}

function gitWarned(msg) {
  commitPending = false;
  heldListDue = LISTED_WHEN_HELD.has(msg.resend);
  heldResend = null;
  const body = el('div', 'rv-warn-body');
  body.append(el('p', '', msg.intro || msg.text || ''));
  const list = el('ul', 'rv-warn-items');
  for (const item of msg.items || []) list.append(el('li', 'mono', item));
  body.append(list);
  const resend = (accept) => {
    const held = gitHeld[msg.resend];
    const cmd = msg.resend === 'commit' && pendingCommit ? { ...pendingCommit }
      : held ? { ...held } : { cmd: msg.resend, path: msg.path || '' };
    cmd.gitAccept = accept;
    cmd.gitSeen = msg.seen;
    if (cmd.cmd === 'changes') readAnswer = { cwd: msg.cwd, gitAccept: accept, gitSeen: msg.seen };
    if (cmd.cmd === 'commit') {
      commitPending = true;
      commitPendingCwd = cmd.path;
    }
    if (!held) changesBusy = true;
    if (heldListDue) heldResend = cmd;
    else send(cmd);
  };
  confirmDialog({
    title: 'This repository runs programs you have not accepted',
    body,
    action: 'Continue',
    native: (msg.text || '') + '\n\nContinue?',
  }, () => {
    confirmDialog({
      title: 'Remember this for the repository?',
      body: 'Quillmoor will ask again only if what runs changes.',
      action: 'Remember',
      cancel: 'Just this time',
      native: 'Remember this for the repository? Quillmoor will ask again only if what runs changes.\n\nOK remembers it, Cancel continues just this time.',
    }, () => resend('remember'), () => resend('once'));
  });
}

// ---- Hooks for the frame

messageHandlers.changes = (msg) => {
  heldListDue = false;
  renderChanges(msg);
  const cmd = heldResend;
  heldResend = null;
  if (cmd) {
    rvBusy();
    send(cmd);
  }
};
messageHandlers.diff = (msg) => showDiff(msg);
messageHandlers.gitWarn = (msg) => gitWarned(msg);
views.openChanges = openChanges;
views.openReview = openChanges;
views.commitAnswered = commitAnswered;
views.changesPath = () => (changes && changes.cwd) || changesAskPath;
views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    followChanges(s);
  };
})();
surfaceAgain('changes', () => {
  const path = (changes && changes.cwd) || changesAskPath;
  return () => openChanges(path);
});
