// The tab strip, the top bar's tally of waiting and working agents (also in
// the window title and favicon), status announcements for screen readers,
// and the rail of open projects. Elements are kept across pushes and written
// only where something changed: a rebuilt element loses the keyboard, the
// strip's scroll position and a tooltip about to open.

const tabNodes = new Map();
let scrolledTab = '';
let renamingTab = '';
let summaryShown = '';
const announced = new Map();
const ICON_SIZES = [16, 32, 48, 128, 192, 256];
// The icons the page ships: the plain mark stands for idle.
const ICONS = {
  waiting: { svg: 'assets/icons/favicon-waiting.svg', prefix: 'assets/icons/favicon-waiting-' },
  working: { svg: 'assets/icons/favicon-working.svg', prefix: 'assets/icons/favicon-working-' },
  idle: { svg: 'assets/icons/favicon.svg', prefix: 'assets/icons/favicon-' },
};
let iconState = '';
const railTiles = new Map();
let railShown = '';
let railToggleShown = '';
let railStop = null;
let railStopChosen = false;
let tabDragActive = () => false;   // the drag section answers while a tab is dragged

// ---- Pure wording

function tabTitle(tab, index) {
  return tab.title || 'tab ' + (index + 1);
}

// The strip's titles: a title several tabs share is numbered from its second
// use on ("project", "project 2", ...), so no two tabs read the same.
function tabTitles(tabs) {
  const uses = new Map();
  return tabs.map((tab, i) => {
    const title = tabTitle(tab, i);
    const n = (uses.get(title) || 0) + 1;
    uses.set(title, n);
    return n > 1 ? title + ' ' + n : title;
  });
}

function lockedTip(count) {
  return "This tab can't be closed: " + (count === 1 ? 'a pane in it is' : count + ' panes in it are') +
    ' locked. Unlock ' + (count === 1 ? 'it' : 'them') + ' first.';
}

function windowTitle(waiting, working) {
  if (waiting > 0) return '▲ ' + waiting + ' waiting · Quillmoor';
  if (working > 0) return '● ' + working + ' working · Quillmoor';
  return 'Quillmoor';
}

function faviconState(waiting, working) {
  if (waiting > 0) return 'waiting';
  if (working > 0) return 'working';
  return 'idle';
}

// The sentence said for a pane whose shown status changed, or '' for none.
function statusSentence(view, status) {
  const who = view.name || 'An agent';
  if (status === 'waiting') return who + ' is waiting on you';
  if (status === 'blocked') return who + ' hit a blocked tool call';
  if (status === 'failed') return who + ' has failed' + (view.err ? ': ' + view.err : '');
  if (status === 'exited') return who + ' has exited';
  return '';
}

function projectActivity(p) {
  const st = p.activity === 'waiting' || p.activity === 'working' ? p.activity : '';
  return { state: st, count: st ? Number(p[st]) || 0 : 0 };
}

function activityWords(p) {
  const parts = [];
  const w = Number(p.waiting) || 0;
  const k = Number(p.working) || 0;
  if (w) parts.push((w === 1 ? 'an agent is' : w + ' agents are') + ' waiting on you');
  if (k) parts.push((k === 1 ? 'an agent is' : k + ' agents are') + ' working');
  return parts.join(', ');
}

function monogramCandidates(name) {
  const spaced = String(name || '').replace(/([\p{Ll}\p{N}])(\p{Lu})/gu, '$1 $2');
  const words = spaced.split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  if (!words.length) return ['?'];
  const out = [];
  const add = (s) => {
    const up = s.toUpperCase();
    if (!out.includes(up)) out.push(up);
  };
  const chars = (w) => [...w];
  const f = chars(words[0])[0];
  const vowel = (c) => /[aeiouy]/i.test(c);
  if (words.length > 1) {
    const last = chars(words[words.length - 1]);
    add(f + last[0]);
    for (const c of last.slice(1)) if (!vowel(c)) add(f + c);
    for (const w of words.slice(1, -1)) add(f + chars(w)[0]);
  }
  const all = chars(words.join(''));
  if (all.length === 1) add(f);
  for (const c of all.slice(1)) add(f + c);
  for (let d = 2; d <= 9; d++) add(f + d);
  return out;
}

function monograms(names) {
  const taken = new Set();
  return names.map((n) => {
    let pick = monogramCandidates(n).find((c) => !taken.has(c));
    if (!pick) pick = String(taken.size + 1);
    taken.add(pick);
    return pick;
  });
}

function railToggleWords(waitingNames, note) {
  const parts = ['Projects, tools and settings'];
  if (waitingNames.length) {
    parts.push((waitingNames.length === 1 ? 'An agent is' : 'Agents are') + ' waiting on you in ' + waitingNames.join(', '));
  }
  if (note) parts.push(note);
  return parts.join('. ');
}

// ---- Tab strip

function glyph(symbol) {
  const s = el('span', 'glyph', symbol);
  s.setAttribute('aria-hidden', 'true');
  return s;
}

function tabNode(id) {
  let n = tabNodes.get(id);
  if (n) return n;
  const item = el('div', 'tab');
  item.setAttribute('role', 'presentation');
  item.dataset.tab = id;
  const btn = el('div', 'tab-btn');
  btn.setAttribute('role', 'tab');
  btn.id = 'tab-' + id;
  btn.setAttribute('aria-controls', 'page-' + id);
  btn.tabIndex = -1;
  const label = el('span', 'tab-label');
  btn.append(label);
  // The close button stands beside the tab, inside the tab list, where
  // only tabs may be: it is for the pointer, and the keyboard closes the tab
  // with Delete on the tab itself.
  const close = el('button', 'tab-close', '×');
  close.type = 'button';
  close.tabIndex = -1;
  close.setAttribute('aria-hidden', 'true');
  item.append(btn, close);
  n = { item, btn, label, close, attn: null, busy: null, lockedPanes: -1, title: null, named: '' };
  tabNodes.set(id, n);

  item.addEventListener('click', (e) => {
    if (e.target.closest('.tab-close')) return;
    if (state && state.activeTab === id) focusTerminal();
    else send({ cmd: 'selectTab', id });
  });
  item.addEventListener('dblclick', (e) => {
    if (e.target.closest('.tab-close')) return;
    renameTab(id);
  });
  close.addEventListener('click', (e) => {
    e.stopPropagation();
    send({ cmd: 'closeTab', id });
  });
  item.addEventListener('mousedown', (e) => {
    if (e.button === 1) e.preventDefault();
  });
  item.addEventListener('auxclick', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    send({ cmd: 'closeTab', id });
  });
  item.addEventListener('keydown', (e) => tabStripKey(e, id));
  btn.addEventListener('keydown', (e) => {
    if (e.key === 'Delete' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      send({ cmd: 'closeTab', id });
      return;
    }
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (state && state.activeTab === id) focusTerminal();
      else send({ cmd: 'selectTab', id });
    }
  });
  view('makeTabDraggable', id, item);
  return n;
}

function setAttention(n, on) {
  n.item.classList.toggle('attention', on);
  if (on && !n.attn) {
    n.attn = el('span', 'tab-attn', '▲');
    n.attn.setAttribute('role', 'img');
    n.attn.setAttribute('aria-label', TIPS.waiting);
    describe(n.attn, TIPS.waiting);
    n.btn.append(n.attn);
  } else if (!on && n.attn) {
    n.attn.remove();
    n.attn = null;
  }
}

function setBusy(n, on) {
  n.item.classList.toggle('busy', on);
  if (on && !n.busy) {
    n.busy = el('span', 'busy-dot', '●');
    n.busy.setAttribute('aria-hidden', 'true');
    describe(n.busy, 'An agent in this tab is working, or has background work still running.');
    n.btn.append(n.busy);
  } else if (!on && n.busy) {
    n.busy.remove();
    n.busy = null;
  }
}

function countLocked(tab, s) {
  let n = 0;
  for (const id of leafIdsOf(tab.root)) {
    const v = s.panes && s.panes[id];
    if (v && v.locked) n += 1;
  }
  return n;
}

function markStripEdges() {
  const strip = $('tabs');
  strip.classList.toggle('more-left', strip.scrollLeft > 1);
  strip.classList.toggle('more-right', strip.scrollWidth - strip.clientWidth - strip.scrollLeft > 1);
}

let stripWatched = false;
function watchStrip() {
  if (stripWatched) return;
  stripWatched = true;
  const strip = $('tabs');
  strip.addEventListener('scroll', markStripEdges, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(markStripEdges).observe(strip);
}

function renderTabs(s) {
  if (tabDragActive()) return;
  watchStrip();
  const strip = $('tabs');
  const tabs = s.tabs || [];
  let changed = false;
  const live = new Set();
  const titles = tabTitles(tabs);
  tabs.forEach((tab, i) => {
    live.add(tab.id);
    const n = tabNode(tab.id);
    const title = titles[i];
    if (n.title !== title) {
      n.title = title;
      n.label.textContent = title;
      describe(n.item, title + ' — double-click, or press F2, to rename; Delete closes it');
      changed = true;
    }
    const locked = countLocked(tab, s);
    const closeKey = title + '|' + locked;
    if (n.closeKey !== closeKey) {
      n.closeKey = closeKey;
      n.lockedPanes = locked;
      n.close.classList.toggle('locked', locked > 0);
      if (locked > 0) n.close.setAttribute('aria-disabled', 'true');
      else n.close.removeAttribute('aria-disabled');
      describe(n.close, locked > 0 ? lockedTip(locked) : 'Close tab: ' + title + '. Every agent in it stops.');
    }
    const name = title + (tab.attention ? ', an agent here is waiting on you' : '');
    if (n.btn.getAttribute('aria-label') !== name) n.btn.setAttribute('aria-label', name);
    const active = tab.id === s.activeTab;
    n.item.classList.toggle('active', active);
    n.btn.setAttribute('aria-selected', active ? 'true' : 'false');
    setAttention(n, !!tab.attention);
    setBusy(n, tab.activity === 'working');
    const stop = active ? 0 : -1;
    if (n.btn.tabIndex !== stop) n.btn.tabIndex = stop;
    const at = strip.children[i];
    if (at !== n.item) {
      strip.insertBefore(n.item, at || null);
      changed = true;
    }
  });
  for (const [id, n] of [...tabNodes]) {
    if (live.has(id)) continue;
    n.item.remove();
    tabNodes.delete(id);
    changed = true;
  }
  if (changed) markStripEdges();
  if (s.activeTab && s.activeTab !== scrolledTab) {
    const n = tabNodes.get(s.activeTab);
    if (n) {
      n.btn.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      scrolledTab = s.activeTab;
    }
  }
}

function tabStripKey(e, id) {
  if (e.target.closest && e.target.closest('.tab-close') && e.key !== 'F2') return;
  const order = [...$('tabs').querySelectorAll('.tab-btn')];
  const at = order.indexOf(tabNodes.get(id) && tabNodes.get(id).btn);
  let to = -1;
  if (e.key === 'F2') {
    e.preventDefault();
    renameTab(id);
    return;
  }
  if (e.key === 'ArrowRight') to = (at + 1) % order.length;
  else if (e.key === 'ArrowLeft') to = (at - 1 + order.length) % order.length;
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = order.length - 1;
  if (to < 0 || at < 0) return;
  e.preventDefault();
  order[to].focus();
}

function renameTab(id) {
  const tabs = (state && state.tabs) || [];
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0) return;
  const tab = tabs[i];
  renamingTab = id;
  dialog = 'renameTab';
  openOverlay('Rename tab', 'panes', { present: 'dialog-s' });
  const body = overlayBody();
  body.textContent = '';
  const field = textField('set-input', 'tab-name', 'text', 'Leave it empty for the automatic title', 'Tab name');
  field.value = tab.title || '';
  const go = (text) => {
    send({ cmd: 'renameTab', id, text });
    renamingTab = '';
    closeOverlay();
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      go(field.value);
    }
  });
  const row = el('div', 'rename-row');
  const ok = el('button', 'chip primary', 'Rename');
  ok.type = 'button';
  ok.addEventListener('click', () => go(field.value));
  row.append(field, ok);
  body.append(row);
  if (tab.named) {
    const auto = el('button', 'chip', 'Use the automatic title');
    auto.type = 'button';
    auto.id = 'tab-auto-title';
    describe(auto, 'Drop this name and call the tab what it would be called had it never been renamed');
    auto.addEventListener('click', () => go(''));
    body.append(auto);
  }
  body.append(el('p', 'rename-hint', tab.named
    ? 'You named this tab, so nothing renames it. An empty name, or Use the automatic title, gives it back the title it gives itself from the first thing its agent is asked.'
    : 'This tab names itself after the first thing its agent is asked. A name you give it here stays until you empty it again.'));
  field.focus();
  field.select();
}

// ---- Tally, title and favicon

function tally(count, word) {
  const node = el('span', 'tally ' + word);
  const dot = el('span', 'tally-dot', word === 'waiting' ? '▲' : '●');
  dot.setAttribute('aria-hidden', 'true');
  node.append(dot, document.createTextNode(String(count)), el('span', 'tally-word', ' ' + word));
  describe(node, word === 'waiting' ? TIPS.waiting : TIPS.workingCount);
  return node;
}

function setFavicon(st) {
  if (st === iconState) return;
  iconState = st;
  const icon = ICONS[st] || ICONS.idle;
  const main = $('favicon');
  if (main) main.href = icon.svg;
  for (const size of ICON_SIZES) {
    const link = $('favicon-' + size);
    if (link) link.href = icon.prefix + size + '.png';
  }
  const mark = $('rail-mark') || document.querySelector('.rail-mark');
  if (mark) mark.src = icon.svg;
}

function renderSummary(s) {
  const waiting = Number(s.waiting) || 0;
  const working = Number(s.working) || 0;
  const key = waiting + ':' + working;
  const btn = $('summary');
  if (key !== summaryShown) {
    summaryShown = key;
    btn.textContent = '';
    const parts = [];
    const spoken = [];
    if (waiting) {
      parts.push(tally(waiting, 'waiting'));
      spoken.push(waiting + ' waiting');
    }
    if (working) {
      parts.push(tally(working, 'working'));
      spoken.push(working + ' working');
    }
    parts.forEach((p, i) => {
      if (i) btn.append(el('span', 'visually-hidden', ', '));
      btn.append(p);
    });
    btn.hidden = !parts.length;
    if (spoken.length) btn.setAttribute('aria-label', spoken.join(', ') + ' — ' + (view('actionTip', 'agents') || 'Agents'));
    else btn.removeAttribute('aria-label');
    setFavicon(faviconState(waiting, working));
  }
  const title = windowTitle(waiting, working);
  if ($('disconnected').hidden && document.title !== title) document.title = title;
  const cast = $('btn-broadcast');
  if (cast) {
    cast.classList.toggle('on', !!s.broadcast);
    cast.setAttribute('aria-pressed', s.broadcast ? 'true' : 'false');
  }
}

function announceStatus(s) {
  const said = [];
  const all = s.panes || {};
  for (const [id, v] of Object.entries(all)) {
    const st = shownStatus(v);
    const before = announced.get(id);
    announced.set(id, st);
    if (before === undefined || before === st) continue;
    const line = statusSentence(v, st);
    if (line) said.push(line);
  }
  for (const id of [...announced.keys()]) if (!(id in all)) announced.delete(id);
  if (!said.length) return;
  const region = $('announcer');
  region.append(el('div', '', said.join('. ')));
  while (region.children.length > 3) region.firstElementChild.remove();
}

// ---- Rail of projects

function railTile(root) {
  let t = railTiles.get(root);
  if (t) return t;
  const btn = el('button', 'rail-btn rail-tile');
  btn.type = 'button';
  btn.dataset.root = root;
  const mono = el('span', 'rail-mono');
  const badge = el('span', 'badge');
  const name = el('span', 'rail-label');
  const count = el('span', 'rail-count');
  for (const n of [mono, badge, count]) n.setAttribute('aria-hidden', 'true');
  btn.append(mono, badge, name, count);
  btn.addEventListener('click', () => {
    closeRailMenu(false);
    const p = ((state && state.projects) || []).find((x) => x.root === root);
    if (p && p.active) focusTerminal();
    else send({ cmd: 'selectProject', root });
  });
  btn.addEventListener('focus', () => {
    railStop = btn;
  });
  t = { btn, mono, badge, name, count };
  railTiles.set(root, t);
  return t;
}

function renderRail(s) {
  const projects = s.projects || [];
  const key = JSON.stringify(projects.map((p) => [p.root, p.name, !!p.active, p.waiting || 0, p.working || 0, p.activity || '']));
  if (key === railShown) return;
  railShown = key;
  const box = $('rail-projects');
  const monos = monograms(projects.map((p) => p.name || ''));
  const live = new Set();
  projects.forEach((p, i) => {
    live.add(p.root);
    const t = railTile(p.root);
    // Drawn by the style sheet from the data: the letters are a picture of
    // the name, not words a speech user would say to press the tile.
    t.mono.dataset.mono = monos[i];
    t.name.textContent = p.name || '';
    t.btn.classList.toggle('current', !!p.active);
    if (p.active) t.btn.setAttribute('aria-current', 'true');
    else t.btn.removeAttribute('aria-current');
    const act = projectActivity(p);
    t.badge.className = 'badge' + (act.state ? ' ' + act.state : '');
    t.badge.hidden = !act.state;
    t.count.textContent = act.state === 'waiting' ? '▲ ' + act.count : act.state === 'working' ? '● ' + act.count : '';
    t.count.className = 'rail-count' + (act.state ? ' ' + act.state : '');
    const words = activityWords(p);
    const label = (p.name || '') + ' — ' + p.root + (words ? ', ' + words : '');
    t.btn.setAttribute('aria-label', label);
    describe(t.btn, label + (p.active ? '. The project on screen.' : ''));
    const at = box.children[i];
    if (at !== t.btn) box.insertBefore(t.btn, at || null);
  });
  for (const [root, t] of [...railTiles]) {
    if (live.has(root)) continue;
    if (tipTarget && t.btn.contains(tipTarget)) hideTip();
    if (railStop === t.btn) railStop = null;
    t.btn.remove();
    railTiles.delete(root);
  }
  placeRailStop();
}

function renderRailToggle(s) {
  const names = (s.projects || []).filter((p) => !p.active && (Number(p.waiting) || 0) > 0).map((p) => p.name || p.root);
  // The relay section words the connection's trouble when it needs attention.
  const note = s.remote ? String(view('remoteTroubleNote', s.remote) || '') : '';
  const key = JSON.stringify([names, note]);
  if (key === railToggleShown) return;
  railToggleShown = key;
  const toggle = $('rail-toggle');
  if (!toggle) return;
  const badge = toggle.querySelector('.rail-badge, .badge');
  const on = names.length > 0 || !!note;
  if (badge) {
    badge.classList.toggle('waiting', on);
    badge.hidden = !on;
  }
  const words = railToggleWords(names, note);
  toggle.setAttribute('aria-label', words);
  describe(toggle, words);
}

function railButtons() {
  return [...$('rail').querySelectorAll('button')].filter((b) => !b.disabled && isShown(b) && b.getClientRects().length > 0);
}

function placeRailStop() {
  const list = railButtons();
  if (!list.length) return;
  let stop = railStopChosen && railStop && list.includes(railStop) ? railStop : null;
  if (!stop) stop = list.find((b) => b.classList.contains('rail-tile') && b.classList.contains('current')) || list[0];
  for (const b of list) {
    const want = b === stop ? 0 : -1;
    if (b.tabIndex !== want) b.tabIndex = want;
  }
}

function railKey(e) {
  const list = railButtons();
  const at = list.indexOf(document.activeElement);
  if (at < 0) return;
  let to = -1;
  if (e.key === 'ArrowDown' || e.key === 'ArrowRight') to = (at + 1) % list.length;
  else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') to = (at - 1 + list.length) % list.length;
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = list.length - 1;
  if (to < 0) return;
  e.preventDefault();
  railStop = list[to];
  railStopChosen = true;
  placeRailStop();
  list[to].focus();
  list[to].scrollIntoView({ block: 'nearest' });
}

function railFolded() {
  const t = $('rail-toggle');
  return !!t && getComputedStyle(t).display !== 'none';
}

function railMenuOpen() {
  return document.body.classList.contains('rail-open');
}

function openRailMenu() {
  document.body.classList.add('rail-open');
  const t = $('rail-toggle');
  if (t) t.setAttribute('aria-expanded', 'true');
  const current = [...railTiles.values()].find((x) => x.btn.classList.contains('current'));
  if (current) current.btn.focus();
}

function closeRailMenu(refocus) {
  if (!railMenuOpen()) return;
  document.body.classList.remove('rail-open');
  const t = $('rail-toggle');
  if (t) {
    t.setAttribute('aria-expanded', 'false');
    if (refocus) t.focus();
  }
}

views.drawChrome = (s) => {
  wireRearranging();
  renderTabs(s);
  renderRail(s);
  renderRailToggle(s);
  renderSummary(s);
  announceStatus(s);
};
views.renameTab = renameTab;
views.railFolded = railFolded;
views.openRailMenu = openRailMenu;
views.closeRailMenu = closeRailMenu;
views.railKey = railKey;
views.placeRailStop = placeRailStop;
// What the strip calls a tab of the project on show; empty for any other.
views.shownTabTitle = (id) => {
  const n = tabNodes.get(id);
  return n && n.title ? n.title : '';
};

// Back from a surface stacked on it (its Help, say): the dialog for the same tab.
surfaceAgain('renameTab', () => {
  const id = renamingTab;
  return id ? () => renameTab(id) : null;
});
