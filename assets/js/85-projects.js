// The Projects sheet: the open projects (switch, group, close, rename,
// archive), the recent ones (reopen, rename, reorder, archive, forget), and
// a folder browser served by the instance, since a page cannot hand the
// program a real path. It draws from the state's projects, the last
// `recents` answer and the last `browse` answer; every change is a command,
// and the sheet redraws from what comes back, never from its own guesses.

const RECENTS_SHOWN = 8;
const LIST_PAGE_ROWS = 8;
const TYPE_AHEAD_MS = 700;

const projectsView = {
  recentsAll: false,
  archivedOpen: false,
  // Kept across openings, so a group just formed stays open.
  expandedGroups: new Set(),
  addingRepoTo: null,
  addingRepoToName: '',
  grouping: false,
  groupingPicked: new Set(),
  projectsKey: '',
  forgotAt: null,  // { section: 'recent' | 'archived', index }
  closedAt: -1,
  browseSeen: null,
  openRoots: '',
};

function projectsOnShow() {
  return dialog === 'projects' && !$('overlay').hidden;
}

function openProjectList(s) {
  return ((s && s.projects) || []).filter((p) => p && p.root);
}

function projectsKeyOf(s) {
  return JSON.stringify(openProjectList(s).map((p) => [
    p.root, p.name, !!p.active, p.tabs || 0, p.waiting || 0, p.working || 0, !!p.archived,
    (p.members || []).map((m) => m.root),
  ]));
}

function activeProjectRoot() {
  const active = openProjectList(state).find((p) => p.active);
  return (active && active.root) || (state && state.root) || '';
}

function projectsPlural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function projectsButton(text, cls, tip) {
  const b = el('button', cls || 'chip', text);
  b.type = 'button';
  if (tip) describe(b, tip);
  return b;
}

// A glyph read out as words.
function spokenGlyph(glyphText, words, cls) {
  const span = el('span', cls || '');
  const seen = el('span', '', glyphText);
  seen.setAttribute('aria-hidden', 'true');
  span.append(seen, el('span', 'visually-hidden', words));
  return span;
}

// ---- Opening

function openProjects(browsing) {
  dialog = 'projects';
  const v = projectsView;
  v.recentsAll = false;
  v.archivedOpen = false;
  v.addingRepoTo = null;
  v.addingRepoToName = '';
  v.grouping = false;
  v.groupingPicked = new Set();
  v.forgotAt = null;
  v.closedAt = -1;
  v.projectsKey = projectsKeyOf(state);
  v.openRoots = JSON.stringify(openProjectList(state).map((p) => p.root));
  v.browseSeen = browseState;
  browseDraft = null;
  openOverlay('Projects', 'projects');
  send({ cmd: 'recents' });
  send({ cmd: 'browse', path: (browseState && browseState.path) || activeProjectRoot() || '' });
  renderProjects();
  if (browsing === true) {
    const field = $('projects-path');
    if (field) {
      overlaySettling = false;
      field.focus();
    }
  }
}

// ---- Drawing

function renderProjects() {
  if (!projectsOnShow()) return;
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'pj');
  root.append(openSection());
  const recent = recentSection();
  if (recent) root.append(recent);
  const archived = archivedSection();
  if (archived) root.append(archived);
  root.append(browserSection());
  body.append(root);
}

// Redraws keeping the keyboard where it was, else at the stated place.
function redrawProjects(fallback) {
  if (!projectsOnShow()) return;
  keepFocus(renderProjects, fallback || null);
}

function sectionHead(text, id) {
  const h = el('h3', 'pj-head', text);
  if (id) h.id = id;
  return h;
}

// ---- Open projects

function openSection() {
  const v = projectsView;
  const list = openProjectList(state);
  const sec = el('section', 'pj-section pj-open');
  sec.setAttribute('aria-labelledby', 'pj-open-head');
  sec.append(sectionHead('Open', 'pj-open-head'));
  if (list.length > 1) sec.append(groupingBar(list));
  const rows = el('div', 'pj-rows');
  rows.dataset.nav = 'open';
  list.forEach((p, i) => {
    if (v.grouping) rows.append(groupPickRow(p));
    else rows.append(...openProjectRows(p, i, list));
  });
  wireListKeys(rows);
  sec.append(rows);
  return sec;
}

function groupingBar(list) {
  const v = projectsView;
  const bar = el('div', 'pj-bar');
  if (!v.grouping) {
    const start = projectsButton('Group open projects…', 'chip', 'Pick two or more of the projects below to treat as one. Each agent is told about the other directories and the agents working in them.');
    start.id = 'projects-group';
    start.addEventListener('click', () => {
      v.grouping = true;
      v.groupingPicked = new Set();
      // The keyboard goes to the first box to tick: the chip that confirms
      // stays off until two are ticked, and an off control cannot take it.
      redrawProjects((body) => body.querySelector('.pj-pick input'));
    });
    bar.append(start);
    return bar;
  }
  const picked = [...v.groupingPicked].filter((r) => list.some((p) => p.root === r));
  const go = projectsButton(picked.length ? 'Group ' + picked.length + ' selected' : 'Group…', 'chip primary');
  go.id = 'projects-group-go';
  go.disabled = picked.length < 2;
  go.addEventListener('click', () => {
    const roots = [...projectsView.groupingPicked].filter((r) => openProjectList(state).some((p) => p.root === r));
    if (roots.length < 2) return;
    const name = window.prompt('Name this project.', '');
    if (name === null) return;
    send({ cmd: 'groupProjects', roots, text: name.trim() });
    for (const r of roots) v.expandedGroups.add(r);
    v.grouping = false;
    v.groupingPicked = new Set();
    redrawProjects(() => $('projects-group'));
  });
  const cancel = projectsButton('Cancel', 'chip');
  cancel.id = 'projects-group-cancel';
  cancel.addEventListener('click', () => {
    v.grouping = false;
    v.groupingPicked = new Set();
    redrawProjects(() => $('projects-group'));
  });
  bar.append(go, cancel);
  return bar;
}

function groupPickRow(p) {
  const row = el('label', 'pj-row pj-pick');
  row.dataset.key = 'pick:' + p.root;
  const box = el('input');
  box.type = 'checkbox';
  box.checked = projectsView.groupingPicked.has(p.root);
  box.addEventListener('change', () => {
    if (box.checked) projectsView.groupingPicked.add(p.root);
    else projectsView.groupingPicked.delete(p.root);
    redrawProjects();
  });
  const words = el('span', 'pj-words');
  words.append(el('span', 'pj-name', p.name || p.root), el('span', 'pj-root mono', p.root));
  row.append(box, words);
  return row;
}

function projectBadges(p) {
  const box = el('span', 'pj-badges');
  const waiting = p.waiting || 0;
  const working = p.working || 0;
  const tabs = p.tabs || 0;
  if (waiting > 0) box.append(spokenGlyph('▲ ' + waiting, waiting + (waiting === 1 ? ' agent' : ' agents') + ' waiting on you', 'pj-waiting'));
  if (working > 0) box.append(spokenGlyph('● ' + working, working + (working === 1 ? ' agent' : ' agents') + ' working', 'pj-working'));
  box.append(el('span', 'pj-tabs', projectsPlural(tabs, 'tab')));
  return box;
}

function openProjectRows(p, index, list) {
  const v = projectsView;
  const members = p.members || [];
  const multi = members.length > 1;
  const name = p.name || p.root;
  const row = el('div', 'pj-row pj-open-row');
  row.dataset.key = 'open:' + p.root;
  row.classList.toggle('active', !!p.active);
  row.classList.toggle('archived', !!p.archived);

  const main = el('button', 'pj-main pj-nav');
  main.type = 'button';
  main.dataset.name = name.toLowerCase();
  if (p.active) main.setAttribute('aria-current', 'true');
  const words = el('span', 'pj-words');
  words.append(el('span', 'pj-name', name));
  const under = el('span', 'pj-root mono', multi ? members.length + ' directories' : p.root);
  if (multi) {
    under.dataset.tip = members.map((m) => m.root).join('\n');
    under.dataset.tipLines = '1';
  }
  words.append(under);
  main.append(words, projectBadges(p));
  main.addEventListener('click', () => {
    send({ cmd: 'selectProject', root: p.root });
    closeOverlay();
  });
  row.append(main);

  const tools = el('span', 'pj-tools');
  if (multi) {
    const open = v.expandedGroups.has(p.root);
    const toggle = projectsButton(open ? '▾' : '▸', 'icon-btn pj-toggle', open ? "Hide this project's directories" : "Show this project's directories");
    toggle.setAttribute('aria-expanded', String(open));
    toggle.addEventListener('click', () => {
      if (v.expandedGroups.has(p.root)) v.expandedGroups.delete(p.root);
      else v.expandedGroups.add(p.root);
      redrawProjects();
    });
    tools.append(toggle);
  }
  if (!p.active) {
    const split = projectsButton('⊞', 'icon-btn pj-split', TIPS.splitHere);
    split.addEventListener('click', () => {
      send({ cmd: 'splitPane', dir: 'h', root: p.root });
      closeOverlay();
    });
    tools.append(split);
  }
  // The agent picker belongs to the agents section; without it there is no
  // default to choose here.
  if (p.active && typeof views.openAgentPicker === 'function') {
    const pick = projectsButton('Default agent…', 'chip', 'Choose the agent this project opens new panes with when nobody chooses one.');
    pick.addEventListener('click', () => openFrom(() => view('openAgentPicker', { title: 'Default agent for ' + name, setDefault: true })));
    tools.append(pick);
  }
  tools.append(...projectActions(p, { open: true, name }));
  if (list.length > 1) {
    const close = projectsButton('×', 'icon-btn pj-close', 'Close this project. The agents running in it stop.');
    close.addEventListener('click', () => closeProjectAsked(p, index, name));
    tools.append(close);
  }
  row.append(tools);

  const out = [row];
  if (multi && v.expandedGroups.has(p.root)) out.push(memberRows(p));
  return out;
}

function closeProjectAsked(p, index, name) {
  const busy = (p.working || 0) + (p.waiting || 0);
  const go = () => {
    projectsView.closedAt = index;
    send({ cmd: 'closeProject', root: p.root });
  };
  if (!busy) {
    go();
    return;
  }
  const question = 'Close ' + name + '? ' + (busy === 1 ? '1 agent is' : busy + ' agents are') + ' still working or waiting on you there, and every agent in it stops.';
  confirmDialog({ title: 'Close ' + name + '?', body: question, native: question, action: 'Close', danger: true }, go);
}

function memberRows(p) {
  const box = el('div', 'pj-members');
  box.dataset.key = 'members:' + p.root;
  for (const m of p.members || []) {
    const row = el('div', 'pj-row pj-member');
    row.dataset.key = 'member:' + p.root + ':' + m.root;
    const mname = m.name || m.root;
    const go = projectsButton(mname, 'pj-main pj-member-main', m.root);
    go.classList.add('pj-nav');
    go.dataset.name = mname.toLowerCase();
    go.addEventListener('click', () => {
      send({ cmd: 'selectRepo', root: m.root });
      closeOverlay();
    });
    const tools = el('span', 'pj-tools');
    for (const [kind, word] of [['agent', 'Agent'], ['shell', 'Shell']]) {
      const b = projectsButton(word, 'chip', 'Open ' + (kind === 'agent' ? 'an agent' : 'a shell') + ' tab in ' + mname);
      b.addEventListener('click', () => {
        send({ cmd: 'newTab', kind, path: m.root });
        closeOverlay();
      });
      tools.append(b);
    }
    const out = projectsButton('×', 'icon-btn', 'Remove ' + mname + ' from this project. It stays open on its own, and nothing on disk is touched.');
    out.addEventListener('click', () => send({ cmd: 'removeRepoFromGroup', root: m.root }));
    tools.append(out);
    row.append(go, tools);
    box.append(row);
  }
  return box;
}

// ---- The small controls of a row

// o: { open, name } for an open project; { open: false, name, list, index }
// for a recent or archived one (list: that section's whole list).
function projectActions(p, o) {
  const out = [];
  const rename = projectsButton('✎', 'icon-btn pj-rename', 'Rename this project');
  rename.addEventListener('click', () => {
    const text = window.prompt('Rename this project. Leave it empty to use its folder name.', o.name);
    if (text === null) return;
    const name = text.trim();
    if (name === o.name) return;
    send({ cmd: o.open ? 'renameGroup' : 'renameProject', root: p.root, text: name });
  });
  out.push(rename);
  if (o.open) {
    const add = projectsButton('Add directory…', 'chip', 'Add another directory to this project. Each agent is told about the other directories and the agents working in them.');
    add.addEventListener('click', () => {
      projectsView.addingRepoTo = p.root;
      projectsView.addingRepoToName = o.name;
      browseDraft = null;
      send({ cmd: 'browse', path: activeProjectRoot() });
      redrawProjects();
      const field = $('projects-path');
      if (field) field.focus();
    });
    out.push(add);
  } else {
    const last = o.list.length - 1;
    for (const [glyph, tip, step] of [['▲', 'Move up', -1], ['▼', 'Move down', 1]]) {
      const b = projectsButton(glyph, 'icon-btn pj-move', tip);
      b.disabled = step < 0 ? o.index === 0 : o.index === last;
      b.addEventListener('click', () => moveRecent(o.list, o.index, step));
      out.push(b);
    }
  }
  const archived = !!p.archived;
  const arch = projectsButton(archived ? 'Unarchive' : 'Archive', 'chip',
    archived ? 'Bring this project back among your other projects.'
      : "Keep this project out of the way, in the picker's own Archived section, until it is brought back. Nothing on disk is touched, and an open project stays open.");
  arch.addEventListener('click', () => send({ cmd: 'archiveProject', root: p.root, archived: !archived }));
  out.push(arch);
  return out;
}

// Swaps a project with its neighbour in its section's whole list, the rows
// not drawn included, and sends that section's order.
function moveRecent(list, index, step) {
  const to = index + step;
  if (to < 0 || to >= list.length) return;
  const roots = list.map((r) => r.root);
  [roots[index], roots[to]] = [roots[to], roots[index]];
  send({ cmd: 'reorderProjects', roots });
}

// ---- Recent and archived projects

function recentLists() {
  const items = Array.isArray(recents) ? recents.filter((r) => r && r.root && !r.open) : [];
  return { recent: items.filter((r) => !r.archived), archived: items.filter((r) => r.archived) };
}

function recentRow(item, section, list, index) {
  const name = item.name || item.root;
  const row = el('div', 'pj-row pj-recent');
  row.dataset.key = section + ':' + item.root;
  row.classList.toggle('missing', !item.exists);
  const words = el('span', 'pj-words');
  words.append(el('span', 'pj-name', name), el('span', 'pj-root mono', item.exists ? item.root : item.root + '  (missing)'));
  let main;
  if (item.exists) {
    main = el('button', 'pj-main pj-nav');
    main.type = 'button';
    main.addEventListener('click', () => {
      send({ cmd: 'openProject', path: item.root });
      closeOverlay();
    });
  } else {
    main = el('div', 'pj-main plain');
  }
  main.dataset.name = name.toLowerCase();
  main.append(words);
  row.append(main);
  const tools = el('span', 'pj-tools');
  tools.append(...projectActions(item, { open: false, name, list, index }));
  const forget = projectsButton('×', 'icon-btn pj-forget', 'Remove this project from the list. Nothing on disk is touched.');
  forget.addEventListener('click', () => {
    projectsView.forgotAt = { section, index };
    send({ cmd: 'removeProject', root: item.root });
  });
  tools.append(forget);
  row.append(tools);
  return row;
}

function recentSection() {
  const v = projectsView;
  const { recent } = recentLists();
  if (!recent.length) return null;
  const sec = el('section', 'pj-section pj-recents');
  sec.setAttribute('aria-labelledby', 'pj-recent-head');
  sec.append(sectionHead('Recent', 'pj-recent-head'));
  const rows = el('div', 'pj-rows');
  rows.dataset.nav = 'recent';
  const shown = v.recentsAll ? recent : recent.slice(0, RECENTS_SHOWN);
  shown.forEach((item, i) => rows.append(recentRow(item, 'recent', recent, i)));
  wireListKeys(rows);
  sec.append(rows);
  if (!v.recentsAll && recent.length > RECENTS_SHOWN) {
    const more = projectsButton('Show ' + (recent.length - RECENTS_SHOWN) + ' more', 'chip pj-more');
    more.addEventListener('click', () => {
      v.recentsAll = true;
      renderProjects();
      const row = overlayBody().querySelectorAll('.pj-recents .pj-row')[RECENTS_SHOWN];
      const target = row && (row.querySelector('button.pj-main') || row.querySelector('button'));
      if (target) target.focus();
    });
    sec.append(more);
  }
  return sec;
}

function archivedSection() {
  const v = projectsView;
  const { archived } = recentLists();
  if (!archived.length) return null;
  const sec = el('section', 'pj-section pj-archived');
  if (!v.archivedOpen) {
    const n = archived.length;
    const show = projectsButton('Show ' + n + ' archived project' + (n > 1 ? 's' : ''), 'chip pj-show-archived');
    show.addEventListener('click', () => {
      v.archivedOpen = true;
      renderProjects();
      const first = overlayBody().querySelector('.pj-archived .pj-row button');
      if (first) first.focus();
    });
    sec.append(show);
    return sec;
  }
  sec.setAttribute('aria-labelledby', 'pj-archived-head');
  sec.append(sectionHead('Archived', 'pj-archived-head'));
  const rows = el('div', 'pj-rows');
  rows.dataset.nav = 'archived';
  archived.forEach((item, i) => rows.append(recentRow(item, 'archived', archived, i)));
  wireListKeys(rows);
  sec.append(rows);
  return sec;
}

// ---- The folder browser

function browserSection() {
  const v = projectsView;
  const b = browseState;
  const adding = !!v.addingRepoTo;
  const sec = el('section', 'pj-section pj-browser');
  sec.setAttribute('aria-labelledby', 'pj-browser-head');
  const head = el('div', 'pj-browser-top');
  head.append(sectionHead(adding ? 'Add a directory to ' + v.addingRepoToName : 'Open a folder', 'pj-browser-head'));
  if (adding) {
    const cancel = projectsButton('Cancel', 'chip');
    cancel.id = 'projects-add-cancel';
    cancel.addEventListener('click', () => {
      v.addingRepoTo = null;
      v.addingRepoToName = '';
      redrawProjects(() => $('projects-path'));
    });
    head.append(cancel);
  }
  sec.append(head);

  const bar = el('div', 'pj-bar pj-path-bar');
  const up = projectsButton('↑ Up', 'chip');
  up.id = 'projects-up';
  up.disabled = !(b && b.parent);
  up.addEventListener('click', () => {
    if (browseState && browseState.parent) send({ cmd: 'browse', path: browseState.parent });
  });
  const label = el('label', 'visually-hidden', 'Folder');
  label.htmlFor = 'projects-path';
  const field = textField('set-input pj-path', 'projects-path', 'text', 'Type or paste a path, then press Enter');
  field.value = browseDraft !== null && browseDraft !== undefined ? browseDraft : (b && b.path) || '';
  field.addEventListener('input', () => {
    browseDraft = field.value;
  });
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    send({ cmd: 'browse', path: field.value });
  });
  const open = projectsButton(adding ? 'Add this folder' : 'Open this folder', 'chip primary');
  open.id = 'projects-open-folder';
  open.addEventListener('click', () => openOrAddPath(field.value.trim() || (browseState && browseState.path) || ''));
  bar.append(up, label, field, open);
  sec.append(bar);

  const places = (b && Array.isArray(b.places)) ? b.places : [];
  if (places.length) {
    const tools = el('div', 'pj-places');
    for (const place of places) {
      const chip = projectsButton(place.name || place.path, 'chip', place.path);
      chip.addEventListener('click', () => send({ cmd: 'browse', path: place.path }));
      tools.append(chip);
    }
    makeToolbar(tools, 'Places');
    sec.append(tools);
  }

  const list = el('div', 'pj-folders');
  list.dataset.nav = 'folders';
  if (!b) {
    list.append(el('p', 'pj-note', 'Loading…'));
  } else if (b.error) {
    list.append(el('p', 'pj-note error', b.error));
  } else if (!Array.isArray(b.entries) || !b.entries.length) {
    list.append(el('p', 'pj-note', 'No sub-folders here.'));
  } else {
    for (const entry of b.entries) list.append(folderRow(entry, adding));
  }
  wireListKeys(list);
  sec.append(list);
  return sec;
}

function folderRow(entry, adding) {
  const row = el('div', 'pj-folder');
  row.dataset.key = 'folder:' + entry.path;
  row.classList.toggle('repo', !!entry.isRepo);
  row.classList.toggle('hidden-folder', !!entry.hidden);
  const go = el('button', 'pj-folder-btn pj-nav');
  go.type = 'button';
  go.dataset.name = String(entry.name || '').toLowerCase();
  describe(go, entry.isRepo ? TIPS.repoFolder : TIPS.plainFolder);
  go.append(spokenGlyph(entry.isRepo ? '◆' : '▸', entry.isRepo ? 'Git repository ' : 'Folder ', 'pj-glyph'));
  go.append(el('span', 'pj-folder-name', entry.name));
  if (entry.isRepo) go.append(el('span', 'tag pj-git', 'git'));
  go.addEventListener('click', () => send({ cmd: 'browse', path: entry.path }));
  const open = projectsButton(adding ? 'Add' : 'Open', 'chip pj-folder-open');
  open.setAttribute('aria-label', (adding ? 'Add ' : 'Open ') + entry.name);
  open.addEventListener('click', () => openOrAddPath(entry.path));
  row.append(go, open);
  return row;
}

function openOrAddPath(path) {
  const p = String(path || '');
  if (!p) return;
  const v = projectsView;
  if (v.addingRepoTo) {
    const root = v.addingRepoTo;
    send({ cmd: 'addRepoToGroup', root, path: p });
    v.expandedGroups.add(root);
    v.addingRepoTo = null;
    v.addingRepoToName = '';
    redrawProjects(() => $('projects-path'));
    return;
  }
  send({ cmd: 'openProject', path: p });
  closeOverlay();
}

// ---- Keyboard in lists: arrows, Home and End, pages of 8, type-ahead

function wireListKeys(list) {
  let typed = '';
  let typedAt = 0;
  list.addEventListener('keydown', (e) => {
    const rows = [...list.querySelectorAll('.pj-nav')].filter((n) => isShown(n) && !n.disabled);
    const at = rows.indexOf(document.activeElement);
    if (at < 0 || e.ctrlKey || e.altKey || e.metaKey) return;
    let to = -1;
    if (e.key === 'ArrowDown') to = Math.min(rows.length - 1, at + 1);
    else if (e.key === 'ArrowUp') to = Math.max(0, at - 1);
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = rows.length - 1;
    else if (e.key === 'PageDown') to = Math.min(rows.length - 1, at + LIST_PAGE_ROWS);
    else if (e.key === 'PageUp') to = Math.max(0, at - LIST_PAGE_ROWS);
    else if (e.key.length === 1 && /\S/.test(e.key)) {
      const now = Date.now();
      typed = now - typedAt < TYPE_AHEAD_MS ? typed + e.key.toLowerCase() : e.key.toLowerCase();
      typedAt = now;
      to = typeAheadFind(rows, at, typed);
      if (to < 0) return;
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (rows[to]) rows[to].focus();
  });
}

// The first row after the current one (from the current one itself once
// the prefix has two letters) whose name begins with the prefix, coming
// round from the top; -1 when none does.
function typeAheadFind(rows, at, prefix) {
  const n = rows.length;
  const start = prefix.length >= 2 ? at : at + 1;
  for (let i = 0; i < n; i++) {
    const k = (((start + i) % n) + n) % n;
    const name = rows[k].dataset.name || (rows[k].textContent || '').trim().toLowerCase();
    if (name.startsWith(prefix)) return k;
  }
  return -1;
}

// ---- Following the state and the answers

function followProjects(s) {
  const key = projectsKeyOf(s);
  if (key === projectsView.projectsKey) return;
  projectsView.projectsKey = key;
  const roots = JSON.stringify(openProjectList(s).map((p) => p.root));
  const openChanged = roots !== projectsView.openRoots;
  projectsView.openRoots = roots;
  if (!projectsOnShow()) return;
  // The recent list marks which projects are open: a project closed or
  // opened while the sheet is on show would otherwise sit in neither list.
  if (openChanged) send({ cmd: 'recents' });
  const closedAt = projectsView.closedAt;
  // A control that went with the change (the grouping chip, once a group
  // leaves one project open) hands the keyboard to the open list.
  redrawProjects((body) => {
    const mains = [...body.querySelectorAll('.pj-open .pj-row > .pj-main')];
    if (closedAt >= 0) return mains.length ? mains[Math.min(closedAt, mains.length - 1)] : null;
    return $('projects-group') || mains[0] || null;
  });
}

// A `recents` or a `browse` answer was stored by the dispatcher.
function projectsChanged() {
  const v = projectsView;
  const isBrowse = browseState !== v.browseSeen;
  if (isBrowse) {
    v.browseSeen = browseState;
    browseDraft = null;
  }
  if (!projectsOnShow()) return;
  if (isBrowse) {
    // A folder without sub-folders has no row to go to: the path field is
    // where the browser goes on from.
    redrawProjects((body) => body.querySelector('.pj-folder-btn') || $('projects-path'));
    return;
  }
  const forgot = v.forgotAt;
  redrawProjects((body) => {
    if (forgot) {
      const xs = [...body.querySelectorAll('.pj-' + (forgot.section === 'archived' ? 'archived' : 'recents') + ' .pj-forget')];
      if (xs.length) return xs[Math.min(forgot.index, xs.length - 1)];
    }
    return $('projects-path');
  });
}

surfaceAgain('projects', () => () => {
  // Drawn again on the way back: the sheet keeps its state and asks afresh.
  dialog = 'projects';
  openOverlay('Projects', 'projects');
  send({ cmd: 'recents' });
  send({ cmd: 'browse', path: (browseState && browseState.path) || activeProjectRoot() || '' });
  renderProjects();
});

views.openProjects = openProjects;
views.projectsChanged = projectsChanged;
views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    followProjects(s);
  };
})();
