// The API keys sheet, the key list the Settings sheet's API keys section
// shares with it, and the Keyboard section of Settings: every window action
// with its chord, a new chord recorded from a key press, and resets.
//
// A key the user types lives only in its password field: it is read once
// when saved, sent with keySet and the field emptied. Nothing here keeps it,
// and nothing the instance answers carries it back.

// ---- API keys: state

let apiKeys = null;       // the last `keys` answer, or null while one is awaited
let keyEditing = null;    // the agent whose key form is open
let keyActed = null;      // the agent last saved, put away or cleared: its row keeps the keyboard
let keyCancel = null;     // puts the open key form away

const KEYS_HINT = 'Agents that talk to a model API need a key. One already exported in the environment is used where it is. ' +
  "A key set here is kept, unencrypted, in Quillmoor's own key file on this machine and passed only to the pane that needs it; " +
  'the program in that pane, and anything it starts, can read it.';
const KEYS_RELAY_HINT = 'Keys are set and cleared on the machine itself: one typed here would pass through the relay, which can read what passes through it.';

function keyRowId(agent) {
  return encodeURIComponent(String(agent || ''));
}

function keySetButton(agent) {
  return $('key-set-' + keyRowId(agent));
}

// ---- The keys sheet

function openKeys() {
  dialog = 'keys';
  apiKeys = null;
  keyEditing = null;
  keyCancel = null;
  openOverlay('API keys', 'agents');
  drawKeysSheet();
  send({ cmd: 'keys' });
}

function drawKeysSheet() {
  const body = overlayBody();
  body.replaceChildren();
  renderKeysList(body);
  // The TypeSafe row comes once the list is there, so that the keyboard
  // lands on the list's first row and not on that row's field.
  const box = el('div', 'keys-dud');
  box.id = 'settings-dud-key';
  if (apiKeys) fillDudBox(box);
  body.append(box);
}

// The TypeSafe key row belongs to the status assist; this box only holds it.
function fillDudBox(box) {
  const row = view('dudKeyRow');
  box.replaceChildren();
  if (row instanceof Node) box.append(row);
}

function keysSheetOnShow() {
  return dialog === 'keys' && !$('overlay').hidden;
}

// ---- The key list (sheet and Settings alike)

// Draws the list into host: a box of its own (id keys-list) that a later
// answer redraws in place, wherever it sits.
function renderKeysList(host) {
  let box = host && host.id === 'keys-list' ? host : null;
  if (!box && host) {
    box = host.querySelector('#keys-list');
    if (!box) {
      box = el('div', 'keys-list');
      box.id = 'keys-list';
      host.append(box);
    }
  }
  if (!box) return null;
  // The field of an open form is carried over, so a redraw never loses what
  // is being typed; it is never copied anywhere.
  const field = keyEditing ? $('key-field') : null;
  box.replaceChildren();
  box.append(el('p', 'keys-hint', KEYS_HINT));
  if (!apiKeys) {
    box.append(el('p', 'keys-status', 'Loading…'));
    return box;
  }
  const items = Array.isArray(apiKeys.items) ? apiKeys.items.filter((it) => it && it.agent) : [];
  if (!items.length) {
    box.append(el('p', 'keys-status', 'None of the agents here use an API key.'));
    return box;
  }
  if (keyEditing && !items.some((it) => it.agent === keyEditing)) {
    keyEditing = null;
    keyCancel = null;
  }
  box.append(el('h3', 'keys-count', items.length === 1 ? '1 agent' : items.length + ' agents'));
  if (!apiAgentRuns()) {
    box.append(el('p', 'keys-unbuilt', 'None of these agents runs in this build yet: a key set here is kept for when one does.'));
  }
  const list = el('div', 'keys-rows');
  list.setAttribute('role', 'list');
  for (const item of items) list.append(keyRow(item, field));
  box.append(list);
  if (remoteWindow) box.append(el('p', 'keys-relay', KEYS_RELAY_HINT));
  return box;
}

// What a row says of where the agent's key comes from.
function keyStatusWords(item) {
  if (item.set && item.source === 'env') {
    return 'set — from ' + (item.env || 'the environment') + (item.stored ? '; a stored key is kept as well' : '');
  }
  if (item.set) return 'set — stored by Quillmoor';
  const vars = Array.isArray(item.vars) ? item.vars.filter(Boolean) : [];
  return vars.length ? 'not set, or export ' + vars.join(' or ') : 'not set';
}

function keyRow(item, field) {
  const row = el('div', 'key-row');
  row.setAttribute('role', 'listitem');
  row.dataset.key = item.agent;
  const text = el('div', 'key-text');
  const name = el('div', 'key-name', item.name || item.agent);
  if (item.name && item.name !== item.agent) name.append(el('span', 'key-id', item.agent));
  text.append(name, el('div', item.set ? 'key-state set' : 'key-state', keyStatusWords(item)));
  row.append(text);
  if (remoteWindow) return row;

  const acts = el('div', 'key-actions');
  const set = el('button', 'chip', item.set ? 'Replace…' : 'Set…');
  set.type = 'button';
  set.id = 'key-set-' + keyRowId(item.agent);
  set.setAttribute('aria-label', (item.set ? 'Replace the key for ' : 'Set a key for ') + (item.name || item.agent));
  set.addEventListener('click', () => openKeyForm(item.agent));
  acts.append(set);
  // A key from the environment alone has nothing here to clear: the sheet
  // never unsets a variable it did not set.
  if (item.stored || (item.set && item.source === 'store')) {
    const clear = el('button', 'chip danger', 'Clear');
    clear.type = 'button';
    clear.setAttribute('aria-label', 'Clear the stored key for ' + (item.name || item.agent));
    clear.addEventListener('click', () => {
      keyActed = item.agent;
      send({ cmd: 'keyClear', id: item.agent });
    });
    acts.append(clear);
  }
  row.append(acts);
  if (keyEditing === item.agent) row.append(keyForm(item.agent, field));
  return row;
}

function keyForm(agent, kept) {
  const form = el('div', 'key-form');
  let field = kept;
  if (!field) {
    field = textField('set-input key-field', 'key-field', 'password', 'Paste the key for ' + agent);
    field.setAttribute('autocapitalize', 'off');
    field.setAttribute('autocorrect', 'off');
    field.setAttribute('aria-label', 'The key for ' + agent);
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        saveKeyForm(agent);
      }
    });
  }
  const save = el('button', 'chip primary', 'Save');
  save.type = 'button';
  save.addEventListener('click', () => saveKeyForm(agent));
  const cancel = el('button', 'chip', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', () => putKeyFormAway(agent));
  form.append(field, save, cancel);
  return form;
}

function openKeyForm(agent) {
  if (keyEditing && keyEditing !== agent) emptyKeyField();
  keyEditing = agent;
  keyCancel = () => putKeyFormAway(agent);
  redrawKeys();
  const field = $('key-field');
  if (field) field.focus();
}

function emptyKeyField() {
  const field = $('key-field');
  if (field) field.value = '';
}

// Closes the form, emptied, and gives the keyboard to the row's Set or
// Replace button.
function putKeyFormAway(agent) {
  emptyKeyField();
  keyEditing = null;
  keyCancel = null;
  keyActed = agent;
  redrawKeys();
  const b = keySetButton(agent);
  if (b) b.focus();
}

function saveKeyForm(agent) {
  const field = $('key-field');
  const text = field ? field.value.trim() : '';
  putKeyFormAway(agent);
  if (text) send({ cmd: 'keySet', id: agent, text });
}

// Redraws the list wherever it is on screen, keeping the keyboard where it
// was, else on the row last acted on; an open key field takes it.
function redrawKeys() {
  const box = $('keys-list');
  if (!box) return;
  keepFocus(() => renderKeysList(box), () => (keyActed ? keySetButton(keyActed) : null));
  const field = $('key-field');
  if (field && document.activeElement !== field) field.focus();
}

// Every `keys` answer: the sheet, or the Settings section, when on screen.
function renderKeys(msg) {
  apiKeys = msg && typeof msg === 'object' ? msg : { items: [] };
  redrawKeys();
  const box = $('settings-dud-key');
  if (box && keysSheetOnShow() && !box.hasChildNodes()) fillDudBox(box);
}

function escapeKeyForm() {
  const field = $('key-field');
  if (!keyCancel || !field || document.activeElement !== field) return false;
  keyCancel();
  return true;
}

// The API keys section of Settings: heading, the list, and the TypeSafe box.
function settingsKeys(pane) {
  if (typeof settingsHead === 'function') settingsHead(pane, 'API keys');
  else pane.append(el('h2', 'keys-head', 'API keys'));
  const host = el('div', 'keys-host');
  host.id = 'settings-host';
  pane.append(host);
  renderKeysList(host);
  const box = el('div', 'keys-dud');
  box.id = 'settings-dud-key';
  fillDudBox(box);
  pane.append(box);
}

// ---- Keyboard: state

let keybindEditing = '';   // the action whose chord is being recorded
let keybindError = null;   // { id, text } shown under that action's row

const KEYBIND_LEDE = "Shortcuts for this window's own controls: panes, tabs, agents and the rest. " +
  'Your terminal tool keeps its own shortcuts for what you type inside a pane, and this does not touch those.';
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'OS']);
const CHORD_ARROWS = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓' };

// ---- Writing a chord from a key press

// The chord a keydown is, written as the key table writes chords; '' for a
// modifier pressed alone. The key is read the way the key dispatch reads it
// (the physical letter on layouts that do not type Latin ones), so that a
// recorded chord is one the dispatch finds.
function chordFromKeydown(e) {
  const raw = String(e.key || '');
  if (!raw || MODIFIER_KEYS.has(raw)) return '';
  const read = keyOfEvent(e);
  let key;
  if (raw === '+') key = '=';
  else if (CHORD_ARROWS[raw]) key = CHORD_ARROWS[raw];
  else if (raw === ' ' || raw === 'Spacebar') key = 'Space';
  else if (raw === 'Escape' || raw === 'Esc') key = 'Esc';
  else if ([...raw].length === 1) key = read.key.toUpperCase();
  else key = raw;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (read.shift) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  parts.push(key);
  return parts.join('+');
}

// Whether a chord would still reach the terminal: no Ctrl, no Alt, and not
// a function key, Esc or Tab.
function chordReachesTerminal(chord) {
  const parts = String(chord).split('+');
  const key = parts[parts.length - 1];
  if (parts.includes('Ctrl') || parts.includes('Alt')) return false;
  return !/^F([1-9]|1[0-9])$/.test(key) && key !== 'Esc' && key !== 'Tab';
}

// The first other action in the key table holding the same chord.
function chordHolder(id, chord) {
  const sig = signatureOf(chord);
  if (!sig) return null;
  return keyTable.find((k) => k.id !== id && signatureOf(k.keys) === sig) || null;
}

// ---- Recording

function recordingKey() {
  if (!keybindEditing) return false;
  // A recording whose button has gone (the sheet closed, the section left)
  // must not hold the keyboard.
  if (!$('set-keybind-' + keybindEditing)) {
    keybindEditing = '';
    return false;
  }
  return true;
}

function startKeybindCapture(id) {
  keybindEditing = id;
  keybindError = null;
  redrawKeybindings();
}

function cancelKeybindCapture() {
  if (!keybindEditing) return;
  keybindEditing = '';
  redrawKeybindings();
}

function keybindCaptureKey(e) {
  const id = keybindEditing;
  if (!id) return;
  claimKey(e);
  if (e.isComposing || e.repeat) return;
  if (e.key === 'Escape') {
    cancelKeybindCapture();
    return;
  }
  if (e.key === 'Backspace' || e.key === 'Delete') {
    finishKeybindCapture(id, '');
    return;
  }
  const chord = chordFromKeydown(e);
  if (!chord) return;
  if (chordReachesTerminal(chord)) {
    keybindEditing = '';
    keybindError = { id, text: chord + " would still reach the agent's terminal; add Ctrl or Alt, or use a function key." };
    redrawKeybindings();
    return;
  }
  finishKeybindCapture(id, chord);
}

function finishKeybindCapture(id, chord) {
  keybindEditing = '';
  keybindError = null;
  const holder = chord ? chordHolder(id, chord) : null;
  if (holder) keybindError = { id, text: chord + ' is already ' + (holder.label || holder.id) };
  else send({ cmd: 'setKeybinding', id, text: chord });
  redrawKeybindings();
}

// ---- The Keyboard section

function settingsKeybindings(pane) {
  const box = el('div', 'keybind-section');
  box.id = 'keybind-section';
  pane.append(box);
  drawKeybindings(box);
}

function redrawKeybindings() {
  const box = $('keybind-section');
  if (!box) return;
  keepFocus(() => drawKeybindings(box), () => (keybindEditing ? $('set-keybind-' + keybindEditing) : null));
}

function keybindShown() {
  return keyTable.filter((k) => !newInterfaceOnly(k.id));
}

function drawKeybindings(box) {
  box.replaceChildren();
  if (typeof settingsHead === 'function') settingsHead(box, 'Keyboard', KEYBIND_LEDE);
  else box.append(el('h2', 'keys-head', 'Keyboard'), el('p', 'keys-lede', KEYBIND_LEDE));

  const shown = keybindShown();
  const all = el('button', 'chip', 'Reset every shortcut to its default');
  all.type = 'button';
  all.id = 'reset-keybinds';
  all.disabled = !shown.some((k) => k.overridden);
  all.addEventListener('click', () => {
    confirmDialog({
      title: 'Put every shortcut in this window back to its default?',
      action: 'Reset every shortcut',
      danger: true,
    }, () => send({ cmd: 'resetKeybindings' }));
  });
  box.append(keybindSettingRow('Every shortcut', 'Undoes every remapping made here, for every action at once.', all));

  let section = null;
  let group = null;
  for (const entry of shown) {
    if (entry.section !== section || !group) {
      section = entry.section;
      box.append(el('h3', 'keybind-group', section || ''));
      group = el('div', 'keybind-rows');
      box.append(group);
    }
    group.append(keybindRow(entry));
  }
}

function keybindSettingRow(label, desc, control) {
  if (typeof settingRow === 'function') {
    const row = settingRow(label, desc, control);
    if (row instanceof Node) return row;
  }
  const row = el('div', 'keybind-all');
  const words = el('div', 'keybind-all-text');
  const d = el('div', 'keybind-all-desc', desc);
  d.id = control.id + '-desc';
  control.setAttribute('aria-describedby', d.id);
  words.append(el('div', 'keybind-all-label', label), d);
  row.append(words, control);
  return row;
}

function keybindRow(entry) {
  const row = el('div', 'keybind-row');
  row.dataset.key = entry.id;
  const label = entry.label || entry.id;
  row.append(el('span', 'keybind-label', label));
  const keys = String(entry.keys || '');
  if (keys.includes('…')) {
    row.append(el('span', 'keybind-range', keys));
  } else {
    const recording = keybindEditing === entry.id;
    const chord = el('button', 'keybind-chord', recording ? 'Press a key…' : keys || 'No binding');
    chord.type = 'button';
    chord.id = 'set-keybind-' + entry.id;
    chord.classList.toggle('none', !keys && !recording);
    chord.classList.toggle('changed', !!entry.overridden);
    chord.classList.toggle('recording', recording);
    const said = recording ? 'press the new shortcut' : keys || 'no binding';
    chord.setAttribute('aria-label', label + ', ' + said + ' — press to change');
    chord.addEventListener('click', () => startKeybindCapture(entry.id));
    const reset = el('button', 'chip keybind-reset', 'Reset');
    reset.type = 'button';
    reset.setAttribute('aria-label', 'Reset ' + label + ' to its default');
    reset.disabled = !entry.overridden;
    reset.addEventListener('click', () => {
      if (keybindError && keybindError.id === entry.id) keybindError = null;
      send({ cmd: 'resetKeybinding', id: entry.id });
    });
    row.append(chord, reset);
  }
  if (keybindError && keybindError.id === entry.id) {
    const err = el('div', 'keybind-error', keybindError.text);
    err.setAttribute('role', 'alert');
    row.append(err);
  }
  return row;
}

// ---- Leaving, and the dispatch of answers

surfaceLeaveHooks.push((name) => {
  if (name !== 'keys' && name !== 'settings') return;
  emptyKeyField();
  keyEditing = null;
  keyCancel = null;
  keybindEditing = '';
  keybindError = null;
});

surfaceAgain('keys', () => () => {
  openKeys();
});

messageHandlers.keys = renderKeys;

// The TypeSafe key's answer redraws its row in the keys sheet; the Settings
// sheet redraws its own.
const dudKeyBeforeKeys = messageHandlers.dudKey;
messageHandlers.dudKey = (msg) => {
  if (dudKeyBeforeKeys) dudKeyBeforeKeys(msg);
  const box = $('settings-dud-key');
  if (box && keysSheetOnShow()) keepFocus(() => fillDudBox(box));
};

// A new key table redraws the Keyboard section where it is on screen, but
// never under a recording.
const keyTableBeforeKeys = messageHandlers.keyTable;
messageHandlers.keyTable = (msg) => {
  if (keyTableBeforeKeys) keyTableBeforeKeys(msg);
  if (!recordingKey()) redrawKeybindings();
};

views.openApiKeys = openKeys;
views.renderKeys = renderKeys;
views.renderKeysList = renderKeysList;
views.settingsKeys = settingsKeys;
views.escapeKeyForm = escapeKeyForm;
views.settingsKeybindings = settingsKeybindings;
views.recordingKey = recordingKey;
views.keybindCaptureKey = keybindCaptureKey;
views.cancelKeybindCapture = cancelKeybindCapture;
// A section shown afresh starts clean: no chord being taken, no refusal left
// from before, no key list or key form from an earlier visit.
views.keybindingsShown = () => {
  keybindEditing = '';
  keybindError = null;
};
views.keysShown = () => {
  apiKeys = null;
  keyEditing = null;
  keyCancel = null;
};
views.chordFromKeydown = chordFromKeydown;
