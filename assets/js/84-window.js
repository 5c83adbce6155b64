// The window's own preferences put into effect (terminal font, scrollback,
// cursor, screen reader, the rail) and their changes sent; the find bar of
// the terminals; desktop notifications when agents start waiting while the
// window is behind others; and the reports that somebody is using the desk.

const PREF_ECHO_MS = 3000;
const SCROLLBACK = 10000;
const RAIL_WIDTH = 220;
const RAIL_MIN = 180;
const RAIL_MAX = 480;
const RAIL_RESIZE_STEP = 16;
const DEFAULT_FONT = '"Cascadia Mono", "JetBrains Mono", Consolas, "SF Mono", Menlo, monospace';
const RAIL_RESIZE_TIP = 'Sets how wide the rail is drawn. Drag it, or use the left and right arrow keys.';
const SEARCH_DELAY_MS = 120;
const SEARCH_MARK = '#4fd1db';
const USED_EVERY_MS = 30000;
const MOVE_CHECK_MS = 1000;
const NOTIFY_TAG = 'quillmoor';

// The switches the preferences keep as "off": field -> command, and what
// is said when the feature is turned on and off.
const PREF_CMD = { notificationsOff: 'notifications', cursorSteady: 'cursorBlink', updatesOff: 'updates' };
const PREF_SAYS = {
  notificationsOff: ['Desktop notifications are on', 'Desktop notifications are off'],
  cursorSteady: ['The terminal cursor blinks', 'The terminal cursor is steady'],
  updatesOff: ['Quillmoor will check for new releases', 'Quillmoor will not check for new releases'],
};

let pendingPrefs = new Map(); // field -> [{ value, at }], oldest first
let pendingDismissed = new Set();
let pendingReset = false;
let scrollback = SCROLLBACK;
let railWidth = RAIL_WIDTH;
let searchPane = '';
let lastSearch = '';
let searchTimer = 0;
const lastStatus = new Map();
const lastProjectWaiting = new Map();
let lastNotification = null;
let lastUsedReport = 0;
let lastMoveCheck = 0;

// ---- Changes this window sent that the instance has not answered yet

// One form for values the instance may leave out when they are empty.
function prefKey(v) {
  if (v === undefined || v === null || v === false || v === 0 || v === '') return '';
  return typeof v === 'object' ? JSON.stringify(v) : v;
}

function expectPref(field, value, now) {
  const at = now === undefined ? Date.now() : now;
  if (field === 'dismissedTips') {
    const list = Array.isArray(value) ? value : [];
    if (!list.length) {
      pendingReset = true;
      pendingDismissed.clear();
    } else {
      for (const id of list) pendingDismissed.add(id);
    }
    return;
  }
  const list = pendingPrefs.get(field) || [];
  list.push({ value, at });
  pendingPrefs.set(field, list);
}

function forgetPendingPrefs() {
  pendingPrefs = new Map();
  pendingDismissed = new Set();
  pendingReset = false;
}

// The instance answers every change with all preferences, so the answer to
// an older change, of this field or another, can arrive after this window
// sent a newer one: such an answer must not undo the newer value. Returns
// the preferences to take.
function keepPending(incoming, now) {
  const t = now === undefined ? Date.now() : now;
  const out = { ...incoming };
  for (const [field, list] of [...pendingPrefs]) {
    const fresh = list.filter((x) => t - x.at < PREF_ECHO_MS);
    const want = prefKey(incoming[field]);
    let at = -1;
    for (let i = fresh.length - 1; i >= 0; i--) {
      if (prefKey(fresh[i].value) === want) {
        at = i;
        break;
      }
    }
    if (at === fresh.length - 1) {
      // Answered (or nothing fresh left: at is then -1 too).
      pendingPrefs.delete(field);
    } else {
      // The instance answers in the order it takes changes, so a value that
      // is none of ours comes from before ours were taken (the answer to an
      // earlier change of another field, or another window's change): ours
      // is still to come and stays on top until answered or stale.
      out[field] = fresh[fresh.length - 1].value;
      pendingPrefs.set(field, fresh.slice(at + 1));
    }
  }
  const tips = Array.isArray(incoming.dismissedTips) ? incoming.dismissedTips : [];
  if (pendingReset) {
    if (tips.length) out.dismissedTips = [];
    else pendingReset = false;
  } else if (pendingDismissed.size) {
    const merged = tips.slice();
    for (const id of pendingDismissed) {
      if (tips.includes(id)) pendingDismissed.delete(id);
      else merged.push(id);
    }
    out.dismissedTips = merged;
  }
  return out;
}

// ---- Font size, font family, scrollback

function fontSizeOf(px) {
  const n = Math.round(Number(px));
  if (!Number.isFinite(n) || n === 0) return FONT_DEFAULT;
  return Math.min(FONT_MAX, Math.max(FONT_MIN, n));
}

function applyFontSize(px) {
  fontSize = fontSizeOf(px);
  for (const rec of panes.values()) {
    if (rec.term && rec.term.options.fontSize !== fontSize) {
      rec.term.options.fontSize = fontSize;
      view('refit', rec);
    }
  }
}

const GENERIC_FONTS = ['monospace', 'serif', 'sans-serif', 'ui-monospace', 'ui-serif', 'ui-sans-serif', 'system-ui'];

function quoteFont(name) {
  return /[,"']/.test(name) ? name : '"' + name + '"';
}

function terminalFont() {
  const family = String((prefs && prefs.fontFamily) || '').trim();
  return family ? quoteFont(family) + ', monospace' : DEFAULT_FONT;
}

// Whether this machine has no font of that name: drawn with a generic family
// behind it, a missing font leaves the sample exactly as wide as the generic
// family alone does, for each of three generic families.
function fontMissing(name) {
  const n = String(name || '').trim();
  if (!n || GENERIC_FONTS.includes(n.toLowerCase())) return false;
  let ctx = null;
  try {
    ctx = document.createElement('canvas').getContext('2d');
  } catch {
    return false;
  }
  if (!ctx) return false;
  const sample = 'mmmmmmmmmmlli0O@#WW';
  for (const generic of ['monospace', 'serif', 'sans-serif']) {
    ctx.font = '32px ' + generic;
    const alone = ctx.measureText(sample).width;
    ctx.font = '32px ' + quoteFont(n) + ', ' + generic;
    if (ctx.measureText(sample).width !== alone) return false;
  }
  return true;
}

function applyFontFamily() {
  const family = terminalFont();
  for (const rec of panes.values()) {
    if (rec.term && rec.term.options.fontFamily !== family) {
      rec.term.options.fontFamily = family;
      view('refit', rec);
    }
  }
}

// Returns '' when the family was taken, else the words saying why not.
function chooseFontFamily(text) {
  const name = String(text === undefined || text === null ? '' : text).trim();
  if (name && fontMissing(name)) {
    const current = String(prefs.fontFamily || '').trim();
    return 'No font called ' + name + ' was found on this machine, so the terminals keep ' + (current || 'the default font');
  }
  prefs = { ...prefs, fontFamily: name };
  expectPref('fontFamily', name);
  applyFontFamily();
  send({ cmd: 'fontFamily', text: name });
  notice(name ? 'The terminals now use ' + name : 'The terminals use the default font again');
  return '';
}

function applyScrollback(lines) {
  const n = Number(lines);
  scrollback = Number.isFinite(n) && n > 0 ? Math.round(n) : SCROLLBACK;
  for (const rec of panes.values()) {
    if (rec.term && rec.term.options.scrollback !== scrollback) rec.term.options.scrollback = scrollback;
  }
}

function chooseScrollback(n) {
  const lines = Math.round(Number(n));
  if (!Number.isFinite(lines) || lines <= 0) return;
  applyScrollback(lines);
  prefs = { ...prefs, scrollback: lines };
  expectPref('scrollback', lines);
  send({ cmd: 'scrollback', size: lines });
  notice('Each terminal now keeps ' + lines.toLocaleString('en-US') + ' lines');
}

// ---- Switches

function setOff(field, off) {
  const cmd = PREF_CMD[field];
  if (!cmd) return;
  const value = !!off;
  prefs = { ...prefs, [field]: value };
  expectPref(field, value);
  send({ cmd, kind: value ? 'off' : 'on' });
  notice(PREF_SAYS[field][value ? 1 : 0]);
  if (field === 'cursorSteady') applyCursorBlink();
  if (field === 'notificationsOff' && !value) askForNotifications();
  view('settingsChanged');
}

function setScreenReader(on) {
  const value = !!on;
  prefs = { ...prefs, screenReader: value };
  expectPref('screenReader', value);
  send({ cmd: 'screenReader', kind: value ? 'on' : 'off' });
  notice(value ? 'Screen reader support is on' : 'Screen reader support is off');
  applyScreenReader();
  view('settingsChanged');
}

// While screen reader support is on, only the focused pane's terminal reads
// out what arrives; the others' live regions stay quiet.
function applyScreenReader() {
  const on = !!prefs.screenReader;
  const focused = focusedPaneId();
  for (const rec of panes.values()) {
    if (!rec.term) continue;
    if (rec.term.options.screenReaderMode !== on) rec.term.options.screenReaderMode = on;
    const region = rec.host && rec.host.querySelector('.live-region');
    if (!region) continue;
    const live = !on || rec.id === focused ? 'assertive' : 'off';
    if (region.getAttribute('aria-live') !== live) region.setAttribute('aria-live', live);
  }
}

// ---- The rail

function railWidthOf(px) {
  const n = Math.round(Number(px));
  if (!Number.isFinite(n) || n <= 0) return RAIL_WIDTH;
  return Math.min(RAIL_MAX, Math.max(RAIL_MIN, n));
}

function drawRailWidth(px) {
  document.documentElement.style.setProperty('--rail-open-w', px + 'px');
  const handle = $('rail-resize');
  if (handle) handle.setAttribute('aria-valuenow', String(px));
}

function applyRail() {
  railWidth = railWidthOf(prefs.railWidth);
  const expanded = !!prefs.railExpanded;
  document.body.classList.toggle('rail-expanded', expanded);
  // Collapsed, the style sheet's icon width stands.
  drawRailWidth(railWidth);
  const button = $('rail-collapse');
  if (button) {
    button.setAttribute('aria-pressed', expanded ? 'true' : 'false');
    const label = button.querySelector('.rail-label');
    const words = expanded ? 'Narrow the rail' : 'Widen the rail';
    if (label && label.textContent !== words) label.textContent = words;
  }
}

function setRailExpanded(on) {
  const value = !!on;
  prefs = { ...prefs, railExpanded: value };
  expectPref('railExpanded', value);
  send({ cmd: 'railExpanded', kind: value ? 'on' : 'off' });
  notice(value ? 'The rail is expanded' : 'The rail is collapsed');
  applyRail();
  view('settingsChanged');
}

function saveRailWidth(px) {
  const w = railWidthOf(px);
  railWidth = w;
  drawRailWidth(w);
  if (w === railWidthOf(prefs.railWidth)) return;
  prefs = { ...prefs, railWidth: w };
  expectPref('railWidth', w);
  send({ cmd: 'railWidth', size: w });
}

let railResizeWired = false;
function initRailResize() {
  const handle = $('rail-resize');
  if (!handle || railResizeWired) return;
  railResizeWired = true;
  describe(handle, RAIL_RESIZE_TIP);
  handle.setAttribute('aria-valuemin', String(RAIL_MIN));
  handle.setAttribute('aria-valuemax', String(RAIL_MAX));
  handle.setAttribute('aria-valuenow', String(railWidth));
  handle.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const step = e.key === 'ArrowLeft' ? -RAIL_RESIZE_STEP : e.key === 'ArrowRight' ? RAIL_RESIZE_STEP : 0;
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    saveRailWidth(railWidth + step);
  });
  let drag = null;
  const finish = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const width = drag.width;
    drag = null;
    document.body.classList.remove('rail-resizing');
    saveRailWidth(width);
  };
  handle.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try {
      handle.setPointerCapture(e.pointerId);
    } catch {
      // a pointer that is already gone ends the drag on its own
    }
    drag = { id: e.pointerId, x: e.clientX, from: railWidth, width: railWidth };
    document.body.classList.add('rail-resizing');
  });
  handle.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag.width = railWidthOf(drag.from + (e.clientX - drag.x));
    drawRailWidth(drag.width);
  });
  handle.addEventListener('pointerup', finish);
  handle.addEventListener('pointercancel', finish);
  handle.addEventListener('lostpointercapture', finish);
}

// ---- Find in terminal

// What the count beside the find field says.
// The search add-on counts at most SEARCH_COUNT_LIMIT matches (its own
// default highlight limit) and gives that as the total when there are more.
const SEARCH_COUNT_LIMIT = 1000;

function searchCountText(text, result) {
  if (!text || !result) return '';
  const count = Number(result.resultCount) || 0;
  if (count <= 0) return 'No matches';
  const at = Number(result.resultIndex);
  if (!(at >= 0) || count >= SEARCH_COUNT_LIMIT) return 'Many matches';
  return at + 1 + ' of ' + count;
}

const SEARCH_DECORATIONS = {
  matchBorder: SEARCH_MARK,
  matchOverviewRuler: SEARCH_MARK,
  activeMatchBackground: SEARCH_MARK,
  activeMatchBorder: SEARCH_MARK,
  activeMatchColorOverviewRuler: SEARCH_MARK,
};

function searchShown() {
  const bar = $('searchbar');
  return !!bar && !bar.hidden;
}

function markNoMatch(on) {
  const input = $('search-input');
  if (!input) return;
  input.classList.toggle('nothing', on);
  if (on) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

function setSearchCount(text) {
  const count = $('search-count');
  if (count && count.textContent !== text) count.textContent = text;
}

function clearSearchMarks(id) {
  const rec = id ? panes.get(id) : null;
  if (!rec || !rec.search) return;
  try {
    rec.search.clearDecorations();
  } catch {
    // a disposed terminal has no marks left
  }
}

function openSearch() {
  const bar = $('searchbar');
  const input = $('search-input');
  const id = focusedPaneId();
  if (!bar || !input || !id) return;
  if (!bar.hidden && searchPane === id) {
    input.focus();
    input.select();
    return;
  }
  clearTimeout(searchTimer);
  if (!bar.hidden && searchPane) {
    lastSearch = input.value;
    clearSearchMarks(searchPane);
  }
  searchPane = id;
  const v = paneView(id);
  const label = bar.querySelector('label');
  if (label) label.textContent = v && v.name ? 'Find in ' + v.name : 'Find';
  input.value = lastSearch;
  markNoMatch(false);
  setSearchCount('');
  bar.hidden = false;
  input.focus();
  input.select();
}

function runSearch(back, typing) {
  clearTimeout(searchTimer);
  const input = $('search-input');
  const text = input ? input.value : '';
  const rec = searchPane ? panes.get(searchPane) : null;
  if (!rec || !rec.search || !text) {
    if (rec) clearSearchMarks(rec.id);
    markNoMatch(false);
    setSearchCount('');
    return;
  }
  const options = { incremental: !!typing && !back, decorations: SEARCH_DECORATIONS };
  let found = false;
  try {
    found = back ? rec.search.findPrevious(text, options) : rec.search.findNext(text, options);
  } catch {
    found = false;
  }
  markNoMatch(!found);
  if (!found) setSearchCount('No matches');
}

// refocus false: the bar closes because its pane went away, and the keyboard
// moves only when it was in the bar and no dialog is open over the panes.
function closeSearch(refocus = true) {
  const bar = $('searchbar');
  const input = $('search-input');
  const hadKeys = !!bar && bar.contains(document.activeElement);
  clearTimeout(searchTimer);
  if (input) lastSearch = input.value;
  if (bar) bar.hidden = true;
  clearSearchMarks(searchPane);
  searchPane = '';
  markNoMatch(false);
  setSearchCount('');
  if (refocus || (hadKeys && !dialogOpen())) focusTerminal();
}

function searchResults(rec, result) {
  if (!rec || rec.id !== searchPane || !searchShown()) return;
  const input = $('search-input');
  setSearchCount(searchCountText(input ? input.value : '', result));
}

function wireSearchBar() {
  const input = $('search-input');
  if (!input) return;
  input.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch(false, true), SEARCH_DELAY_MS);
  });
  const step = (back) => {
    runSearch(back, false);
    input.focus();
  };
  const next = $('search-next');
  const prev = $('search-prev');
  const close = $('search-close');
  if (next) next.addEventListener('click', () => step(false));
  if (prev) prev.addEventListener('click', () => step(true));
  if (close) close.addEventListener('click', () => closeSearch());
}

// ---- Desktop notifications

const TOOL_WANTS = { Bash: 'a command to run', Edit: 'a file write', MultiEdit: 'a file write', Write: 'a file write' };

// What a waiting pane wants, or '' when it says nothing.
function kindLabel(v) {
  if (!v) return '';
  if (v.ask) return 'a question';
  if (v.permission) {
    const tool = (v.permission && v.permission.tool) || '';
    return TOOL_WANTS[tool] || 'to use ' + (tool || 'a tool');
  }
  return '';
}

function paneWaitBody(v) {
  const lead = v.branch ? v.branch + ' — ' : '';
  if (v.status === 'blocked') return lead + 'a tool call was blocked';
  const kind = kindLabel(v);
  if (kind === 'a question') return lead + 'is asking a question';
  if (kind) return lead + 'wants ' + kind;
  return lead + 'waiting for input';
}

function paneName(v) {
  return (v && v.name) || 'An agent';
}

function tabOfPane(s, id) {
  for (const t of (s && s.tabs) || []) {
    if (collectPanes(t.root, new Set()).has(id)) return t;
  }
  return null;
}

// The job a pane works for: the helpers of one spawning pane, the panes of
// one fan-out tab, or the pane alone.
function jobOf(s, id) {
  const all = (s && s.panes) || {};
  const v = all[id];
  if (v && v.parent) {
    let root = id;
    const seen = new Set([id]);
    let cur = v;
    while (cur && cur.parent && all[cur.parent] && !seen.has(cur.parent)) {
      root = cur.parent;
      seen.add(root);
      cur = all[root];
    }
    const rootName = all[root] && all[root].name;
    return { key: 'spawn:' + root, name: rootName ? rootName + '’s helpers' : 'a helper tree' };
  }
  const tab = tabOfPane(s, id);
  if (tab && tab.delegated && collectPanes(tab.root, new Set()).size >= 2) return { key: 'tab:' + tab.id, name: tab.title || '' };
  return { key: 'pane:' + id, name: '' };
}

function kindCountWords(kind, n) {
  if (kind === 'a question') return n + (n === 1 ? ' is' : ' are') + ' asking a question';
  return n + ' want ' + (kind || 'your input');
}

function groupedWaitingBody(s, ids) {
  const all = (s && s.panes) || {};
  const jobs = ids.map((id) => jobOf(s, id));
  const one = jobs.length > 1 && jobs.every((j) => j.key === jobs[0].key) && jobs[0].name;
  if (!one) return ids.map((id) => paneName(all[id])).join(', ');
  const counts = new Map();
  for (const id of ids) {
    const v = all[id];
    const kind = v && v.status === 'blocked' ? '' : kindLabel(v);
    counts.set(kind, (counts.get(kind) || 0) + 1);
  }
  return jobs[0].name + ': ' + [...counts].map(([kind, n]) => kindCountWords(kind, n)).join(', ');
}

// Panes of the state in the order the tabs lay them out, then any others.
function panesInOrder(s) {
  const ids = [];
  const seen = new Set();
  for (const t of (s && s.tabs) || []) {
    for (const id of collectPanes(t.root, new Set())) {
      if (!seen.has(id)) {
        seen.add(id);
        ids.push(id);
      }
    }
  }
  for (const id of Object.keys((s && s.panes) || {})) if (!seen.has(id)) ids.push(id);
  return ids;
}

const needsUser = (status) => status === 'waiting' || status === 'blocked';

// Compares a state with what was seen before (and records it): panes that
// started waiting, other projects whose waiting count rose, and whether
// nothing waits anywhere.
function attentionNews(s, statuses, projectWaiting) {
  const quiet = !(Number(s.waiting) > 0) && !((s.projects || []).some((p) => Number(p.waiting) > 0));
  const elsewhere = [];
  const roots = new Set();
  for (const p of s.projects || []) {
    roots.add(p.root);
    const before = projectWaiting.get(p.root);
    const now = Number(p.waiting) || 0;
    if (!p.active && before !== undefined && now > before) elsewhere.push(p);
    projectWaiting.set(p.root, now);
  }
  for (const root of [...projectWaiting.keys()]) if (!roots.has(root)) projectWaiting.delete(root);
  const fresh = [];
  const ids = panesInOrder(s);
  const live = new Set(ids);
  for (const id of ids) {
    const v = s.panes && s.panes[id];
    if (!v) continue;
    const before = statuses.get(id);
    if (needsUser(v.status) && before !== undefined && !needsUser(before)) fresh.push(id);
    statuses.set(id, v.status);
  }
  for (const id of [...statuses.keys()]) if (!live.has(id)) statuses.delete(id);
  return { quiet, fresh, elsewhere };
}

// The notification for the news, or null: title, body, and what a click
// goes to (a pane with its tab, or a project's root).
function attentionNotification(s, news) {
  const { fresh, elsewhere } = news;
  const all = (s && s.panes) || {};
  const target = () => {
    if (fresh.length) {
      const tab = tabOfPane(s, fresh[0]);
      return { pane: fresh[0], tab: tab ? tab.id : '' };
    }
    return { root: elsewhere[0].root };
  };
  if (!fresh.length && !elsewhere.length) return null;
  if (fresh.length && !elsewhere.length) {
    if (fresh.length === 1) {
      const v = all[fresh[0]];
      return { title: paneName(v) + ' needs you', body: paneWaitBody(v), ...target() };
    }
    return { title: fresh.length + ' agents need you', body: groupedWaitingBody(s, fresh), ...target() };
  }
  if (!fresh.length && elsewhere.length === 1) {
    return { title: 'An agent in ' + elsewhere[0].name + ' needs you', body: 'waiting for input, in another open project', root: elsewhere[0].root };
  }
  const words = [...fresh.map((id) => paneName(all[id])), ...elsewhere.map((p) => 'in ' + p.name)];
  return { title: 'Agents need you', body: words.join(', '), ...target() };
}

function windowInFront() {
  try {
    return document.hasFocus() && document.visibilityState === 'visible';
  } catch {
    return true;
  }
}

function closeLastNotification() {
  const n = lastNotification;
  lastNotification = null;
  if (!n) return;
  try {
    n.close();
  } catch {
    // the browser may have closed it already
  }
}

function showNotification(what) {
  if (prefs.notificationsOff) return;
  try {
    if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
    const n = new Notification(what.title, { body: what.body, tag: NOTIFY_TAG, renotify: true });
    n.onclick = () => {
      try {
        window.focus();
      } catch {
        // a window that cannot be raised still shows the pane
      }
      if (what.pane) send({ cmd: 'revealPane', node: what.tab || '', id: what.pane });
      else if (what.root) send({ cmd: 'selectProject', root: what.root });
      if (lastNotification === n) closeLastNotification();
      else {
        try {
          n.close();
        } catch {
          // already gone
        }
      }
    };
    lastNotification = n;
  } catch {
    // a browser that refuses the notification leaves the window as it is
  }
}

function notifyAttention(s) {
  if (!s || typeof s !== 'object') return;
  const news = attentionNews(s, lastStatus, lastProjectWaiting);
  if (news.quiet) closeLastNotification();
  if (windowInFront()) return;
  const what = attentionNotification(s, news);
  if (what) showNotification(what);
}

function askForNotifications() {
  try {
    if (prefs.notificationsOff || typeof Notification === 'undefined' || Notification.permission !== 'default') return;
    const asked = Notification.requestPermission();
    if (asked && typeof asked.catch === 'function') asked.catch(() => {});
  } catch {
    // a browser without notifications has nothing to ask
  }
}

// ---- Presence: real use of the page, told to the desk at most twice a minute

// A viewer device may not send commands of its own, and the desk ignores
// relay windows' reports anyway: a viewer window reports nothing.
function reportUsed() {
  if (viewOnly) return;
  const now = Date.now();
  if (lastUsedReport && now - lastUsedReport < USED_EVERY_MS && now >= lastUsedReport) return;
  if (!control || control.readyState !== WebSocket.OPEN) return;
  lastUsedReport = now;
  send({ cmd: 'presence', kind: 'used' });
}

function wirePresence() {
  for (const type of ['keydown', 'pointerdown', 'wheel']) window.addEventListener(type, reportUsed, { capture: true, passive: true });
  window.addEventListener('pointermove', () => {
    const now = Date.now();
    if (now - lastMoveCheck < MOVE_CHECK_MS && now >= lastMoveCheck) return;
    lastMoveCheck = now;
    reportUsed();
  }, { capture: true, passive: true });
}

// ---- Start-up

function wireWindow() {
  wirePresence();
  wireSearchBar();
  initRailResize();
  window.addEventListener('focus', closeLastNotification);
  window.addEventListener('focus', () => view('worktreesWindowFocus'));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') closeLastNotification();
  });
  document.addEventListener('focusin', () => {
    if (prefs.screenReader) applyScreenReader();
  });
  applyRail();
}

views.expectPref = expectPref;
views.withPendingPrefs = keepPending;
views.forgetPendingPrefs = forgetPendingPrefs;
views.setFontSize = (px) => setFontSize(Number.isFinite(Number(px)) ? Number(px) : FONT_DEFAULT);
views.setOff = setOff;
views.setScreenReader = setScreenReader;
views.chooseFontFamily = chooseFontFamily;
views.chooseScrollback = chooseScrollback;
views.fontMissing = fontMissing;
views.terminalFont = terminalFont;
views.setRailExpanded = setRailExpanded;
views.toggleRail = () => setRailExpanded(!prefs.railExpanded);
views.openFind = openSearch;
views.openSearch = openSearch;
views.closeFind = closeSearch;
views.closeSearch = closeSearch;
views.findStep = (dir) => runSearch(dir < 0, false);
views.runSearch = runSearch;
views.closeFindFor = (id) => {
  if (id && id === searchPane) closeSearch(false);
};
views.searchResults = searchResults;
views.askForNotifications = askForNotifications;
views.notifyAttention = (s) => {
  notifyAttention(s);
  if (prefs.screenReader) applyScreenReader();
};
views.prefsApplied = (() => {
  const before = views.prefsApplied;
  return (p) => {
    // The size first, so the terminals' own step below draws with it.
    fontSize = fontSizeOf(prefs.fontSize);
    if (typeof before === 'function') before(p);
    applyFontSize(prefs.fontSize);
    applyScrollback(prefs.scrollback);
    applyFontFamily();
    applyScreenReader();
    applyRail();
  };
})();

if (typeof window === 'object' && window && typeof document === 'object' && document && typeof document.addEventListener === 'function') wireWindow();
