// The action table: every action the page offers, one implementation each,
// keyed by the id the instance's key table uses. The key table (hello and
// keyTable messages) gives labels and bindings; from it come the key
// bindings, the fixed controls' tooltips, the hints' key caps and the
// command palette, so a remapped key is never stale anywhere. Also the
// window's capturing key handler, which decides who gets each key.

// Actions that belong to the other web interface: their keys reach the terminal.
const NEW_INTERFACE_ONLY = new Set(['nextNeedsYou', 'managerBar']);
const FONT_MIN = 8;
const FONT_MAX = 28;
const FONT_DEFAULT = 13;
const ARROW_NAMES = { '←': 'arrowleft', '→': 'arrowright', '↑': 'arrowup', '↓': 'arrowdown' };

function newInterfaceOnly(id) {
  return NEW_INTERFACE_ONLY.has(id);
}

// ---- Key signatures

function signature(ctrl, shift, alt, key) {
  return (ctrl ? 'c' : '') + (shift ? 's' : '') + (alt ? 'a' : '') + ':' + key;
}

// The signature of a binding as a reader writes it ("Ctrl+Shift+D"), or ''
// for none: an empty binding, a range ("Alt+1 … Alt+9"), an unknown modifier.
function signatureOf(keys) {
  const text = String(keys || '');
  if (!text || text.includes('…')) return '';
  const parts = text.split('+').map((p) => p.trim()).filter(Boolean);
  if (!parts.length) return '';
  const key = parts[parts.length - 1];
  let ctrl = false;
  let shift = false;
  let alt = false;
  for (const mod of parts.slice(0, -1)) {
    const m = mod.toLowerCase();
    if (m === 'ctrl') ctrl = true;
    else if (m === 'shift') shift = true;
    else if (m === 'alt') alt = true;
    else return '';
  }
  return signature(ctrl, shift, alt, ARROW_NAMES[key] || key.toLowerCase());
}

// The key a keydown names, read so that layouts that do not type Latin
// letters (or type letters on the digit row) still reach their bindings.
function keyOfEvent(e) {
  let key = String(e.key || '').toLowerCase();
  let shift = !!e.shiftKey;
  // "+" is Shift and "=" on many layouts: Ctrl++ and Ctrl+= are one gesture.
  if (key === '+') {
    key = '=';
    shift = false;
  }
  // The space bar is written "Space" in a chord.
  if (key === ' ' || key === 'spacebar') key = 'space';
  const chars = [...key];
  if (chars.length === 1 && key.charCodeAt(0) > 127) {
    const code = String(e.code || '');
    const m = /^Key([A-Z])$/.exec(code) || /^Digit([0-9])$/.exec(code);
    if (m) key = m[1].toLowerCase();
  }
  return { key, shift };
}

// The id of the action a keydown is, or ''.
function actionFor(e) {
  const { key, shift } = keyOfEvent(e);
  if (!key) return '';
  const id = bindings.get(signature(!!e.ctrlKey, shift, !!e.altKey, key)) || '';
  return newInterfaceOnly(id) ? '' : id;
}

function isTerminalInput(node) {
  return !!node && !!node.classList && node.classList.contains('xterm-helper-textarea');
}

const NOT_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'image', 'file', 'color', 'range']);

// Whether a keydown belongs to the text field it was typed into: word
// selection and redo stay with the field.
function editsText(e) {
  const t = e.target;
  if (!t || !t.tagName || isTerminalInput(t)) return false;
  const tag = t.tagName.toLowerCase();
  const field = tag === 'textarea' || (tag === 'input' && !NOT_TEXT_INPUTS.has(String(t.type || 'text').toLowerCase()));
  if (!field || !e.ctrlKey || !e.shiftKey) return false;
  const key = String(e.key || '').toLowerCase();
  return key === 'z' || key === 'arrowleft' || key === 'arrowright' || key === 'arrowup' || key === 'arrowdown';
}

function claimKey(e) {
  e.preventDefault();
  e.stopPropagation();
}

// ---- The key table

function keyEntry(id) {
  return keyTable.find((k) => k && k.id === id) || null;
}

function applyKeyTable(keys) {
  keyTable = Array.isArray(keys) ? keys.filter((k) => k && typeof k.id === 'string') : [];
  const next = new Map();
  for (const k of keyTable) {
    const sig = signatureOf(k.keys);
    if (sig) next.set(sig, k.id);
  }
  bindings = next;
  describeChrome();
  view('keysChanged');
}

function actionTip(id, extra) {
  const entry = keyEntry(id);
  if (!entry) return extra || '';
  let text = entry.label || '';
  if (entry.keys) text += ' (' + entry.keys + ')';
  if (extra) text += ' — ' + extra;
  return text;
}

// A binding drawn as one key cap per part ("Ctrl", "Shift", "K").
function keycaps(keys) {
  const box = el('span', 'keycaps');
  const text = String(keys || '');
  let parts = text.split('+').map((p) => p.trim());
  // "Ctrl++": the key itself is the plus sign.
  if (text.endsWith('+') && parts.length > 1) parts = [...parts.filter(Boolean), '+'];
  else parts = parts.filter(Boolean);
  for (const p of parts) box.append(el('kbd', 'kbd', p));
  return box;
}

const CHROME_TIPS = [
  ['new-tab', 'newAgentTab', 'or drop a pane here to give it a tab of its own'],
  ['new-tab-pick', 'newAgentTabChoose', ''],
  ['summary', 'agents', ''],
  ['btn-agents', 'agents', ''],
  ['btn-broadcast', 'toggleBroadcast', 'on while it is lit'],
  ['btn-changes', 'changes', ''],
  ['btn-history', 'history', ''],
  ['btn-worktrees', 'worktrees', ''],
  ['btn-team', 'team', ''],
  ['btn-help', 'help', ''],
  ['btn-settings', 'settings', ''],
  ['btn-palette', 'palette', 'every action there is, searchable'],
  ['rail-open', 'projects', 'open a folder as a project'],
  ['rail-collapse', 'toggleRail', ''],
];

// Labels the page's fixed controls from the key table.
function describeChrome() {
  for (const [control, id, extra] of CHROME_TIPS) {
    const node = $(control);
    if (!node || !keyEntry(id)) continue;
    // The Settings button has its own describer, which may add a relay note.
    if (control === 'btn-settings' && typeof views.describeSettingsButton === 'function') {
      view('describeSettingsButton');
      continue;
    }
    describe(node, actionTip(id, extra));
  }
  const caps = $('palette-keys');
  if (caps) {
    caps.replaceChildren();
    const entry = keyEntry('palette');
    if (entry && entry.keys) caps.append(...keycaps(entry.keys).children);
  }
}

// ---- What each action does

function focusedPaneView() {
  const id = focusedPaneId();
  return id && state && state.panes ? state.panes[id] || null : null;
}

// The focused pane when it runs an agent (not a shell), else ''. On a shell
// pane the action has nothing to work on, and why is said rather than
// nothing happening at all.
function focusedAgentPane(onShell) {
  const v = focusedPaneView();
  if (v && v.kind === 'shell') {
    if (onShell) notice(onShell);
    return '';
  }
  return v ? focusedPaneId() : '';
}

function sendFocused(cmd, extra) {
  send({ cmd, id: focusedPaneId(), ...(extra || {}) });
}

// Sets the terminals' font size, within its bounds, and says so.
// A size at a bound is still sent, so the instance keeps what is shown.
function setFontSize(size) {
  const n = Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round(size)));
  fontSize = n;
  prefs = { ...prefs, fontSize: n };
  view('expectPref', 'fontSize', n);
  view('prefsApplied', prefs);
  send({ cmd: 'fontSize', size: n });
  view('settingsChanged');
  notice('Font size ' + n + 'px');
}

// needs: the view hook the action opens, for actions whose surface another
// section draws; without that section the action is not part of the page.
const ACTIONS = {
  splitRight: { run: () => sendFocused('splitPane', { dir: 'h', kind: 'agent' }) },
  splitDown: { run: () => sendFocused('splitPane', { dir: 'v', kind: 'agent' }) },
  splitRightChoose: {
    needs: 'openAgentPicker',
    run: () => view('openAgentPicker', {
      title: 'Split right',
      roles: true,
      pick: (agent, model) => sendFocused('splitPane', { dir: 'h', kind: 'agent', agent, model }),
    }),
  },
  splitRightShell: { run: () => sendFocused('splitPane', { dir: 'h', kind: 'shell' }) },
  movePaneLeft: { run: () => send({ cmd: 'movePaneDir', dir: 'left' }) },
  movePaneRight: { run: () => send({ cmd: 'movePaneDir', dir: 'right' }) },
  movePaneUp: { run: () => send({ cmd: 'movePaneDir', dir: 'up' }) },
  movePaneDown: { run: () => send({ cmd: 'movePaneDir', dir: 'down' }) },
  movePaneToNewTab: { run: () => sendFocused('movePaneToNewTab') },
  tilePanes: { run: () => send({ cmd: 'tilePanes' }) },
  zoomPane: { run: () => sendFocused('toggleZoom') },
  restartPane: { run: () => sendFocused('restartPane') },
  lockPane: {
    run: () => {
      const id = focusedPaneId();
      if (!id) return;
      const v = focusedPaneView();
      send({ cmd: 'lockPane', id, locked: !(v && v.locked) });
    },
  },
  recordPane: {
    needs: 'toggleRecording',
    run: () => {
      const id = focusedAgentPane('A shell pane reports no events to record: recording is for an agent\'s pane.');
      if (id) view('toggleRecording', id);
    },
  },
  exportTranscript: {
    needs: 'exportTranscript',
    run: () => {
      const id = focusedAgentPane('A shell pane keeps no transcript: export one from an agent\'s pane.');
      if (id) view('exportTranscript', id);
    },
  },
  revealTranscript: {
    run: () => {
      const id = focusedAgentPane('A shell pane keeps no transcript: reveal one from an agent\'s pane.');
      if (id) send({ cmd: 'revealTranscript', id });
    },
  },
  paneInfo: {
    needs: 'openPaneInfo',
    run: () => {
      const id = focusedPaneId();
      if (id) view('openPaneInfo', id);
    },
  },
  closePane: { run: () => sendFocused('closePane') },

  newAgentTab: { run: () => send({ cmd: 'newTab', kind: 'agent' }) },
  newAgentTabChoose: {
    needs: 'openAgentPicker',
    run: () => view('openAgentPicker', {
      title: 'New agent tab',
      roles: true,
      pick: (agent, model) => send({ cmd: 'newTab', kind: 'agent', agent, model }),
    }),
  },
  newShellTab: { run: () => send({ cmd: 'newTab', kind: 'shell' }) },
  nextTab: { run: () => send({ cmd: 'nextTab' }) },
  prevTab: { run: () => send({ cmd: 'prevTab' }) },
  selectTab: {
    run: (n) => {
      const tabs = (state && state.tabs) || [];
      const tab = Number.isInteger(n) && n >= 1 ? tabs[n - 1] : null;
      if (tab) send({ cmd: 'selectTab', id: tab.id });
    },
  },
  mergeAllTabs: {
    run: () => {
      const tab = currentTab();
      send({ cmd: 'mergeAllTabs', id: tab ? tab.id : '', dir: 'h' });
    },
  },
  moveTabLeft: { needs: 'moveTabBy', run: () => view('moveTabBy', -1) },
  moveTabRight: { needs: 'moveTabBy', run: () => view('moveTabBy', 1) },

  toggleBroadcast: { run: () => send({ cmd: 'toggleBroadcast' }) },
  toggleBroadcastMember: {
    run: () => {
      const id = focusedPaneId();
      if (id) send({ cmd: 'toggleBroadcastMember', id });
    },
  },
  promptAll: { needs: 'openPrompt', run: () => view('openPrompt') },
  makeBaton: {
    needs: 'openBaton',
    run: () => {
      const id = focusedAgentPane('A shell pane holds no agent\'s work to hand on: make a baton from an agent\'s pane.');
      if (id) view('openBaton', id);
    },
  },
  agents: { needs: 'openAgents', run: () => view('openAgents') },
  closeFinishedPanes: { run: () => send({ cmd: 'closeFinishedPanes' }) },
  startTeam: { needs: 'openStartTeam', run: () => view('openStartTeam') },
  team: { needs: 'openTeam', run: () => view('openTeam') },
  apiKeys: { needs: 'openApiKeys', run: () => view('openApiKeys') },

  worktrees: { needs: 'openWorktrees', run: () => view('openWorktrees') },
  changes: { needs: 'openChanges', run: () => view('openChanges') },

  palette: { run: () => openPalette() },
  nextRegion: { run: () => cycleRegion(1) },
  prevRegion: { run: () => cycleRegion(-1) },
  findInTerminal: { needs: 'openFind', run: () => view('openFind') },
  findPane: { needs: 'openFindPane', run: () => view('openFindPane') },
  history: { needs: 'openHistory', run: () => view('openHistory') },
  projects: { needs: 'openProjects', run: () => view('openProjects') },
  help: { run: () => openHelp() },

  settings: { needs: 'openSettings', run: () => view('openSettings') },
  toggleRail: { needs: 'toggleRail', run: () => view('toggleRail') },
  fontUp: { run: () => setFontSize(fontSize + 1) },
  fontDown: { run: () => setFontSize(fontSize - 1) },
  fontReset: { run: () => setFontSize(FONT_DEFAULT) },
  remote: { needs: 'openRemote', run: () => view('openRemote') },
  helpers: { needs: 'openHelpers', run: () => view('openHelpers') },
  openRecordings: { run: () => send({ cmd: 'openRecordings' }) },
  detach: { run: () => send({ cmd: 'detach' }) },
  quit: { run: () => send({ cmd: 'quit' }) },

  // Actions of the page alone; a later key table may bind them.
  focusNextPane: { run: () => focusNeighbour(1) },
  focusPrevPane: { run: () => focusNeighbour(-1) },
  github: { needs: 'openGithub', run: () => view('openGithub') },
  goTo: { run: () => openPalette(PAGE_ACTIONS) },
  renameTab: {
    needs: 'renameTab',
    run: () => {
      const tab = currentTab();
      if (tab) view('renameTab', tab.id);
    },
  },
  update: { needs: 'openUpdate', run: () => view('openUpdate') },
};

// Whether the page has this action: an entry, and the section drawing its
// surface when it opens one.
function implemented(id) {
  const a = Object.prototype.hasOwnProperty.call(ACTIONS, id) ? ACTIONS[id] : null;
  if (!a) return false;
  return !a.needs || typeof views[a.needs] === 'function';
}

// The words of a confirmation's button: the label before its gloss.
function actionWords(label) {
  const text = String(label || '');
  const cut = [' — ', ' - '].map((s) => text.indexOf(s)).filter((i) => i >= 0);
  return cut.length ? text.slice(0, Math.min(...cut)) : text;
}

function runAction(id, arg) {
  if (!implemented(id)) return;
  const run = () => ACTIONS[id].run(arg);
  const entry = keyEntry(id);
  if (entry && entry.confirm) {
    confirmDialog({ title: entry.confirm, native: entry.confirm, action: actionWords(entry.label), danger: true }, run);
    return;
  }
  run();
}

// ---- The window's key handler

const ESCAPE_FIELDS = ['help-search', 'agent-filter', 'history-filter', 'settings-find'];
// Hooks of the features that take Escape for something inside a surface
// before the surface goes back (each answers true when it did).
const ESCAPE_HOOKS = ['escapeAgentAddress', 'escapeKeyForm', 'escapeRowMenu', 'escapeTeamForm'];

function overlayOpen() {
  return !$('overlay').hidden;
}

function paletteOpen() {
  return !$('palette').hidden;
}

function overlayEscape() {
  const panel = $('overlay-panel');
  for (const id of ESCAPE_FIELDS) {
    const f = $(id);
    if (f && panel.contains(f) && f.value) {
      f.value = '';
      f.dispatchEvent(new Event('input', { bubbles: true }));
      return;
    }
  }
  for (const hook of ESCAPE_HOOKS) {
    if (view(hook) === true) return;
  }
  dismissOverlay();
}

// The digit of Alt+digit or Command+digit: the main row's physical key when
// the event names one, else the typed digit, never the numeric keypad.
function tabDigit(e, typedOnly) {
  const code = String(e.code || '');
  if (!typedOnly) {
    const m = /^Digit([1-9])$/.exec(code);
    if (m) return Number(m[1]);
    if (code.startsWith('Numpad')) return 0;
  }
  return /^[1-9]$/.test(e.key || '') ? Number(e.key) : 0;
}

function windowKey(e) {
  // 1. An input method composing owns the key.
  if (e.isComposing || e.keyCode === 229) {
    if (!isTerminalInput(e.target)) e.stopPropagation();
    return;
  }
  // 2. Settings recording a new binding takes every key but Tab.
  if (view('recordingKey')) {
    if (e.key !== 'Tab') {
      view('keybindCaptureKey', e);
      return;
    }
    view('cancelKeybindCapture');
  }
  // 3. Tab moves within whatever covers the window.
  if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey && modalRoot()) {
    trapTab(e);
    return;
  }
  // 4. The disconnected panel: nothing further.
  if (!$('disconnected').hidden) return;
  // 5. The palette's own keys.
  if (paletteOpen()) {
    paletteKey(e);
    return;
  }
  // 6. Escape closes the rail's menu.
  if (e.key === 'Escape' && railMenuIsOpen() && !overlayOpen()) {
    claimKey(e);
    view('closeRailMenu', true);
    return;
  }
  // 7, 8. The find bar.
  const bar = $('searchbar');
  if (bar && !bar.hidden) {
    if (e.key === 'F3') {
      claimKey(e);
      view('findStep', e.shiftKey ? -1 : 1);
      return;
    }
    if (bar.contains(e.target)) {
      if (e.key === 'Escape') {
        claimKey(e);
        view('closeFind');
        return;
      }
      if (e.key === 'Enter' && e.target.tagName === 'INPUT') {
        claimKey(e);
        view('findStep', e.shiftKey ? -1 : 1);
        return;
      }
    }
  }
  // 9. Escape in an overlay.
  if (e.key === 'Escape' && overlayOpen()) {
    claimKey(e);
    overlayEscape();
    return;
  }
  const id = actionFor(e);
  // 10. The font size, whatever is open.
  if (id === 'fontUp' || id === 'fontDown' || id === 'fontReset') {
    claimKey(e);
    runAction(id);
    return;
  }
  // 11. The prompt bar keeps its keys; its own handlers send and close it.
  const prompt = $('promptbar');
  if (prompt && !prompt.hidden && prompt.contains(e.target)) {
    if (id === 'nextRegion' || id === 'prevRegion') {
      claimKey(e);
      runAction(id);
    }
    return;
  }
  // 12. Any other action.
  if (id && !editsText(e)) {
    const surface = overlayOpen() && overlayNow ? SURFACES[overlayNow.name] : null;
    if (surface && surface.action === id) {
      claimKey(e);
      dismissOverlay();
      return;
    }
    if (modalRoot() && id !== 'palette' && id !== 'help') {
      e.preventDefault();
      return;
    }
    claimKey(e);
    runAction(id);
    return;
  }
  // 13. A modal holds the window: nothing further.
  if (modalRoot()) return;
  // 14. Alt with a digit selects that tab.
  if (e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey) {
    const n = tabDigit(e, onMac);
    if (n) {
      claimKey(e);
      ACTIONS.selectTab.run(n);
    }
    return;
  }
  // 15. On a Mac, Command with a digit does the same.
  if (onMac && e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey) {
    const n = tabDigit(e, false);
    if (n) {
      claimKey(e);
      ACTIONS.selectTab.run(n);
    }
  }
}

function installKeys() {
  window.addEventListener('keydown', windowKey, true);
  // The frame's own fallback for Tab and Escape steps aside: the handler
  // above has already done both.
  views.keydown = () => true;
}

views.applyKeyTable = applyKeyTable;
views.runAction = runAction;
views.actionTip = actionTip;
