// Overlays, dialogs and focus: every panel that is not a pane is a surface
// drawn into the one overlay, as a sheet beside the rail, a dialog or a
// picker. Surfaces stack and go back one level at a time; the keyboard is
// kept inside whatever covers the window and put back where it belongs.

// again(): asked as a surface is left for one stacked on it; returns how to
// draw it once more on the way back, or nothing (then it is not kept). The
// features fill in `again` through `surfaceAgain` when their section exists.
const SURFACES = {
  agents: { present: 'sheet', rail: 'btn-agents', action: 'agents' },
  changes: { present: 'sheet', wide: true, rail: 'btn-changes', action: 'changes' },
  worktrees: { present: 'sheet', rail: 'btn-worktrees', action: 'worktrees' },
  history: { present: 'sheet', rail: 'btn-history', action: 'history' },
  github: { present: 'sheet', action: 'github' },
  startTeam: { present: 'dialog-m', action: 'startTeam' },
  team: { present: 'sheet', wide: true, rail: 'btn-team', action: 'team' },
  keys: { present: 'sheet', action: 'apiKeys' },
  remote: { present: 'sheet', action: 'remote' },
  projects: { present: 'sheet', rail: 'rail-open', action: 'projects' },
  settings: { present: 'dialog-l', rail: 'btn-settings', action: 'settings' },
  help: { present: 'dialog-l', rail: 'btn-help', action: 'help' },
  baton: { present: 'dialog-l', action: 'makeBaton' },
  update: { present: 'dialog-m' },
  versions: { present: 'dialog-m' },
  helpers: { present: 'dialog-m', action: 'helpers' },
  artifacts: { present: 'sheet', rail: 'btn-recordings' },
  agentPicker: { present: 'picker' },
  paneInfo: { present: 'dialog-m', action: 'paneInfo' },
  findPane: { present: 'dialog-m', action: 'findPane' },
  renameTab: { present: 'dialog-s' },
  ask: { present: 'dialog-s', never: true },
};

// How a feature's surface is drawn again on the way back from one stacked on
// it: fn() returns a function that redraws it, or nothing.
function surfaceAgain(name, fn) {
  if (SURFACES[name]) SURFACES[name].again = fn;
}

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';
const ASK_NATIVELY = true;

let overlayStack = [];
let overlayNow = null;
let overlayOpener = null;
let overlayFrom = false;
let overlayReturning = false;
// Which opening of a surface is on show: a surface drawn again (coming back
// to it, or redrawn in place) keeps its opening; one opened anew takes the
// next. Answers that belong to one opening (a start the dialog sent) go to it.
let overlayOpenings = 0;
let overlayReturningTo = 0;
let overlaySettling = false;
let askCancel = null;
// Leaving a surface tells the features that watch something while it is open
// (the Team panel, the recordings viewer, a row menu, a pending answer).
const surfaceLeaveHooks = [];

// ---- Focus utilities

function isShown(node) {
  for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
    if (n.hidden) return false;
  }
  return !!node && node.isConnected;
}

function focusablesIn(root) {
  if (!root) return [];
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) =>
    !n.disabled && n.getAttribute('tabindex') !== '-1' && !n.closest('[inert]') && isShown(n) &&
    (n.getClientRects().length > 0 || n === document.activeElement));
}

function usable(n) {
  return n && !n.disabled && n.getAttribute('tabindex') !== '-1' && isShown(n);
}

function railMenuIsOpen() {
  return document.body.classList.contains('rail-open');
}

function modalRoot() {
  const disc = $('disconnected');
  if (disc && !disc.hidden) return disc;
  const pal = $('palette');
  if (pal && !pal.hidden) return pal;
  const ov = $('overlay');
  if (ov && !ov.hidden) return $('overlay-panel');
  if (railMenuIsOpen()) return $('rail');
  return null;
}

const TYPING_ROOTS = ['overlay', 'palette', 'promptbar', 'searchbar'];

function typingInDialog() {
  const a = document.activeElement;
  return !!a && TYPING_ROOTS.some((id) => {
    const root = $(id);
    return root && root.contains(a);
  });
}

function dialogOpen() {
  if (typingInDialog() || railMenuIsOpen()) return true;
  return TYPING_ROOTS.some((id) => {
    const root = $(id);
    return root && !root.hidden;
  });
}

function trapTab(event) {
  const root = modalRoot();
  if (!root) return;
  event.preventDefault();
  const list = focusablesIn(root);
  if (!list.length) {
    if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
    root.focus();
    return;
  }
  const at = list.indexOf(document.activeElement);
  let next;
  if (at < 0) next = event.shiftKey ? list[list.length - 1] : list[0];
  else next = list[(at + (event.shiftKey ? -1 : 1) + list.length) % list.length];
  next.focus();
}

// The keyboard goes to the pane the instance names as the tab's focus, else
// the first drawn pane of its layout; an ended pane's cover takes it instead.
function focusTerminal(tab, ids) {
  const t = tab || currentTab();
  if (!t) return;
  const order = ids || [...paneIdsIn({ tabs: [t] })];
  const candidates = t.focus ? [t.focus, ...order] : order;
  for (const id of candidates) {
    const rec = panes.get(id);
    if (!rec) continue;
    const restart = rec.el && rec.el.querySelector('.pane-cover:not([hidden]) .restart');
    if (restart) {
      restart.focus();
      return;
    }
    if (rec.term && typeof rec.term.focus === 'function') {
      rec.term.focus();
      view('terminalFocused', rec);
      return;
    }
  }
}

// ---- Opening, stacking, going back

function presentOf(name, opts) {
  if (opts && opts.present) return opts.present;
  const s = SURFACES[name];
  return s ? s.present : 'dialog-m';
}

function overlayBody() {
  return $('overlay-body');
}

function wideSheetAsDialog() {
  return document.documentElement.clientWidth <= 1099;
}

function placeSheet() {
  const panel = $('overlay-panel');
  const rail = $('rail');
  const top = $('topbar');
  const narrow = document.documentElement.clientWidth <= 640;
  const left = narrow || !rail ? 0 : Math.max(0, Math.round(rail.getBoundingClientRect().right));
  const topPx = top ? Math.max(0, Math.round(top.getBoundingClientRect().bottom)) : 0;
  panel.style.setProperty('--sheet-left', left + 'px');
  panel.style.setProperty('--sheet-top', topPx + 'px');
  return { left, top: topPx };
}

function markRail() {
  let owner = null;
  const chain = overlayNow ? [...overlayStack, overlayNow] : [];
  for (let i = chain.length - 1; i >= 0; i--) {
    if (chain[i].rail) {
      owner = chain[i].rail;
      break;
    }
  }
  for (const s of Object.values(SURFACES)) {
    if (!s.rail) continue;
    const b = $(s.rail);
    if (b) b.classList.toggle('surface-open', s.rail === owner);
  }
}

// A still copy of a sheet, kept in view under a dialog stacked on it.
function stillCopy(panel) {
  const copy = panel.cloneNode(true);
  for (const n of [copy, ...copy.querySelectorAll('*')]) {
    n.removeAttribute('id');
    n.removeAttribute('role');
    n.removeAttribute('aria-labelledby');
    n.removeAttribute('aria-label');
    n.removeAttribute('for');
    if (n.matches(FOCUSABLE)) n.setAttribute('tabindex', '-1');
  }
  return copy;
}

function showGhost(entry) {
  const ghost = $('sheet-ghost');
  ghost.replaceChildren();
  if (!entry || !entry.still) {
    ghost.hidden = true;
    return;
  }
  const pos = placeSheet();
  ghost.style.left = pos.left + 'px';
  ghost.style.top = pos.top + 'px';
  ghost.style.bottom = '0px';
  ghost.style.width = entry.stillWidth + 'px';
  ghost.append(entry.still);
  ghost.hidden = false;
}

function leaveSurface() {
  for (const fn of surfaceLeaveHooks) {
    try {
      fn(dialog);
    } catch (err) {
      console.error(err);
    }
  }
  askCancel = null;
}

function openOverlay(title, page, opts) {
  const o = opts || {};
  view('closeRowMenu');
  const name = dialog;
  const present = presentOf(name, o);
  const surface = SURFACES[name] || {};
  const overlay = $('overlay');
  const panel = $('overlay-panel');
  const body = overlayBody();
  const stacking = o.from || overlayFrom;
  overlayFrom = false;

  if (overlay.hidden) {
    overlayStack = [];
    const a = document.activeElement;
    overlayOpener = a && a !== document.body ? a : null;
  } else if (overlayReturning) {
    // the surface below is being drawn again: the stack stays as it is
  } else if (stacking && overlayNow) {
    const below = SURFACES[overlayNow.name];
    const again = below && !below.never && typeof below.again === 'function' ? below.again() : null;
    if (again) {
      const entry = { ...overlayNow, again, scroll: body.scrollTop };
      const leavingSheet = overlayNow.present === 'sheet' && !(overlayNow.wide && wideSheetAsDialog());
      if (leavingSheet && present !== 'sheet') {
        entry.still = stillCopy(panel);
        entry.stillWidth = panel.getBoundingClientRect().width;
      }
      overlayStack.push(entry);
    }
    leaveSurface();
  } else {
    if (overlayNow) leaveSurface();
    overlayStack = [];
  }

  const sameSurface = !overlay.hidden && !stacking && overlayNow && overlayNow.name === name;
  const opening = overlayReturning && overlayReturningTo ? overlayReturningTo
    : sameSurface ? overlayNow.opening : ++overlayOpenings;
  overlayNow = { name, title, present, wide: !!surface.wide, rail: surface.rail || null, page, opening };

  $('overlay-title').textContent = title;
  body.replaceChildren();
  body.classList.remove('has-footer');
  body.scrollTop = 0;
  panel.dataset.present = present;
  panel.classList.toggle('wide', !!surface.wide);
  panel.setAttribute('role', o.role || 'dialog');
  panel.removeAttribute('aria-describedby');
  const scope = $('overlay-scope');
  scope.textContent = o.scope || '';
  scope.hidden = !o.scope;
  const tabs = $('overlay-tabs');
  tabs.replaceChildren();
  tabs.hidden = true;
  for (const n of panel.querySelectorAll('.overlay-back, .overlay-help, .settings-search')) n.remove();

  const head = $('overlay-head');
  const below = overlayStack[overlayStack.length - 1];
  if (below && present !== 'dialog-s') {
    const back = el('button', 'overlay-back', '← ' + below.title);
    back.type = 'button';
    describe(back, 'Back to ' + below.title + ' (Esc)');
    back.addEventListener('click', () => overlayBack());
    head.prepend(back);
  }
  if (page) {
    const help = el('button', 'icon-btn overlay-help', '?');
    help.type = 'button';
    describe(help, 'What this is, and how it works');
    help.setAttribute('aria-label', 'What this is, and how it works');
    help.addEventListener('click', () => openFrom(() => view('openHelp', page)));
    head.insertBefore(help, $('overlay-close'));
  }

  overlay.classList.toggle('as-sheet', present === 'sheet' && !(surface.wide && wideSheetAsDialog()));
  if (present === 'sheet') placeSheet();
  showGhost(present !== 'sheet' && below ? below : null);

  overlay.hidden = false;
  markRail();
  panel.focus();
  overlaySettling = true;
  queueMicrotask(settleOverlayFocus);
}

function openFrom(open, ...args) {
  overlayFrom = !$('overlay').hidden;
  try {
    open(...args);
  } finally {
    overlayFrom = false;
  }
}

function settleOverlayFocus() {
  if (!overlaySettling) return;
  const overlay = $('overlay');
  const panel = $('overlay-panel');
  if (overlay.hidden || !$('palette').hidden || !$('disconnected').hidden) return;
  if (document.activeElement !== panel) {
    overlaySettling = false;
    return;
  }
  const body = overlayBody();
  const marked = body.querySelector('[data-autofocus]');
  const target = marked && usable(marked) ? marked : focusablesIn(body)[0];
  if (!target) return;  // a list still being read: the next message tries again
  overlaySettling = false;
  // A surface drawn again on the way back keeps the place it was scrolled to.
  target.focus({ preventScroll: true });
}

// A surface that draws its body again from scratch (help after "Try
// again") holds the keyboard on its panel meanwhile and gives it to the
// first control once there is one, instead of letting it fall to the page.
function settleOverlayAgain() {
  const panel = $('overlay-panel');
  if ($('overlay').hidden || !panel.contains(document.activeElement)) return;
  panel.focus();
  overlaySettling = true;
}

function shutOverlay() {
  leaveSurface();
  $('overlay').hidden = true;
  dialog = null;
  overlayStack = [];
  overlayNow = null;
  overlayOpener = null;
  overlaySettling = false;
  overlayReturning = false;
  const ghost = $('sheet-ghost');
  ghost.replaceChildren();
  ghost.hidden = true;
  markRail();
}

function overlayBack() {
  const entry = overlayStack.pop();
  if (!entry) {
    dismissOverlay();
    return;
  }
  leaveSurface();
  dialog = entry.name;
  overlayReturning = true;
  overlayReturningTo = entry.opening || 0;
  try {
    entry.again();
  } finally {
    overlayReturning = false;
    overlayReturningTo = 0;
  }
  overlayBody().scrollTop = entry.scroll || 0;
}

function closeOverlay() {
  if ($('overlay').hidden) return;
  if (overlayStack.length) {
    overlayBack();
    return;
  }
  shutOverlay();
  focusTerminal();
}

function dismissOverlay() {
  if ($('overlay').hidden) return;
  if (askCancel) {
    const cancel = askCancel;
    askCancel = null;
    cancel();
    return;
  }
  if (overlayStack.length) {
    overlayBack();
    return;
  }
  const opener = overlayOpener;
  shutOverlay();
  // A rail button out of the tab order (not the rail's keyboard stop) still
  // takes the keyboard back; a terminal's own input does not. One that cannot
  // take it (in the narrow window's rail drawer, closed by now) leaves it to
  // the terminal.
  if (opener && opener.isConnected && !opener.disabled && isShown(opener) && !opener.closest('.xterm')) opener.focus();
  if (!opener || document.activeElement !== opener) focusTerminal();
}

// ---- The overlay's tabs

function overlayTabs(items, current, onPick) {
  const row = $('overlay-tabs');
  row.replaceChildren();
  const buttons = items.map((item) => {
    const b = el('button', 'overlay-tab', item.label);
    b.type = 'button';
    b.id = 'overlay-tab-' + item.id;
    b.setAttribute('role', 'tab');
    b.setAttribute('aria-selected', String(item.id === current));
    b.tabIndex = item.id === current ? 0 : -1;
    if (item.count !== undefined && item.count !== null) b.append(el('span', 'count', item.count));
    b.addEventListener('click', () => onPick(item.id));
    row.append(b);
    return b;
  });
  row.onkeydown = (e) => {
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    let to = -1;
    if (e.key === 'ArrowRight') to = (at + 1) % buttons.length;
    else if (e.key === 'ArrowLeft') to = (at - 1 + buttons.length) % buttons.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = buttons.length - 1;
    if (to < 0) return;
    e.preventDefault();
    onPick(items[to].id);
    const again = $('overlay-tab-' + items[to].id);
    if (again) again.focus();
  };
  row.hidden = items.length === 0;
}

// ---- Keeping the keyboard across a redraw

function identify(node) {
  if (node.id) return '#' + node.id;
  const row = node.closest('[data-key]');
  return [row ? row.dataset.key : '', node.tagName.toLowerCase(), node.className, (node.textContent || '').trim()].join('|');
}

const REDRAW_CONTROLS = 'button, input, textarea, select, [tabindex]';

// A control the user types text into.
function isTextEntry(n) {
  if (n.tagName === 'TEXTAREA') return true;
  if (n.tagName !== 'INPUT') return false;
  return ['text', 'number', 'search', 'email', 'url', 'tel', 'password', ''].includes(n.type);
}

// A toolbar's buttons other than its one tab stop are out of the tab order,
// yet the keyboard may be put on any of them, which makes it the stop.
function inToolbar(n) {
  return !n.disabled && isShown(n) && !!n.closest('[role="toolbar"]');
}

// Disabling the control that has the keyboard drops the keyboard to the page.
// A sheet that disables its controls while it waits notes that control here,
// so the redraw that ends the wait gives the keyboard back to it, or to what
// took its place.
let focusBeforeWait = null;

// A redraw that disables the control with the keyboard (its wait began) puts
// the keyboard on a neighbour. While the keyboard stays there, the redraw that
// enables the control again gives it back.
let focusParked = null;
// A key or a press on the neighbour is the user's own move: it stays.
function installFocusParking() {
  for (const type of ['keydown', 'pointerdown']) {
    document.addEventListener(type, () => {
      focusParked = null;
    }, true);
  }
}

function noteFocusForWait() {
  const active = document.activeElement;
  if (active && active !== document.body) focusBeforeWait = active;
}

function disableForWait(nodes) {
  noteFocusForWait();
  for (const n of nodes) n.disabled = true;
}

// For a surface that ends its wait without a redraw: the keyboard, dropped to
// the page, goes back to the control noted when the wait began.
function focusAfterWait() {
  const at = focusBeforeWait;
  focusBeforeWait = null;
  const now = document.activeElement;
  if (at && at.isConnected && usable(at) && (!now || now === document.body)) at.focus();
}

function keepFocus(draw, fallback) {
  const body = overlayBody();
  let active = document.activeElement;
  if ((!active || active === document.body) && focusBeforeWait && body.contains(focusBeforeWait)) active = focusBeforeWait;
  focusBeforeWait = null;
  const parked = focusParked;
  focusParked = null;
  const inBody = !!active && body.contains(active) && active !== body;
  const id = inBody ? (parked && parked.at === active ? parked.id : identify(active)) : null;
  let caret = null;
  if (inBody && typeof active.selectionStart === 'number') {
    try {
      caret = [active.selectionStart, active.selectionEnd];
    } catch {
      caret = null;
    }
  }
  // Where the control sits in its row, for one whose words change with the
  // redraw (Archive to Unarchive, say): the control now at that place.
  const row = inBody ? active.closest('[data-key]') : null;
  const rowKey = row && body.contains(row) ? row.dataset.key : null;
  const rowIndex = rowKey !== null ? [...body.querySelectorAll('[data-key]')].indexOf(row) : -1;
  const rowAt = rowKey !== null ? [...row.querySelectorAll(REDRAW_CONTROLS)].indexOf(active) : -1;
  const tag = inBody ? active.tagName : '';
  const scroll = body.scrollTop;
  const section = body.querySelector('.settings-section-pane');
  const sectionScroll = section ? section.scrollTop : 0;
  // A field that keeps no draft of its own (marked data-keep-typed) keeps
  // the text being typed across the redraw, and losing the old field submits
  // nothing: its change event, fired as it goes, is the redraw's, not the
  // user's. Fields with drafts are drawn from them, and clear them on submit.
  const typing = inBody && isTextEntry(active) && active.dataset.keepTyped === '1' ? active : null;
  const typed = typing ? typing.value : '';
  const swallow = (e) => {
    if (e.target === typing) e.stopImmediatePropagation();
  };
  if (typing) window.addEventListener('change', swallow, true);

  try {
    draw();
  } finally {
    if (typing) window.removeEventListener('change', swallow, true);
  }

  body.scrollTop = scroll;
  const section2 = body.querySelector('.settings-section-pane');
  if (section2) section2.scrollTop = sectionScroll;
  if (!inBody) return;
  const controls = [...body.querySelectorAll(REDRAW_CONTROLS)];
  const same = controls.find((n) => identify(n) === id);
  if (same) {
    if (typing && isTextEntry(same) && same.value !== typed) same.value = typed;
    if (usable(same) || inToolbar(same)) {
      same.focus();
      if (caret && typeof same.setSelectionRange === 'function') {
        try {
          same.setSelectionRange(caret[0], caret[1]);
        } catch {
          // not every input type keeps a caret
        }
      }
      return;
    }
    const siblings = [...same.parentElement.children].filter((n) => n.matches(REDRAW_CONTROLS) && usable(n));
    const at = controls.indexOf(same);
    // A row that takes the keyboard itself holds it while its control waits,
    // rather than the next control along, which may be far down the sheet.
    const holder = same.parentElement.closest('[data-key]');
    const ownRow = holder && holder.matches(REDRAW_CONTROLS) && usable(holder) ? holder : null;
    const to = siblings[0] || ownRow || controls.slice(at + 1).find(usable) || controls.slice(0, at).reverse().find(usable);
    if (to) {
      to.focus();
      focusParked = { id, at: to };
    } else {
      // Every control is off while a wait goes on: the redraw that ends it
      // gives the keyboard back to this one.
      focusBeforeWait = same;
    }
    return;
  }
  if (rowAt >= 0) {
    const again = [...body.querySelectorAll('[data-key]')].find((n) => n.dataset.key === rowKey);
    const there = again ? [...again.querySelectorAll(REDRAW_CONTROLS)][rowAt] : null;
    if (there && there.tagName === tag && (usable(there) || inToolbar(there))) {
      there.focus();
      return;
    }
  }
  const lost = () => !document.activeElement || document.activeElement === document.body;
  // A row that can take the keyboard itself, or holds a control that can.
  const reachable = (n) => (n.matches(REDRAW_CONTROLS) && usable(n)) || [...n.querySelectorAll(REDRAW_CONTROLS)].some(usable);
  // The control went but its row stayed (a message marked seen loses its
  // button): the keyboard stays on the row, where the user was, instead of
  // going to the sheet's first control and scrolling the sheet to it.
  const kept = rowKey !== null ? [...body.querySelectorAll('[data-key]')].find((n) => n.dataset.key === rowKey) : null;
  const keptReachable = !!kept && reachable(kept);
  if (!fallback) {
    if (!lost()) return;
    if (keptReachable) {
      focusInto(kept);
      return;
    }
    // Its row went (another window closed what it showed): the keyboard stays
    // in the list, on the row that took its place, rather than on the page.
    const rows = rowIndex < 0 ? [] : [...body.querySelectorAll('[data-key]')].filter(reachable);
    const near = rows[Math.min(rowIndex, rows.length - 1)];
    focusInto(near || body);
    return;
  }
  const to = typeof fallback === 'function' ? fallback(body) : body.querySelector(fallback);
  if (to) focusInto(to);
  else if (lost() && keptReachable) focusInto(kept);
  // Whatever the control was, an open sheet keeps the keyboard: with nowhere
  // named for it, it goes to the sheet's first control, not to the page.
  if (lost()) focusInto(body);
}

// A control takes the keyboard itself; a part of a surface gives it to its
// first usable control, or, with none, to a status it made focusable (a run's
// progress).
function focusInto(n) {
  const to = n.matches(REDRAW_CONTROLS) ? n
    : [...n.querySelectorAll(REDRAW_CONTROLS)].find(usable) || n.querySelector('[role="status"][tabindex="-1"]');
  if (to) to.focus();
}

// ---- Asking again after a reconnect

function refreshDialog() {
  if (!dialog || $('overlay').hidden) return;
  const asks = {
    worktrees: () => view('refreshWorktrees'),
    changes: () => send({ cmd: 'changes', path: view('changesPath') || '' }),
    agents: () => send({ cmd: 'agents' }),
    agentPicker: () => send({ cmd: 'refreshAgents' }),
    history: () => send({ cmd: 'conversations' }),
    team: () => view('watchTeam'),
    keys: () => send({ cmd: 'keys' }),
    versions: () => send({ cmd: 'listVersions' }),
    helpers: () => {
      if (view('helpersOnList') !== false) send({ cmd: 'helpers' });
    },
    remote: () => send({ cmd: 'remoteDevices' }),
    settings: () => {
      const section = view('settingsSection');
      if (section === 'keys') send({ cmd: 'keys' });
      else if (section === 'remote') send({ cmd: 'remoteDevices' });
      else if (section === 'github') send({ cmd: 'ghStatus', path: view('githubPath') || '' });
    },
    github: () => {
      send({ cmd: 'ghStatus', path: view('githubPath') || '' });
      view('refreshGithubTab');
    },
    paneInfo: () => view('refreshPaneInfo'),
    findPane: () => view('refreshFindPane'),
    projects: () => {
      send({ cmd: 'recents' });
      send({ cmd: 'browse', path: (browseState && browseState.path) || '' });
    },
  };
  const ask = asks[dialog];
  if (ask) ask();
}

// ---- The question dialog

function confirmDialog(opts, onYes, onNo) {
  const o = opts || {};
  const yes = typeof onYes === 'function' ? onYes : () => {};
  const no = typeof onNo === 'function' ? onNo : () => {};
  if (ASK_NATIVELY && o.native) {
    if (window.confirm(o.native)) yes();
    else no();
    return;
  }
  askDialog(o, yes, no);
}

function askDialog(o, yes, no) {
  let answered = false;
  const answer = (ok) => {
    if (answered) return;
    answered = true;
    askCancel = null;
    dismissOverlay();
    (ok ? yes : no)();
  };
  dialog = 'ask';
  openOverlay(o.title || 'Are you sure?', null, {
    from: !$('overlay').hidden,
    scope: o.scope,
    role: 'alertdialog',
  });
  // The stacked question has no back button; a small dialog never shows one.
  const body = overlayBody();
  // A question that is all title has no body: an empty one is a blank band.
  if (o.body instanceof Node || o.body) {
    const text = el('div', 'ask-body');
    text.id = 'ask-body';
    if (o.body instanceof Node) text.append(o.body);
    else text.textContent = String(o.body);
    body.append(text);
    $('overlay-panel').setAttribute('aria-describedby', 'ask-body');
  }
  const foot = el('div', 'overlay-footer');
  foot.append(el('span', 'spacer'));
  const cancel = el('button', 'chip', o.cancel || 'Cancel');
  cancel.type = 'button';
  cancel.id = 'ask-cancel';
  const ok = el('button', o.danger ? 'chip danger' : 'chip primary', o.action || 'OK');
  ok.type = 'button';
  ok.id = 'ask-ok';
  cancel.addEventListener('click', () => answer(false));
  ok.addEventListener('click', () => answer(true));
  foot.append(cancel, ok);
  body.append(foot);
  body.classList.add('has-footer');
  // Enter never destroys by default.
  (o.danger ? cancel : ok).setAttribute('data-autofocus', '');
  askCancel = () => answer(false);
  overlaySettling = false;
  (o.danger ? cancel : ok).focus();
}

// ---- Project groups

function groupMembersOf(root) {
  if (!state || !root) return null;
  for (const p of state.projects || []) {
    const members = p.members || [];
    if (members.length < 2) continue;
    if (p.root === root || members.some((m) => m.root === root)) return members;
  }
  return null;
}
