// The control connection: opens the control WebSocket, reconnects when it
// drops, hands every message to the section that owns its type, sends
// commands, and applies each state push to every part of the page.

const RECONNECT_MS = 1500;
let splashGone = false;
let beforeDisconnect = null;
let titleBeforeDisconnect = '';
let detaching = false;

// type -> handler(message); sections add their own types.
const messageHandlers = Object.create(null);

function connectControl() {
  clearTimeout(reconnectTimer);
  reconnectTimer = 0;
  const old = control;
  control = null;
  if (old) {
    try {
      old.close();
    } catch {
      // an attempt still connecting may refuse to close; it is abandoned anyway
    }
  }
  let ws;
  try {
    ws = new WebSocket(withWindowSecret(wsBase + basePath + 'ws/control'));
  } catch {
    reconnectTimer = setTimeout(connectControl, RECONNECT_MS);
    return;
  }
  control = ws;
  ws.onopen = () => {
    if (ws !== control) return;
    const panel = $('disconnected');
    const hadKeyboard = panel.contains(document.activeElement);
    if (!panel.hidden) document.title = titleBeforeDisconnect || 'Quillmoor';
    panel.hidden = true;
    if (hadKeyboard) giveKeyboardBack();
    beforeDisconnect = null;
    view('releaseGithubWaits');
    refreshDialog();
    view('releaseUpdateCheck');
  };
  ws.onclose = () => {
    if (ws !== control || detaching) return;
    control = null;
    view('batonConnectionLost');
    view('dropApprovalToasts');
    view('releaseGithubWaits');
    const panel = $('disconnected');
    if (panel.hidden) {
      const a = document.activeElement;
      beforeDisconnect = a && a !== document.body ? a : null;
      titleBeforeDisconnect = document.title;
    }
    if (remoteWindow || basePath !== '/') $('disconnected-desc').textContent = RELAY_DISCONNECTED;
    hideTip();
    panel.hidden = false;
    document.title = 'Disconnected · Quillmoor';
    $('retry').focus();
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(connectControl, RECONNECT_MS);
  };
  ws.onerror = () => {
    if (ws !== control) return;
    try {
      ws.close();
    } catch {
      // the close handler does the rest
    }
  };
  ws.onmessage = (ev) => {
    if (ws !== control || typeof ev.data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    dispatch(msg);
  };
}

function dispatch(msg) {
  if (msg && typeof msg === 'object' && typeof msg.type === 'string') {
    const handler = messageHandlers[msg.type];
    if (handler) {
      try {
        handler(msg);
      } catch (err) {
        console.error('handling ' + msg.type, err);
      }
    }
  }
  settleOverlayFocus();
}

function send(cmd) {
  if (control && control.readyState === WebSocket.OPEN) control.send(JSON.stringify(cmd));
}

function giveKeyboardBack() {
  const b = beforeDisconnect;
  if (b && b !== document.body && b.isConnected && isShown(b) && b.getClientRects().length) {
    b.focus();
    return;
  }
  const root = modalRoot();
  if (root) {
    const first = focusablesIn(root)[0];
    (first || root).focus();
    return;
  }
  focusTerminal();
}

// ---- Tabs, layout shapes and panes of a state

function activeTabOf(s) {
  if (!s || !Array.isArray(s.tabs) || !s.tabs.length) return null;
  return s.tabs.find((t) => t.id === s.activeTab) || s.tabs[0];
}

function currentTab() {
  return activeTabOf(state);
}

function focusedPaneId() {
  const t = currentTab();
  return t ? t.focus || '' : '';
}

// The tree's shape without weights, so that dragging a divider is not a
// change of structure.
function structureOf(node) {
  if (!node) return null;
  if (!node.children || !node.children.length) return node.pane || '';
  return { dir: node.dir, children: node.children.map(structureOf) };
}

function collectPanes(node, set) {
  if (!node) return set;
  if (node.children && node.children.length) {
    for (const c of node.children) collectPanes(c, set);
  } else if (node.pane) {
    set.add(node.pane);
  }
  return set;
}

function paneIdsIn(s) {
  const set = new Set();
  for (const t of (s && s.tabs) || []) collectPanes(t.root, set);
  return set;
}

// ---- Applying a state

function applyState(msg) {
  state = msg;
  if (msg.agents) {
    const key = JSON.stringify(msg.agents);
    if (key !== catalogKey) {
      catalogKey = key;
      catalog = msg.agents;
      view('catalogChanged');
    }
  }
  const rebuilt = !!view('layoutTabs', msg);
  showActiveTab(msg, rebuilt);
  view('followTabForPopover', msg);
  view('drawChrome', msg);
  view('followState', msg);
  view('drawBanners', msg);
  view('drawPaneHeaders', msg);
  prunePanes(msg);
  view('notifyAttention', msg);
  view('renderHintsFromState', msg);
  dismissSplash();
}

function showActiveTab(s, rebuilt) {
  const tab = activeTabOf(s);
  for (const [id, page] of tabPages) page.classList.toggle('tab-page-off', !tab || id !== tab.id);
  if (emptyPage) emptyPage.hidden = !!tab;
  if (!tab) {
    shownTab = '';
    shownFocus = '';
    for (const rec of panes.values()) view('useWebgl', rec, false, false);
    return;
  }
  const ids = collectPanes(tab.root, new Set());
  for (const [id, rec] of panes) view('useWebgl', rec, ids.has(id), id === tab.focus);
  const cameOn = tab.id !== shownTab;
  if (cameOn || rebuilt) {
    for (const id of ids) {
      const rec = panes.get(id);
      if (rec) view('refit', rec);
    }
  }
  if ((cameOn || rebuilt || tab.focus !== shownFocus) && !dialogOpen() && !(!cameOn && keptInPaneParts(tab.focus))) {
    focusTerminal(tab, [...ids]);
  }
  shownTab = tab.id;
  shownFocus = tab.focus || '';
}

// Whether the keyboard is on a control of the pane's header, or in the
// conflict list opened from one: focusing the pane by reaching its header
// (a press on another pane's chip, Tab into its header) must leave it there.
function keptInPaneParts(id) {
  const a = document.activeElement;
  if (!a || a === document.body) return false;
  if (a.closest('#conflict-pop')) return true;
  const header = a.closest('.pane-header');
  const pane = header && header.closest('.pane');
  return !!pane && pane.dataset.pane === id;
}

// Takes down every pane record whose pane is in no tab of the state.
function prunePanes(s) {
  const live = paneIdsIn(s);
  for (const [id, rec] of [...panes]) {
    if (live.has(id)) continue;
    clearTimeout(rec.retryTimer);
    clearTimeout(rec.fitTimer);
    clearTimeout(rec.flingTimer);
    view('closePopoverOn', id);
    view('dropStructured', id);
    // Forget the record first, so its socket's close handler does not reconnect.
    panes.delete(id);
    view('closeFindFor', id);
    if (rec.ws) {
      try {
        rec.ws.close();
      } catch {
        // already closed
      }
    }
    if (rec.observer) rec.observer.disconnect();
    if (rec.headerWatch) rec.headerWatch.disconnect();
    if (rec.term && typeof rec.term.dispose === 'function') rec.term.dispose();
    if (tipTarget && rec.el && rec.el.contains(tipTarget)) hideTip();
    if (rec.el) rec.el.remove();
  }
}

function dismissSplash() {
  if (splashGone) return;
  splashGone = true;
  const splash = $('splash');
  if (!splash) return;
  splash.classList.add('gone');
  setTimeout(() => {
    splash.hidden = true;
  }, 220);
}

// ---- Theme and accent, from the preferences

// The accent swatches (value, label, colour); the colours are the style
// sheet's dark-palette accents, and the default has no accent attribute.
const ACCENTS = [
  { value: '', label: 'Cyan (default)', colour: '#4fd1db' },
  { value: 'blue', label: 'Blue', colour: '#6cb0ff' },
  { value: 'purple', label: 'Purple', colour: '#b99af5' },
  { value: 'green', label: 'Green', colour: '#64c97f' },
  { value: 'orange', label: 'Orange', colour: '#f0a552' },
  { value: 'pink', label: 'Pink', colour: '#f28fc0' },
];

// A kept accent as shown: one of the swatches, else the default ('') - a
// stored "teal", from when teal had a swatch of its own, included.
function accentOf(value) {
  return value && value !== 'teal' && ACCENTS.some((a) => a.value === value) ? value : '';
}

function applyTheme(p) {
  const root = document.documentElement;
  const theme = p && p.theme;
  if (theme === 'light') root.dataset.theme = 'light';
  else if (theme === 'system') delete root.dataset.theme;
  else root.dataset.theme = 'dark';
  const accent = accentOf(p && p.accentColor);
  if (accent) root.dataset.accent = accent;
  else delete root.dataset.accent;
  const meta = document.querySelector('meta[name="color-scheme"]');
  if (meta) meta.content = theme === 'light' ? 'light' : theme === 'system' ? 'dark light' : 'dark';
}

function applyPrefs(p) {
  // Changes this window made that the instance has not echoed yet stay on top.
  const merged = view('withPendingPrefs', p) || p;
  prefs = { ...merged, helpSeen: !!merged.helpSeen, dismissedTips: merged.dismissedTips || [] };
  if (Number.isFinite(prefs.fontSize) && prefs.fontSize > 0) fontSize = prefs.fontSize;
  applyTheme(prefs);
  view('prefsApplied', prefs);
}

const VIEW_ONLY_WORDS = {
  watch: 'View only. You can watch the panes but not type into them.',
  artifacts: 'View only. There is nothing to show on this device yet.',
};

function applyHello(msg) {
  view('applyKeyTable', msg.keys || []);
  remoteWindow = !!msg.remote;
  $('btn-team').hidden = remoteWindow;
  viewOnly = msg.role === 'viewer' ? (msg.watchPanes ? 'watch' : 'artifacts') : '';
  document.body.classList.toggle('view-only', !!viewOnly);
  const banner = $('view-only-banner');
  banner.textContent = viewOnly ? VIEW_ONLY_WORDS[viewOnly] : '';
  banner.hidden = !viewOnly;
  radarUnavailable = msg.radarUnavailable || '';
  radarChecking = !!msg.radarChecking;
  hostE2EPublicKey = msg.e2ePublicKey || null;
  view('helloRelay', msg);
  view('forgetPendingPrefs');
  if (msg.prefs && typeof msg.prefs === 'object') applyPrefs(msg.prefs);
  else applyTheme(prefs);
  if (!prefs.helpSeen) view('openHelp', 'getting-started');
}

// ---- Incoming messages this frame handles

messageHandlers.state = applyState;
messageHandlers.hello = applyHello;
messageHandlers.prefs = (msg) => {
  if (msg.prefs && typeof msg.prefs === 'object') applyPrefs(msg.prefs);
};
messageHandlers.keyTable = (msg) => {
  view('applyKeyTable', msg.keys || []);
  if (!view('recordingKey')) view('settingsChanged');
};
messageHandlers.radarSupport = (msg) => {
  radarChecking = false;
  radarUnavailable = msg.unavailable || '';
  view('settingsChanged');
};
messageHandlers.dudKey = (msg) => {
  dudKeyInfo = { set: !!msg.set, env: !!msg.env };
  view('settingsChanged');
};
messageHandlers.recents = (msg) => {
  recents = msg.items || [];
  view('projectsChanged');
};
messageHandlers.browse = (msg) => {
  browseState = msg;
  view('projectsChanged');
};
messageHandlers.detached = () => {
  detaching = true;
  clearTimeout(reconnectTimer);
  window.close();
  // A browser lets a page close only a window the page itself opened: a tab
  // the user opened stays, and would otherwise seem to ignore the command. It
  // stays a window like any other, and comes back after a dropped connection
  // instead of going on to look live while its commands go nowhere.
  if (!window.closed) {
    detaching = false;
    notice('Detached: the agents keep running. The browser does not let this page close its own tab, so close it when you are done.', false);
  }
};
messageHandlers.notice = (msg) => {
  if (msg.kind !== 'approval' && !msg.id) view('commitAnswered', !!msg.error);
  if (msg.error) {
    view('giveUpRoleStart');
    view('catalogChoiceRefused');
  }
  view('releaseUpdateCheck');
  let action = null;
  const a = msg.action;
  if (a && a.label && a.send && typeof a.send === 'object' && a.send.cmd) {
    const command = a.send;
    action = { label: a.label, run: () => send(command) };
  }
  notice(msg.text || '', !!msg.error, {
    lead: msg.lead,
    action,
    life: msg.lifeMs,
    pin: !!msg.pin,
    id: msg.id,
  });
  view('paneInfoNotice', msg.text || '');
};
messageHandlers.noticeWithdraw = (msg) => withdrawNotice(msg.id);

// ---- Moving the keyboard between panes and regions

function focusNeighbour(step) {
  const tab = currentTab();
  if (!tab) return;
  const ids = [...collectPanes(tab.root, new Set())];
  if (ids.length < 2) return;
  let at = ids.indexOf(tab.focus);
  if (at < 0) at = 0;
  const to = ids[(((at + step) % ids.length) + ids.length) % ids.length];
  send({ cmd: 'focusPane', id: to });
}

function regionOf(node) {
  if (!node || !node.closest) return -1;
  if (node.closest('#rail')) return 0;
  if (node.closest('#topbar')) return 1;
  if (node.closest('.pane-header')) return 2;
  if (node.closest('.pane-body')) return 3;
  return -1;
}

function railFoldedNow() {
  const r = view('railFolded');
  return r === undefined ? document.documentElement.clientWidth <= 640 : !!r;
}

function regionTarget(index) {
  if (index === 0) {
    if (railFoldedNow()) return null;
    const rail = $('rail');
    return rail.querySelector('.rail-project.current, .rail-tile.current') || focusablesIn(rail)[0] || null;
  }
  if (index === 1) {
    const current = $('tabs').querySelector('.tab.active [tabindex="0"], .tab.current [tabindex="0"], .tab.current button, .tab.current');
    return current && usable(current) ? current : $('new-tab');
  }
  const rec = panes.get(focusedPaneId());
  if (!rec || !rec.el) return null;
  if (index === 2) {
    // The header's keyboard stop is its first shown control with a stop of
    // its own.
    const header = rec.el.querySelector('.pane-header');
    if (!header) return null;
    const stops = focusablesIn(header);
    return stops.find((n) => n.getAttribute('tabindex') === '0') || stops[0] || null;
  }
  return rec.term || null;
}

function cycleRegion(step) {
  // A dialog or the palette holds the window; the prompt and find bars are
  // strips the keyboard may leave.
  const held = modalRoot();
  if (held && held !== $('rail')) return;
  const from = regionOf(document.activeElement);
  let at = from < 0 ? (step > 0 ? -1 : 4) : from;
  for (let i = 0; i < 4; i++) {
    at += step;
    if (at < 0) at = 3;
    if (at > 3) at = 0;
    const target = regionTarget(at);
    if (!target) continue;
    target.focus();
    // A part that could not take the keyboard is skipped like a missing one.
    if (regionOf(document.activeElement) === at) return;
  }
}

// ---- Time words

function remoteAgo(t, now) {
  const when = typeof t === 'number' ? t : t ? Date.parse(t) : 0;
  if (!when || Number.isNaN(when)) return 'never';
  const secs = Math.floor(((now === undefined ? Date.now() : now) - when) / 1000);
  if (secs < 60) return 'just now';
  let n;
  let unit;
  if (secs < 3600) {
    n = Math.floor(secs / 60);
    unit = 'minute';
  } else if (secs < 48 * 3600) {
    n = Math.floor(secs / 3600);
    unit = 'hour';
  } else {
    n = Math.floor(secs / 86400);
    unit = 'day';
  }
  return n + ' ' + unit + (n === 1 ? '' : 's') + ' ago';
}

function howLong(words) {
  const w = String(words || '');
  if (w === 'just now') return w;
  if (w.endsWith(' ago')) return 'for ' + w.slice(0, -4);
  return 'for ' + w;
}

function remoteUntil(t) {
  const when = typeof t === 'number' ? t : t ? Date.parse(t) : NaN;
  if (!t || Number.isNaN(when)) return '';
  const d = new Date(when);
  return ', until ' + String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}
