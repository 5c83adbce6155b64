// The Worktrees sheet: the project's worktrees with their state and the
// agents in each, one-click creation of a worktree for a branch that has
// none, a form for a new one, and per-row actions (open an agent, a shell or
// a split there, review its changes, remove it, prune a record whose folder
// is gone). Every action's answer is a fresh list, which ends the busy state.
// Also the row menu and two small helpers other sheets use (the folder line
// at a dialog's foot, the repositories found in a folder).

const WT_CHIPS = 14;

let worktrees = null;
let wtPicked = '';
let wtDraft = { branch: '', base: '', root: '' };

// The repository a command acts on: a group member chosen in the form, else
// the one picked from the repositories in a project folder that is none
// (else the server takes the active project's root).
function wtAt(cmd) {
  const root = wtDraft.root || wtPicked;
  if (root) cmd.root = root;
  return cmd;
}
let wtCreated = '';
let wtBusy = false;
let wtSel = '';
let worktreePanes = '';
let rowMenu = null;

function worktreesOnShow() {
  return dialog === 'worktrees' && !$('overlay').hidden;
}

// ---- Shared helpers

function baseName(path) {
  const parts = String(path || '').split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

function rootLabel(path) {
  const line = el('div', 'root-label mono', path || '');
  if (path) describe(line, path);
  return line;
}

function repoChoices(body, repos, pick) {
  if (!repos || !repos.length) return;
  const sec = el('section', 'repo-choices');
  sec.append(el('h3', 'pj-head', 'Repositories in this folder'));
  const row = el('div', 'repo-choice-row');
  for (const r of repos) {
    const b = el('button', 'chip', r.name);
    b.type = 'button';
    describe(b, r.path);
    b.addEventListener('click', () => pick(r.path));
    row.append(b);
  }
  sec.append(row);
  body.append(sec);
}

function setScope(text) {
  const scope = $('overlay-scope');
  scope.textContent = text || '';
  scope.hidden = !text;
}

// ---- The row menu

function closeMenu(refocus) {
  const m = rowMenu;
  if (!m) return;
  rowMenu = null;
  document.removeEventListener('pointerdown', m.outside, true);
  m.node.remove();
  m.anchor.setAttribute('aria-expanded', 'false');
  if (refocus && m.anchor.isConnected) m.anchor.focus();
}

function openMenu(anchor, items, label) {
  closeMenu(false);
  const panel = $('overlay-panel');
  const node = el('div', 'row-menu');
  node.setAttribute('role', 'menu');
  node.setAttribute('aria-label', label);
  const buttons = [];
  for (const item of items) {
    if (item === 'sep') {
      const s = el('div', 'row-menu-sep');
      s.setAttribute('role', 'separator');
      node.append(s);
      continue;
    }
    const b = el('button', 'row-menu-item' + (item.danger ? ' danger' : ''));
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    b.append(el('span', 'row-menu-label', item.label));
    if (item.hint) b.append(el('span', 'row-menu-hint', item.hint));
    if (item.disabled) b.disabled = true;
    b.addEventListener('click', () => {
      closeMenu(true);
      item.run();
    });
    node.append(b);
    buttons.push(b);
  }
  const enabled = () => buttons.filter((b) => !b.disabled);
  node.addEventListener('keydown', (e) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement);
    let to = -1;
    if (e.key === 'ArrowDown') to = (at + 1) % list.length;
    else if (e.key === 'ArrowUp') to = (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = list.length - 1;
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeMenu(true);
      return;
    } else if (e.key === 'Tab') {
      closeMenu(false);
      return;
    } else if (e.key.length === 1 && /\S/.test(e.key)) {
      const k = e.key.toLowerCase();
      for (let i = 1; i <= list.length; i++) {
        const b = list[(at + i) % list.length];
        if ((b.textContent || '').trim().toLowerCase().startsWith(k)) {
          to = list.indexOf(b);
          break;
        }
      }
    }
    if (to < 0) return;
    e.preventDefault();
    e.stopPropagation();
    list[to].focus();
  });
  panel.append(node);
  const a = anchor.getBoundingClientRect();
  const p = panel.getBoundingClientRect();
  const h = node.getBoundingClientRect().height || 220;
  const w = node.getBoundingClientRect().width;
  let top = a.bottom - p.top + 2;
  if (a.bottom + 2 + h > window.innerHeight - 8) top = Math.max(8, a.top - p.top - h - 2);
  node.style.top = top + 'px';
  node.style.left = Math.max(8, a.right - p.left - w) + 'px';
  anchor.setAttribute('aria-expanded', 'true');
  const outside = (e) => {
    if (!node.contains(e.target) && !anchor.contains(e.target)) closeMenu(false);
  };
  document.addEventListener('pointerdown', outside, true);
  rowMenu = { node, anchor, outside };
  const first = enabled()[0];
  if (first) first.focus();
}

// ---- Asking

function askWorktrees() {
  const cmd = { cmd: 'worktrees' };
  if (wtPicked) cmd.root = wtPicked;
  send(cmd);
}

function openWorktrees(keep) {
  dialog = 'worktrees';
  if (keep && typeof keep === 'object') {
    wtPicked = keep.picked || '';
    wtDraft = { ...wtDraft, ...(keep.draft || {}) };
    wtSel = keep.sel || '';
  } else {
    wtPicked = '';
    wtDraft = { branch: '', base: '', root: '' };
    wtSel = '';
  }
  worktrees = null;
  wtBusy = false;
  wtCreated = '';
  openOverlay('Worktrees', 'worktrees');
  overlayBody().append(el('p', 'wt-note', 'Reading the worktrees…'));
  askWorktrees();
}

// Presses a button of the sheet: its text becomes the action's words, and
// every button waits for the list that ends the action.
function wtRun(button, words, cmd) {
  if (wtBusy) return;
  wtBusy = true;
  if (button && words) button.textContent = words;
  disableForWait(overlayBody().querySelectorAll('button, input'));
  send(cmd);
}

function wtCount(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function wtRemove(item, button) {
  const panes = Number(item.panes) || 0;
  if (panes > 0) {
    notice((panes === 1 ? 'An agent is' : panes + ' agents are') + ' working in ' + item.label + '. Close ' +
      (panes === 1 ? 'that pane' : 'those panes') + ' first, then remove it.', true);
    return;
  }
  const markBusy = () => {
    const row = button && button.closest('.wt-row');
    const title = row && row.querySelector('.wt-title');
    if (title) title.append(el('span', 'wt-flag busy', 'Removing…'));
  };
  if (!item.dirty && !item.untracked) {
    markBusy();
    wtRun(null, '', holdGitCommand(wtAt({ cmd: 'worktreeRemove', path: item.path, force: false })));
    return;
  }
  confirmDialog({
    title: 'Remove ' + item.label + '?',
    body: item.label + ' has uncommitted changes. Removing it deletes the folder and discards them.',
    action: 'Remove and discard',
    danger: true,
    scope: item.path,
    native: item.label + ' has uncommitted changes.\n\nRemove it and discard them?',
  }, () => {
    markBusy();
    wtRun(null, '', wtAt({ cmd: 'worktreeRemove', path: item.path, force: true }));
  });
}

function wtOpen(kind, item) {
  send({ cmd: 'newTab', kind, path: item.path, text: item.label });
  closeOverlay();
}

function wtSplit(item) {
  const id = focusedPaneId();
  send({ cmd: 'splitPane', id: id || '', dir: 'h', kind: 'agent', path: item.path });
  closeOverlay();
}

function wtMenu(item, anchor) {
  const items = [
    { label: 'Open agent', hint: '↵', run: () => wtOpen('agent', item) },
    { label: 'Open shell', run: () => wtOpen('shell', item) },
    { label: 'Split beside this pane', run: () => wtSplit(item) },
    { label: 'Review changes', run: () => openFrom(() => view('openChanges', item.path)) },
  ];
  if (!item.main) items.push('sep', { label: 'Remove worktree…', danger: true, run: () => wtRemove(item, anchor) });
  openMenu(anchor, items, 'What to do with ' + item.label);
}

// ---- Drawing

function wtStateLine(item) {
  const line = el('div', 'wt-state');
  const add = (text, tip, spoken) => {
    const s = el('span', 'wt-mark', text);
    describe(s, tip);
    if (spoken) s.setAttribute('aria-label', spoken);
    line.append(s);
  };
  const dirty = Number(item.dirty) || 0;
  const untracked = Number(item.untracked) || 0;
  const ahead = Number(item.ahead) || 0;
  const behind = Number(item.behind) || 0;
  if (dirty) add('● ' + dirty + ' changed', TIPS.changed, wtCount(dirty, 'tracked file') + ' changed but not committed');
  if (untracked) add('+' + untracked + ' new', TIPS.untracked, untracked + ' ' + (untracked === 1 ? 'new file' : 'new files') + ' not tracked by git');
  if (item.prunable) add("only git's record of it is left", TIPS.folderGone);
  else if (item.statusUnread) add('status not read', TIPS.statusUnread);
  else if (!dirty && !untracked) add('clean', TIPS.clean);
  const against = item.upstream || 'the upstream branch';
  if (ahead) add('↑' + ahead, TIPS.ahead, wtCount(ahead, 'commit') + ' ahead of ' + against);
  if (behind) add('↓' + behind, TIPS.behind, wtCount(behind, 'commit') + ' behind ' + against);
  if (item.upstream) add(item.upstream, 'The branch this worktree tracks. Ahead and behind are counted against it.');
  if (item.head) add(item.head, 'The commit this worktree has checked out.');
  return line;
}

function wtRow(item, index, rowsOut) {
  const row = el('div', 'wt-row' + (item.prunable ? ' gone' : '') + (item.path === wtSel ? ' current' : ''));
  row.dataset.key = 'wt:' + item.path;
  const title = el('div', 'wt-title');
  title.append(el('span', 'wt-label', item.label));
  const flag = (text, tip) => {
    const f = el('span', 'wt-flag', text);
    if (tip) describe(f, tip);
    title.append(f);
  };
  if (item.repo) flag(item.repo, item.repoRoot);
  if (item.main) flag('main');
  if (item.locked) flag('locked');
  if (item.detached) flag('detached');
  if (item.prunable) flag('folder gone', TIPS.folderGone);
  const panes = Number(item.panes) || 0;
  if (panes > 0) flag(panes + (panes === 1 ? ' agent' : ' agents'));
  row.append(title, wtStateLine(item));
  row.append(el('div', 'wt-path mono', item.path));

  const bar = el('div', 'wt-actions');
  if (item.prunable) {
    const prune = el('button', 'chip', 'Prune');
    prune.type = 'button';
    describe(prune, "Clear git's record of this worktree. Like Prune gone above, it clears every worktree whose folder is gone.");
    prune.addEventListener('click', () => wtRun(prune, 'Pruning…', wtAt({ cmd: 'worktreePrune' })));
    bar.append(prune);
  } else {
    const open = el('button', 'chip primary wt-open', 'Open agent');
    open.type = 'button';
    describe(open, 'Open an agent tab in this worktree');
    open.addEventListener('click', () => wtOpen('agent', item));
    const more = el('button', 'chip wt-more', '⋯');
    more.type = 'button';
    more.setAttribute('aria-haspopup', 'menu');
    more.setAttribute('aria-expanded', 'false');
    describe(more, 'More: shell, split, review' + (item.main ? '' : ', remove'));
    // Named after its row, over the tooltip describe gives a glyph button.
    more.setAttribute('aria-label', 'More about ' + item.label);
    more.addEventListener('click', () => wtMenu(item, more));
    row.addEventListener('contextmenu', (e) => {
      if (wtBusy) return;
      e.preventDefault();
      wtMenu(item, more);
    });
    bar.append(open, more);
  }
  makeToolbar(bar, 'What to do with ' + item.label);
  bar.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const to = rowsOut[index + (e.key === 'ArrowDown' ? 1 : -1)];
    if (!to) return;
    e.preventDefault();
    const target = to.querySelector('.wt-actions button');
    if (target) target.focus();
  });
  row.addEventListener('focusin', () => wtShow(item.path, row));
  row.addEventListener('click', (e) => {
    if (!e.target.closest('button')) wtShow(item.path, row);
  });
  row.append(bar);
  return row;
}

function wtShow(path, row) {
  wtSel = path;
  for (const r of overlayBody().querySelectorAll('.wt-row')) r.classList.toggle('current', r === row);
}

function wtCreate(branchField, baseField) {
  if (wtBusy) return;
  const branch = branchField.value.trim();
  if (!branch) {
    notice('Name the branch for the new worktree first', true);
    branchField.focus();
    return;
  }
  const cmd = wtAt({ cmd: 'worktreeAdd', text: branch, base: baseField.value.trim() });
  holdGitCommand(cmd);
  wtCreated = branch;
  wtDraft.branch = '';
  branchField.value = '';
  const create = $('wt-create');
  wtRun(create, 'Creating…', cmd);
}

function drawWorktrees() {
  closeMenu(false);
  const body = overlayBody();
  body.replaceChildren();
  const msg = worktrees;
  if (!msg) {
    body.append(el('p', 'wt-note', 'Reading the worktrees…'));
    return;
  }
  setScope(baseName(msg.root));
  const root = el('div', 'wt');
  body.append(root);
  if (msg.error) {
    root.append(el('p', 'wt-error', msg.error));
    root.append(el('p', 'wt-note', msg.repos && msg.repos.length
      ? 'Pick the repository whose worktrees you want.'
      : 'Open a project that is a git repository to see its worktrees.'));
    repoChoices(root, msg.repos, (path) => {
      wtPicked = path;
      worktrees = null;
      drawWorktrees();
      askWorktrees();
    });
    return;
  }
  const items = msg.items || [];
  const head = el('div', 'wt-head');
  head.append(el('h3', 'pj-head', 'Worktrees'), el('span', 'count', String(items.length)));
  const refresh = el('button', 'link-btn', 'Refresh');
  refresh.type = 'button';
  refresh.id = 'wt-refresh';
  refresh.addEventListener('click', () => wtRun(refresh, 'Reading…', Object.assign({ cmd: 'worktrees' }, wtPicked ? { root: wtPicked } : {})));
  head.append(refresh);
  if (items.some((i) => i.prunable)) {
    const gone = el('button', 'link-btn', 'Prune gone');
    gone.type = 'button';
    describe(gone, 'Drop records for worktrees whose folders are gone');
    gone.addEventListener('click', () => wtRun(gone, 'Pruning…', wtAt({ cmd: 'worktreePrune' })));
    head.append(gone);
  }
  root.append(head);
  const list = el('div', 'wt-rows');
  const rows = [];
  items.forEach((item, i) => {
    const r = wtRow(item, i, rows);
    rows.push(r);
    list.append(r);
  });
  root.append(list);
  if (!items.length) {
    root.append(el('p', 'wt-empty-title', 'No worktrees yet'));
    root.append(el('p', 'wt-note', 'A worktree is another checkout of this repository, so an agent can work on a branch without disturbing the one you are on. Create one below.'));
  }

  const members = groupMembersOf(msg.root);
  if (members) {
    if (!members.some((m) => m.root === wtDraft.root)) wtDraft.root = msg.root;
  } else {
    wtDraft.root = '';
  }
  const target = wtDraft.root || msg.root;
  const offered = (msg.branches || []).filter((b) => !b.repoRoot || b.repoRoot === target);
  const free = offered.filter((b) => !b.checkedIn);
  if (free.length) {
    const sec = el('section', 'wt-free');
    const h = el('h3', 'pj-head', 'Branches without a worktree');
    h.append(el('span', 'count', String(free.length)));
    sec.append(h);
    const chips = el('div', 'wt-chips');
    for (const b of free.slice(0, WT_CHIPS)) {
      const chip = el('button', 'chip', b.name);
      chip.type = 'button';
      describe(chip, 'Create a worktree checking out ' + b.name);
      chip.addEventListener('click', () => {
        const cmd = wtAt({ cmd: 'worktreeAdd', text: b.name });
        holdGitCommand(cmd);
        wtCreated = b.name;
        wtRun(chip, 'Creating…', cmd);
      });
      chips.append(chip);
    }
    makeToolbar(chips, 'Branches without a worktree');
    sec.append(chips);
    if (free.length > WT_CHIPS) {
      const left = free.length - WT_CHIPS;
      sec.append(el('p', 'wt-note', (left === 1 ? '1 more branch' : left + ' more branches') +
        ' not shown - type a branch name into the form below to check it out.'));
    }
    root.append(sec);
  }

  const foot = el('section', 'wt-new');
  const fh = el('h3', 'pj-head', 'New worktree');
  describe(fh, 'The worktree is created next to the repository. An existing branch name checks it out instead of creating one.');
  foot.append(fh);
  if (members) {
    const pick = el('div', 'wt-members');
    for (const m of members) {
      const chip = el('button', 'chip' + (m.root === target ? ' current' : ''), m.name);
      chip.type = 'button';
      describe(chip, m.root);
      chip.disabled = m.root === target;
      chip.addEventListener('click', () => {
        wtDraft.root = m.root;
        keepFocus(drawWorktrees);
      });
      pick.append(chip);
    }
    foot.append(pick);
  }
  const form = el('div', 'wt-form');
  const branchField = textField('set-input wt-field', 'wt-branch', 'text', 'Branch, e.g. fix-auth', 'Branch name');
  branchField.value = wtDraft.branch || '';
  branchField.addEventListener('input', () => {
    wtDraft.branch = branchField.value;
  });
  const baseField = textField('set-input wt-field', 'wt-base', 'text', 'Base', 'Base branch');
  describe(baseField, 'The commit or branch the new branch starts from');
  baseField.value = wtDraft.base || msg.defaultBase || '';
  baseField.addEventListener('input', () => {
    wtDraft.base = baseField.value;
  });
  const suggestions = el('datalist');
  suggestions.id = 'wt-base-list';
  for (const b of offered) suggestions.append(Object.assign(el('option'), { value: b.name }));
  baseField.setAttribute('list', 'wt-base-list');
  const create = el('button', 'chip primary', 'Create');
  create.type = 'button';
  create.id = 'wt-create';
  create.addEventListener('click', () => wtCreate(branchField, baseField));
  for (const f of [branchField, baseField]) {
    f.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      wtCreate(branchField, baseField);
    });
  }
  form.append(branchField, baseField, suggestions, create);
  foot.append(form, rootLabel(msg.root));
  root.append(foot);

  const firstOpen = body.querySelector('.wt-open');
  if (firstOpen) firstOpen.setAttribute('data-autofocus', '');
  else branchField.setAttribute('data-autofocus', '');
  if (wtBusy) for (const b of body.querySelectorAll('button, input')) b.disabled = true;
}

function renderWorktrees(msg) {
  if (msg) worktrees = msg;
  wtBusy = false;
  if (!worktreesOnShow()) return;
  keepFocus(drawWorktrees, (body) => body.querySelector('.wt-open') || $('wt-branch'));
  if (wtCreated && worktrees) {
    const at = (worktrees.items || []).findIndex((i) => i.label === wtCreated);
    if (at >= 0) {
      wtCreated = '';
      const row = overlayBody().querySelectorAll('.wt-row')[at];
      const b = row && row.querySelector('.wt-actions button');
      if (b) b.focus();
    }
  }
}

function followWorktrees(st) {
  const ids = Object.keys((st && st.panes) || {}).sort().join(',');
  if (ids === worktreePanes) return;
  worktreePanes = ids;
  if (worktreesOnShow() && worktrees && !wtBusy) askWorktrees();
}

// A worktree added or removed from another window changes no pane here: the
// list is read again when the user comes back to this window, so that its
// rows are not ones that are gone.
function worktreesWindowFocus() {
  if (worktreesOnShow() && worktrees && !wtBusy) askWorktrees();
}

// ---- Hooks for the frame

views.worktreesWindowFocus = worktreesWindowFocus;

messageHandlers.worktrees = (msg) => renderWorktrees(msg);
views.openWorktrees = openWorktrees;
views.refreshWorktrees = askWorktrees;
views.closeRowMenu = () => closeMenu(false);
views.rowMenuOpen = () => !!rowMenu;
// Escape on an open row menu puts the menu away, not the sheet under it.
views.escapeRowMenu = () => {
  if (!rowMenu) return false;
  closeMenu(true);
  return true;
};
views.openMenu = openMenu;
views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    followWorktrees(s);
  };
})();
surfaceLeaveHooks.push(() => closeMenu(false));
surfaceAgain('worktrees', () => {
  const keep = { picked: wtPicked, draft: { ...wtDraft }, sel: wtSel };
  return () => openWorktrees(keep);
});
