// The GitHub sheet and the GitHub section of Settings: pull requests, issues
// and the checks of the checked-out branch, read and written through the
// instance's gh commands, and installing, signing in and signing out of gh.
// Both show the same status and the same running install or sign-in.

const GH_DEVICE_URL = 'https://github.com/login/device';
const GH_DOWNLOAD_URL = 'https://cli.github.com/';
const GH_HOST = 'github.com';
const GH_TABS = [
  { id: 'prs', label: 'Pull requests' },
  { id: 'issues', label: 'Issues' },
  { id: 'checks', label: 'Checks' },
];
const GH_FILTERS = [
  { value: '', label: 'Open' },
  { value: 'closed', label: 'Closed' },
  { value: 'merged', label: 'Merged', prsOnly: true },
  { value: 'all', label: 'All' },
];
const GH_PASSING = ['success', 'pass', 'passing'];
const GH_FAILING = ['failure', 'fail', 'failing', 'cancelled', 'cancel', 'timed_out', 'startup_failure', 'action_required'];
const GH_PENDING = ['pending', 'queued', 'in_progress', 'requested', 'waiting'];

// Page state, kept while the page lives.
let ghStatus = null;
let ghDir = '';
let ghRunning = '';
let ghRunLines = [];
let ghLoginCode = '';
let ghTab = 'prs';
let ghPRState = '';
let ghIssueState = '';
let ghPRList = null;
let ghIssueList = null;
let ghChecksData = null;
let ghSelected = null;
let ghCreateOpen = false;
let ghCreateDraft = { title: '', body: '', base: '', draft: false };
const ghCommentDrafts = new Map();
// The kind of item a create is out for ('pr' or 'issue'), else empty.
let ghCreating = '';

function githubOnShow() {
  return dialog === 'github' && !$('overlay').hidden;
}

function githubSettingsOnShow() {
  return settingsOnShow() && view('settingsSection') === 'github';
}

// The look of a word: passing, failing, pending or neutral.
function ghLook(word) {
  const w = String(word || '').toLowerCase();
  if (GH_PASSING.includes(w)) return 'gh-pass';
  if (GH_FAILING.includes(w)) return 'gh-fail';
  if (GH_PENDING.includes(w)) return 'gh-pending';
  return 'gh-neutral';
}

function ghMark(word, shown) {
  return el('span', 'gh-mark ' + ghLook(word), shown === undefined ? String(word || '').toLowerCase() : shown);
}

// "2 passing, 1 pending", or "No checks reported".
function ghSummaryText(s) {
  if (!s || s.overall === 'none') return 'No checks reported';
  const parts = [];
  if (s.passing) parts.push(s.passing + ' passing');
  if (s.failing) parts.push(s.failing + ' failing');
  if (s.pending) parts.push(s.pending + ' pending');
  return parts.join(', ');
}

function ghSummaryLine(s) {
  return el('div', 'gh-summary ' + ghLook(s && s.overall), ghSummaryText(s));
}

function ghButton(text, cls) {
  const b = el('button', cls || 'chip', text);
  b.type = 'button';
  return b;
}

function ghLink(text, href, cls) {
  const a = el('a', cls || 'gh-link', text);
  a.href = String(href || '');
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

function ghAgo(t) {
  return remoteAgo(t);
}

// ---- Asking the instance

function ghAskStatus() {
  send({ cmd: 'ghStatus', path: ghDir });
}

// The list on show stays until its answer replaces it; a new filter forgets
// it first.
function ghAskTab() {
  if (ghTab === 'prs') send({ cmd: 'ghPRs', path: ghDir, ghState: ghPRState });
  else if (ghTab === 'issues') send({ cmd: 'ghIssues', path: ghDir, ghState: ghIssueState });
  else send({ cmd: 'ghChecks', path: ghDir });
}

// A run swaps the box's controls (Sign in for the run's Cancel, and back), so
// a redraw cannot find the focused control again: the keyboard then goes to
// the first control of the sheet or the Settings section, or to the run's
// progress when it has none.
function ghRedraw() {
  if (githubOnShow()) keepFocus(() => drawGithub(), '.gh-sheet');
  if (githubSettingsOnShow()) view('settingsChanged');
}

// ---- Opening the sheet

function openGithub(path) {
  ghSelected = null;
  ghCreateOpen = false;
  ghStatus = null;
  ghRunning = '';
  ghRunLines = [];
  ghLoginCode = '';
  if (typeof path === 'string' && path) ghDir = path;
  dialog = 'github';
  openOverlay('GitHub', 'github');
  overlayBody().append(el('p', 'gh-status-line', 'Reading GitHub status…'));
  ghAskStatus();
  ghAskTab();
}

// ---- Runs: install and sign-in

function ghProgressBox() {
  const box = el('div', 'gh-progress');
  box.setAttribute('role', 'status');
  box.tabIndex = -1;
  if (ghRunning === 'login' && ghLoginCode) {
    box.append(el('div', 'gh-progress-head', 'Enter this code at ' + GH_DEVICE_URL + ':'));
    box.append(el('div', 'gh-code mono', ghLoginCode));
  } else if (ghRunning === 'install') {
    box.append(el('div', 'gh-progress-head', 'Installing the GitHub CLI…'));
  } else {
    box.append(el('div', 'gh-progress-head', 'Opening ' + GH_DEVICE_URL + '…'));
  }
  if (ghRunLines.length) {
    const log = el('pre', 'gh-log mono');
    log.textContent = ghRunLines.join('\n');
    box.append(log);
  }
  if (ghRunning === 'login') {
    const cancel = ghButton('Cancel');
    cancel.id = 'gh-login-cancel';
    cancel.addEventListener('click', () => send({ cmd: 'ghLoginCancel' }));
    box.append(cancel);
  }
  return box;
}

// What the window showed before its last click on a run: a run the instance
// refuses (one is already going on) puts it back, so a second click never
// ends the box of the run this window is following.
let ghBeforeRun = null;

function ghKeepBeforeRun() {
  ghBeforeRun = { running: ghRunning, lines: ghRunLines, code: ghLoginCode };
}

function ghStartInstall() {
  ghKeepBeforeRun();
  ghRunning = 'install';
  ghRunLines = [];
  ghRedraw();
  send({ cmd: 'ghInstall' });
}

function ghStartLogin() {
  ghKeepBeforeRun();
  ghRunning = 'login';
  ghRunLines = [];
  ghLoginCode = '';
  ghRedraw();
  send({ cmd: 'ghLogin' });
}

function ghSignOut() {
  confirmDialog({
    title: 'Sign out of GitHub?',
    native: 'Sign out of GitHub on this machine? This runs gh auth logout, so the gh command and anything else that uses it is signed out too.',
    body: 'Sign out of GitHub on this machine? This runs gh auth logout, so the gh command and anything else that uses it is signed out too.',
    action: 'Sign out',
    danger: true,
  }, () => send({ cmd: 'ghLogout', path: ghDir }));
}

// ---- The sheet

function drawGithub() {
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'gh-sheet');
  body.append(root);
  if (!ghStatus) {
    root.append(el('p', 'gh-status-line', 'Reading GitHub status…'));
    return;
  }
  if (ghRunning) {
    root.append(ghProgressBox());
    return;
  }
  if (!ghStatus.installed || !ghStatus.loggedIn) {
    root.append(el('p', 'gh-hint', !ghStatus.installed
      ? 'The GitHub CLI is not installed on this machine yet.'
      : 'Sign in to GitHub to see pull requests, issues and CI here.'));
    const open = ghButton('Open GitHub settings', 'chip primary');
    open.id = 'gh-open-settings';
    open.addEventListener('click', () => openFrom(() => openSettings('github')));
    root.append(open);
    return;
  }
  const strip = el('div', 'gh-tabs');
  strip.setAttribute('role', 'tablist');
  strip.setAttribute('aria-label', 'GitHub');
  for (const t of GH_TABS) {
    const b = ghButton(t.label, 'gh-tab' + (t.id === ghTab ? ' on' : ''));
    b.id = 'gh-tab-' + t.id;
    b.setAttribute('role', 'tab');
    b.setAttribute('aria-selected', t.id === ghTab ? 'true' : 'false');
    b.tabIndex = t.id === ghTab ? 0 : -1;
    b.addEventListener('click', () => ghChooseTab(t.id));
    b.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      e.preventDefault();
      const at = GH_TABS.findIndex((x) => x.id === ghTab);
      const next = GH_TABS[(at + (e.key === 'ArrowRight' ? 1 : GH_TABS.length - 1)) % GH_TABS.length];
      ghChooseTab(next.id);
      const nb = $('gh-tab-' + next.id);
      if (nb) nb.focus();
    });
    strip.append(b);
  }
  root.append(strip);
  const panel = el('div', 'gh-panel');
  panel.setAttribute('role', 'tabpanel');
  panel.setAttribute('aria-labelledby', 'gh-tab-' + ghTab);
  root.append(panel);
  if (ghSelected) drawGithubItem(panel);
  else if (ghTab === 'checks') drawGithubChecks(panel);
  else drawGithubList(panel);
  const where = ghStatus.cwd || ghDir;
  if (where) root.append(el('div', 'gh-where mono', where));
}

function ghChooseTab(id) {
  if (id === ghTab && !ghSelected && !ghCreateOpen) return;
  ghTab = id;
  ghSelected = null;
  ghCreateOpen = false;
  ghAskTab();
  ghRedraw();
}

function drawGithubList(panel) {
  const prs = ghTab === 'prs';
  const filter = prs ? ghPRState : ghIssueState;
  const chips = el('div', 'gh-filters');
  chips.setAttribute('role', 'group');
  chips.setAttribute('aria-label', 'Show');
  for (const f of GH_FILTERS) {
    if (f.prsOnly && !prs) continue;
    const c = ghButton(f.label, 'chip gh-filter' + (f.value === filter ? ' on' : ''));
    // An id keeps the keyboard on the chip across the redraw its press makes.
    c.id = 'gh-filter-' + (f.value || 'open');
    c.setAttribute('aria-pressed', f.value === filter ? 'true' : 'false');
    c.addEventListener('click', () => {
      if (prs) {
        ghPRState = f.value;
        ghPRList = null;
      } else {
        ghIssueState = f.value;
        ghIssueList = null;
      }
      ghAskTab();
      ghRedraw();
    });
    chips.append(c);
  }
  const add = ghButton(prs ? 'New pull request' : 'New issue', 'chip primary gh-new');
  add.addEventListener('click', () => {
    ghCreateOpen = true;
    ghCreateDraft = { title: '', body: '', base: '', draft: false };
    ghRedraw();
    const t = $('gh-new-title');
    if (t) t.focus();
  });
  chips.append(el('span', 'spacer'), add);
  panel.append(chips);
  if (ghCreateOpen) panel.append(ghCreateForm(prs));
  const list = prs ? ghPRList : ghIssueList;
  if (!list) {
    panel.append(el('p', 'gh-status-line', 'Reading…'));
    return;
  }
  if (list.error) {
    panel.append(el('p', 'gh-error', list.error));
    return;
  }
  const items = Array.isArray(list.items) ? list.items : [];
  if (!items.length) {
    panel.append(el('p', 'gh-status-line', 'Nothing here.'));
    return;
  }
  const rows = el('ul', 'gh-rows');
  for (const it of items) {
    const row = el('li', 'gh-row');
    row.dataset.key = (prs ? 'pr:' : 'issue:') + it.number;
    const head = el('div', 'gh-row-head');
    const open = ghButton('#' + it.number + ' ' + (it.title || ''), 'gh-row-title');
    open.addEventListener('click', () => ghOpenItem(prs ? 'pr' : 'issue', it.number));
    head.append(open);
    if (it.isDraft) head.append(el('span', 'gh-mark gh-neutral', 'draft'));
    head.append(ghMark(it.state));
    row.append(head);
    const login = it.author && it.author.login;
    row.append(el('div', 'gh-row-meta', (login ? login + ' · ' : '') + 'updated ' + ghAgo(it.updatedAt)));
    rows.append(row);
  }
  panel.append(rows);
}

function ghCreateForm(prs) {
  const form = el('div', 'gh-form');
  const title = textField('set-input gh-field', 'gh-new-title', 'text', 'Title', 'Title');
  title.value = ghCreateDraft.title;
  title.addEventListener('input', () => { ghCreateDraft.title = title.value; });
  const desc = el('textarea', 'set-input gh-field gh-area');
  desc.id = 'gh-new-body';
  desc.placeholder = 'Description (optional)';
  desc.setAttribute('aria-label', 'Description (optional)');
  desc.value = ghCreateDraft.body;
  desc.addEventListener('input', () => { ghCreateDraft.body = desc.value; });
  form.append(title, desc);
  if (prs) {
    const base = textField('set-input gh-field', 'gh-new-base', 'text', "Base branch (default: the repository's own)",
      "Base branch (default: the repository's own)");
    base.value = ghCreateDraft.base;
    base.addEventListener('input', () => { ghCreateDraft.base = base.value; });
    const draft = ghButton('Draft: ' + (ghCreateDraft.draft ? 'on' : 'off'), 'chip gh-draft');
    draft.id = 'gh-new-draft';
    draft.setAttribute('aria-pressed', ghCreateDraft.draft ? 'true' : 'false');
    draft.addEventListener('click', () => {
      ghCreateDraft.draft = !ghCreateDraft.draft;
      ghRedraw();
    });
    form.append(base, draft);
  }
  const foot = el('div', 'gh-form-foot');
  const submit = ghButton(ghCreating ? 'Opening…' : (prs ? 'Open pull request' : 'Open issue'), 'chip primary');
  submit.id = 'gh-new-submit';
  submit.disabled = !!ghCreating;
  submit.addEventListener('click', () => ghSubmitCreate(prs));
  const cancel = ghButton('Cancel');
  cancel.addEventListener('click', () => {
    ghCreateOpen = false;
    ghRedraw();
  });
  foot.append(submit, cancel);
  form.append(foot);
  return form;
}

function ghSubmitCreate(prs) {
  const d = ghCreateDraft;
  if (!d.title.trim()) {
    notice(prs ? 'A pull request needs a title' : 'An issue needs a title', true);
    const t = $('gh-new-title');
    if (t) t.focus();
    return;
  }
  ghCreating = prs ? 'pr' : 'issue';
  if (prs) {
    send({ cmd: 'ghPRCreate', path: ghDir, ghTitle: d.title, ghBody: d.body, ghBase: d.base, ghDraft: !!d.draft });
  } else {
    send({ cmd: 'ghIssueCreate', path: ghDir, ghTitle: d.title, ghBody: d.body });
  }
  ghRedraw();
}

function ghOpenItem(kind, number) {
  ghSelected = { kind, number, item: null, error: '' };
  ghRedraw();
  const back = $('gh-back');
  if (back && githubOnShow()) back.focus();
  send({ cmd: kind === 'pr' ? 'ghPR' : 'ghIssue', path: ghDir, ghNumber: number });
}

function drawGithubItem(panel) {
  const s = ghSelected;
  const back = ghButton('← Back', 'chip gh-back');
  back.id = 'gh-back';
  back.addEventListener('click', () => {
    const key = s.kind + ':' + s.number;
    ghSelected = null;
    ghRedraw();
    // Back on the list, the keyboard is on the item's row again.
    const row = [...document.querySelectorAll('.gh-sheet [data-key]')].find((r) => r.dataset.key === key);
    const title = row && row.querySelector('.gh-row-title');
    if (title) title.focus();
  });
  panel.append(back);
  if (!s.item) {
    panel.append(s.error ? el('p', 'gh-error', s.error) : el('p', 'gh-status-line', 'Reading…'));
    return;
  }
  const it = s.item;
  panel.append(el('h3', 'gh-item-title', '#' + it.number + ' ' + (it.title || '')));
  const meta = el('div', 'gh-item-meta');
  meta.append(ghMark(it.state));
  if (it.isDraft) meta.append(el('span', 'gh-mark gh-neutral', 'draft'));
  if (s.kind === 'pr') meta.append(el('span', 'gh-branches mono', (it.headRefName || '') + ' → ' + (it.baseRefName || '')));
  if (it.author && it.author.login) meta.append(el('span', 'gh-author', it.author.login));
  if (it.url) meta.append(ghLink('Open on GitHub', it.url));
  panel.append(meta);
  if (it.body) panel.append(el('div', 'gh-body', it.body));
  if (s.kind === 'pr' && ghChecksData && ghChecksData.pr && ghChecksData.pr.number === it.number) {
    panel.append(ghSummaryLine(ghChecksData.summary));
  }
  const comments = Array.isArray(it.comments) ? it.comments : [];
  panel.append(el('h4', 'gh-sub', comments.length === 1 ? '1 comment' : comments.length + ' comments'));
  for (const c of comments) {
    const box = el('div', 'gh-comment');
    box.append(el('div', 'gh-comment-head', ((c.author && c.author.login) || '') + ' · ' + ghAgo(c.createdAt)));
    box.append(el('div', 'gh-body', c.body || ''));
    panel.append(box);
  }
  const key = s.kind + ':' + s.number;
  const area = el('textarea', 'set-input gh-field gh-area');
  area.id = 'gh-comment';
  area.placeholder = 'Write a comment (Ctrl+Enter to post)';
  area.setAttribute('aria-label', 'Write a comment (Ctrl+Enter to post)');
  area.value = ghCommentDrafts.get(key) || '';
  area.addEventListener('input', () => ghCommentDrafts.set(key, area.value));
  const post = () => {
    const text = area.value.trim();
    if (!text) return;
    send({ cmd: s.kind === 'pr' ? 'ghPRComment' : 'ghIssueComment', path: ghDir, ghNumber: s.number, ghBody: text });
    ghCommentDrafts.delete(key);
    area.value = '';
  };
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      post();
    }
  });
  const button = ghButton('Comment', 'chip primary');
  button.id = 'gh-comment-post';
  button.addEventListener('click', post);
  panel.append(area, button);
}

function ghCheckRow(c) {
  const row = el('li', 'gh-row');
  const head = el('div', 'gh-row-head');
  head.append(c.link ? ghLink(c.name || '', c.link) : el('span', 'gh-check-name', c.name || ''));
  head.append(el('span', 'gh-mark ' + ghLook(c.bucket), String(c.state || '').toLowerCase()));
  row.append(head);
  if (c.workflow) row.append(el('div', 'gh-row-meta', c.workflow));
  return row;
}

function drawGithubChecks(panel) {
  const d = ghChecksData;
  if (!d) {
    panel.append(el('p', 'gh-status-line', 'Reading…'));
    return;
  }
  if (d.error) panel.append(el('p', 'gh-error', d.error));
  panel.append(el('div', 'gh-branch', 'branch ' + (d.branch || '—')));
  if (d.pr) {
    const sec = el('section', 'gh-section');
    sec.append(el('h4', 'gh-sub', 'Pull request #' + d.pr.number));
    const open = ghButton(d.pr.title || '', 'gh-row-title');
    open.addEventListener('click', () => {
      ghTab = 'prs';
      ghOpenItem('pr', d.pr.number);
    });
    sec.append(open, ghSummaryLine(d.summary));
    const rows = el('ul', 'gh-rows');
    for (const c of Array.isArray(d.checks) ? d.checks : []) rows.append(ghCheckRow(c));
    sec.append(rows);
    panel.append(sec);
  } else {
    panel.append(el('p', 'gh-hint', 'This branch has no open pull request yet. The runs below are for the branch itself.'));
  }
  const runs = el('section', 'gh-section');
  runs.append(el('h4', 'gh-sub', 'Recent runs'));
  const list = Array.isArray(d.runs) ? d.runs : [];
  if (!list.length) {
    runs.append(el('p', 'gh-status-line', 'No workflow runs found for this branch.'));
  } else {
    const rows = el('ul', 'gh-rows');
    for (const r of list) {
      const row = el('li', 'gh-row');
      const head = el('div', 'gh-row-head');
      head.append(ghLink(r.displayTitle || r.workflowName || '', r.url));
      const word = r.conclusion || r.status || '';
      head.append(ghMark(word, String(word).toLowerCase().replace(/_/g, ' ')));
      row.append(head);
      row.append(el('div', 'gh-row-meta', (r.workflowName || '') + ' · ' + ghAgo(r.updatedAt)));
      rows.append(row);
    }
    runs.append(rows);
  }
  panel.append(runs);
}

// ---- Settings › GitHub

function settingsGithub(pane) {
  settingsHead(pane, 'GitHub', 'Create and review pull requests and issues, and see CI status, without leaving Quillmoor.');
  const box = el('div', 'gh-settings');
  box.id = 'gh-settings';
  pane.append(box);
  const st = ghStatus;
  // A sign-in or install under way stays on show while the status is asked.
  if (ghRunning) {
    box.append(ghProgressBox());
    return;
  }
  if (!st) {
    box.append(el('p', 'gh-status-line', 'Checking…'));
    return;
  }
  if (st.error) box.append(el('p', 'gh-error', st.error));
  if (!st.installed) {
    box.append(el('p', 'settings-lede', 'The GitHub CLI (gh) is what talks to GitHub for pull requests, issues and CI status here. It is not on this machine yet.'));
    const row = el('div', 'gh-actions');
    if (st.installManager) {
      const install = ghButton('Install with ' + st.installManager, 'chip primary');
      install.id = 'gh-install';
      install.addEventListener('click', ghStartInstall);
      row.append(install);
    }
    const url = st.installUrl || GH_DOWNLOAD_URL;
    let host = url;
    try {
      host = new URL(url).host;
    } catch {
      // shown as given
    }
    row.append(ghLink('Get it from ' + host, url));
    box.append(row);
    return;
  }
  if (!st.loggedIn) {
    box.append(el('p', 'settings-lede', 'gh is installed but not signed in. Signing in opens a one-time code to enter at ' + GH_DEVICE_URL + '.'));
    const signIn = ghButton('Sign in with GitHub', 'chip primary');
    signIn.id = 'gh-sign-in';
    signIn.addEventListener('click', ghStartLogin);
    box.append(signIn);
    return;
  }
  box.append(el('p', 'gh-signed-in', 'Signed in to ' + (st.host || GH_HOST) + ' as ' + (st.account || '')));
  const out = ghButton('Sign out');
  out.id = 'gh-sign-out';
  out.addEventListener('click', ghSignOut);
  box.append(out);
}

// ---- Messages

messageHandlers.ghStatus = (msg) => {
  ghStatus = msg;
  ghRedraw();
};

messageHandlers.ghProgress = (msg) => {
  if (msg.refused) {
    if (ghBeforeRun) ({ running: ghRunning, lines: ghRunLines, code: ghLoginCode } = ghBeforeRun);
    ghBeforeRun = null;
    ghRedraw();
    return;
  }
  // The run was taken: from now on a refusal is another click's.
  ghBeforeRun = null;
  if (msg.line) ghRunLines.push(String(msg.line));
  if (msg.code) ghLoginCode = String(msg.code);
  if (msg.done) {
    ghRunning = '';
    if (msg.error) notice(String(msg.error), true);
  }
  ghRedraw();
};

function ghListAnswer(kind, msg) {
  if (kind === 'prs') ghPRList = msg;
  else ghIssueList = msg;
  if (msg.cwd) ghDir = msg.cwd;
  if (ghTab === kind && !ghSelected) ghRedraw();
}

messageHandlers.ghPRs = (msg) => ghListAnswer('prs', msg);
messageHandlers.ghIssues = (msg) => ghListAnswer('issues', msg);

// An answer is the open item's only when it is that item: a comment's
// refreshed view, or an earlier item's, may come after another item was
// opened, and the next comment would go to the item asked for, not the one
// shown. A refusal names no item: it is taken while the item is being read.
function ghItemAnswer(kind, msg) {
  // A create's answer says so: a view asked for before or during the create
  // comes as the same message.
  if (msg.created) {
    if (ghCreating !== kind) return;
    ghCreating = '';
    if (msg.item && !msg.error) {
      ghCreateOpen = false;
      ghSelected = { kind, number: msg.item.number, item: msg.item, error: '' };
      notice(kind === 'pr' ? 'Pull request opened' : 'Issue opened');
    } else {
      notice(msg.error || (kind === 'pr' ? 'Could not open the pull request' : 'Could not open the issue'), true);
    }
  } else if (ghSelected && ghSelected.kind === kind) {
    const same = msg.item ? msg.item.number === ghSelected.number : !ghSelected.item;
    if (!same) return;
    ghSelected.item = msg.item || null;
    ghSelected.error = msg.error || '';
  }
  ghRedraw();
}

messageHandlers.ghPR = (msg) => ghItemAnswer('pr', msg);
messageHandlers.ghIssue = (msg) => ghItemAnswer('issue', msg);

messageHandlers.ghChecks = (msg) => {
  ghChecksData = msg;
  if (msg.cwd) ghDir = msg.cwd;
  if (ghTab === 'checks') ghRedraw();
};

// ---- Hooks for the frame

views.openGithub = openGithub;
views.githubPath = () => ghDir;
// Once the connection is back: the tab's list, and the item open over it,
// whose answer may have been lost with the connection.
views.refreshGithubTab = () => {
  ghAskTab();
  if (ghSelected) {
    send({ cmd: ghSelected.kind === 'pr' ? 'ghPR' : 'ghIssue', path: ghDir, ghNumber: ghSelected.number });
  }
};
// A create still waiting when the connection dropped will get no answer.
views.releaseGithubWaits = () => {
  if (!ghCreating) return;
  ghCreating = '';
  ghRedraw();
};
views.settingsGithub = settingsGithub;
views.githubSettingsShown = () => {
  ghStatus = null;
  ghAskStatus();
};
surfaceAgain('github', () => () => openGithub(ghDir));
