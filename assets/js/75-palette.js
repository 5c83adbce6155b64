// The command palette: a searchable list of every action the key table
// offers, a few entries the table may lack, setting switches, and the
// projects and tabs to go to; and its Go to mode, which lists only the
// surfaces there are to open.

const PAGE_ACTIONS = ['agents', 'changes', 'worktrees', 'history', 'github', 'remote', 'projects', 'settings', 'help', 'team', 'apiKeys'];
const PAL_GROUPS = ['Panes', 'Tabs', 'Agents', 'Go to', 'Finding your way', 'The window', 'Settings', 'Projects'];
const RECENT_MAX = 5;
const LIST_PAGE = 8;
const SETTINGS_WORDS = 'settings preferences options';

const ALSO_WORDS = {
  settings: 'settings preferences options scrollback font typeface terminal',
  fontUp: SETTINGS_WORDS,
  fontDown: SETTINGS_WORDS,
  fontReset: SETTINGS_WORDS,
  apiKeys: SETTINGS_WORDS,
  lockPane: 'lock unlock keep protect',
  paneInfo: 'id identifier identifiers details info information conversation session process pid peer path file copy',
  findPane: 'search locate where switch go id identifier conversation session process pid peer name project tab branch',
  recordPane: 'reveal show folder file manager record recording transcript log export save',
  openRecordings: 'reveal show folder file manager record recording transcript log export save',
  exportTranscript: 'reveal show folder file manager record recording transcript log export save',
  revealTranscript: 'reveal show folder file manager record recording transcript log export save',
  remote: 'remote access',
  history: 'history past conversations previous sessions',
  startTeam: 'manager roles planner worker reviewer team goal orchestrate',
  team: 'roster tasks task board kanban messages inbox agents roles manager worker reviewer assign',
};

// Entries the page offers even when the key table lacks them.
const PAL_EXTRAS = [
  { id: 'newAgentTabChoose', label: 'New agent tab (choose agent)…', group: 'Tabs' },
  { id: 'splitRightChoose', label: 'Split right (choose agent)…', group: 'Panes' },
  { id: 'apiKeys', label: 'API keys…', group: 'Go to', short: 'API keys' },
  { id: 'github', label: 'GitHub', group: 'Go to' },
  { id: 'goTo', label: 'Go to…', group: 'Go to' },
  { id: 'renameTab', label: 'Rename this tab…', group: 'Tabs' },
  { id: 'focusNextPane', label: 'Focus the next pane', group: 'Panes' },
  { id: 'focusPrevPane', label: 'Focus the previous pane', group: 'Panes' },
];

let palItems = [];
let palSel = 0;
let palRows = [];
let palHeads = [];
let palOnly = null;
let palOpener = null;
let palRecent = [];
let palWired = false;

function glossOf(label) {
  const at = label.indexOf(' — ');
  return at >= 0 ? { name: label.slice(0, at), gloss: label.slice(at + 3) } : { name: label, gloss: '' };
}

function actionCommand(id, label, group, short) {
  const { name, gloss } = glossOf(label);
  const surface = Object.values(SURFACES).find((s) => s.action === id);
  let now = '';
  if (id === 'fontUp' || id === 'fontDown' || id === 'fontReset') now = 'now ' + fontSize + 'px';
  if (id === 'toggleBroadcastMember') {
    const v = focusedPaneView();
    if (v) now = v.broadcast ? 'now in the broadcast set' : 'now out of the broadcast set';
  }
  const entry = keyEntry(id);
  return {
    id,
    label,
    name: short || name,
    gloss,
    short: short || '',
    group,
    keys: (entry && entry.keys) || '',
    now,
    also: ALSO_WORDS[id] || '',
    kind: surface && surface.present === 'sheet' ? 'sheet' : 'dialog',
    hint: '',
    run: () => runAction(id),
  };
}

function plainCommand(label, group, run, extra) {
  return { id: '', label, name: label, gloss: '', short: '', group, keys: '', now: '', also: '', kind: '', hint: '', run, ...(extra || {}) };
}

// Switches the settings section offers, through its own switch function
// when it is part of the page so that the same words are said.
function switchSetting(cmd, on) {
  if (typeof views.switchSetting === 'function') {
    view('switchSetting', cmd, on);
    return;
  }
  send({ cmd, kind: on ? 'on' : 'off' });
}

function settingCommands() {
  const out = [];
  const add = (label, run, also) => out.push(plainCommand(label, 'Settings', run, { also: SETTINGS_WORDS + (also ? ' ' + also : '') }));
  const notifOff = !!prefs.notificationsOff;
  add(notifOff ? 'Turn desktop notifications on' : 'Turn desktop notifications off', () => switchSetting('notifications', notifOff));
  const steady = !!prefs.cursorSteady;
  add(steady ? 'Make the terminal cursor blink' : 'Stop the terminal cursor blinking', () => switchSetting('cursorBlink', steady));
  const reader = !!prefs.screenReader;
  add(reader ? 'Turn screen reader support off' : 'Turn screen reader support on', () => {
    if (typeof views.setScreenReader === 'function') view('setScreenReader', !reader);
    else send({ cmd: 'screenReader', kind: reader ? 'off' : 'on' });
  }, 'accessibility');
  if ((prefs.dismissedTips || []).length) {
    add('Show the hints again', () => {
      prefs = { ...prefs, dismissedTips: [] };
      view('expectPref', 'dismissedTips', []);
      send({ cmd: 'resetTips' });
      renderHints();
      notice('The hints will show again where they apply');
    }, 'tips');
  }
  const updatesOff = !!prefs.updatesOff;
  add(updatesOff ? 'Turn update checks on' : 'Turn update checks off', () => switchSetting('updates', updatesOff));
  return out;
}

// Every command, built afresh from the key table, preferences and state.
function paletteCommands() {
  const out = [];
  const inTable = new Set();
  for (const k of keyTable) {
    inTable.add(k.id);
    if (k.noPalette || newInterfaceOnly(k.id) || !implemented(k.id)) continue;
    let label = k.label || k.id;
    const v = focusedPaneView();
    if (k.id === 'lockPane' && v && v.locked) label = 'Unlock pane';
    if (k.id === 'recordPane' && v && v.recording) label = 'Stop recording';
    const group = PAGE_ACTIONS.includes(k.id) ? 'Go to' : k.section || '';
    out.push(actionCommand(k.id, label, group, k.short));
  }
  for (const x of PAL_EXTRAS) {
    if (inTable.has(x.id) || !implemented(x.id)) continue;
    out.push(actionCommand(x.id, x.label, x.group, x.short));
  }
  out.push(...settingCommands());
  const s = state;
  for (const p of (s && s.projects) || []) {
    if (p.active) continue;
    const name = p.name || p.root;
    const waiting = Number(p.waiting) || 0;
    out.push(plainCommand('Switch to project: ' + name, 'Projects', () => send({ cmd: 'selectProject', root: p.root }),
      { hint: (waiting ? '▲ ' + waiting + ' waiting · ' : '') + p.root }));
    out.push(plainCommand('Split into project: ' + name, 'Projects', () => send({ cmd: 'splitPane', id: focusedPaneId(), dir: 'h', kind: 'agent', root: p.root }),
      { hint: p.root }));
  }
  const active = currentTab();
  const focused = focusedPaneId();
  ((s && s.tabs) || []).forEach((t, i) => {
    if (active && t.id === active.id) return;
    const title = t.title || 'tab ' + (i + 1);
    out.push(plainCommand('Go to tab: ' + title, 'Tabs', () => send({ cmd: 'selectTab', id: t.id }),
      { hint: t.attention ? '▲ an agent here is waiting' : '' }));
    out.push(plainCommand('Merge tab into this one: ' + title, 'Tabs', () => send({ cmd: 'mergeTab', id: t.id, target: active ? active.id : '', dir: 'h' })));
    if (focused) {
      out.push(plainCommand('Move this pane to tab: ' + title, 'Tabs', () => send({ cmd: 'movePaneToTab', id: focused, target: t.id })));
    }
  });
  return out;
}

function initialsOf(label) {
  return (String(label).toLowerCase().match(/[\p{L}\p{N}]+/gu) || []).map((w) => [...w][0]).join('');
}

// The matching commands, best first.
function paletteMatches(commands, query) {
  const q = String(query || '').trim().toLowerCase();
  const words = q.split(/\s+/).filter(Boolean);
  if (!words.length) return commands.slice();
  const searched = (c) => [c.label, c.short, c.also].join(' ').toLowerCase();
  const held = commands.filter((c) => {
    const text = searched(c);
    return words.every((w) => text.includes(w));
  });
  const starts = (c) => String(c.name).toLowerCase().startsWith(q) || String(c.label).toLowerCase().startsWith(q);
  const first = held.filter(starts);
  const rest = held.filter((c) => !starts(c));
  const listed = new Set(held);
  const byInitials = words.every((w) => [...w].length >= 2)
    ? commands.filter((c) => !listed.has(c) && words.every((w) => initialsOf(c.label).includes(w)))
    : [];
  return [...first, ...rest, ...byInitials];
}

// No query: the recent commands, then every group in its order.
function groupedCommands(commands) {
  const groups = [];
  const recent = [];
  for (const label of palRecent) {
    const c = commands.find((x) => x.label === label);
    if (c) recent.push(c);
  }
  if (recent.length) groups.push({ heading: 'Recent', items: recent });
  PAL_GROUPS.forEach((g) => {
    let items = commands.filter((c) => c.group === g);
    const goTo = items.filter((c) => c.id === 'goTo');
    if (goTo.length) items = [...goTo, ...items.filter((c) => c.id !== 'goTo')];
    if (items.length) groups.push({ heading: g, items });
  });
  return groups;
}

// The row a list key moves to, or null when the key is not the list's.
function listStep(key, at, count, fieldEmpty) {
  if (count <= 0) return null;
  const clamp = (n) => Math.max(0, Math.min(count - 1, n));
  if (key === 'ArrowDown') return clamp(at + 1);
  if (key === 'ArrowUp') return clamp(at - 1);
  if (key === 'PageDown') return clamp(at + LIST_PAGE);
  if (key === 'PageUp') return clamp(at - LIST_PAGE);
  if (fieldEmpty && key === 'Home') return 0;
  if (fieldEmpty && key === 'End') return count - 1;
  return null;
}

function paletteBox() {
  return $('palette-box') || document.querySelector('#palette .palette-panel');
}

function openPalette(onlyPages) {
  wirePalette();
  const a = document.activeElement;
  palOpener = a && a !== document.body ? a : null;
  hideTip();
  $('palette').hidden = false;
  $('palette-input').value = '';
  setPaletteMode(Array.isArray(onlyPages) ? onlyPages : null);
  $('palette-input').focus();
}

function closePalette() {
  $('palette').hidden = true;
  const back = palOpener;
  palOpener = null;
  if (back && back !== document.body && back.isConnected && isShown(back)) back.focus();
  else focusTerminal();
}

function setPaletteMode(only) {
  palOnly = only;
  const input = $('palette-input');
  input.placeholder = only ? 'Go to…' : 'Type a command…';
  $('palette-tag').hidden = !only;
  const box = paletteBox();
  if (box) box.classList.toggle('goto', !!only);
  palSel = 0;
  renderPalette();
}

function renderPalette() {
  const all = paletteCommands();
  const query = $('palette-input').value;
  const q = query.trim();
  let groups;
  if (palOnly) {
    const items = palOnly.map((id) => all.find((c) => c.id === id)).filter(Boolean);
    groups = [{ heading: '', items: q ? paletteMatches(items, q) : items }];
  } else if (q) {
    groups = [{ heading: '', items: paletteMatches(all, q) }];
  } else {
    groups = groupedCommands(all);
  }
  palItems = groups.flatMap((g) => g.items);
  if (palSel >= palItems.length) palSel = Math.max(0, palItems.length - 1);

  const foot = $('palette-foot') || document.querySelector('#palette .palette-foot');
  if (foot) foot.hidden = !!palOnly;
  $('palette-count').textContent = q ? palItems.length + ' of ' + all.length + ' commands' : all.length + ' commands';

  const list = $('palette-list');
  list.replaceChildren();
  palRows = [];
  palHeads = [];
  const input = $('palette-input');
  // The note for no match takes the list's place beside it: a list box holds
  // only options, and a reader would find a list of nothing.
  let empty = $('palette-empty');
  if (!empty) {
    empty = el('div', 'pal-empty');
    empty.id = 'palette-empty';
    list.after(empty);
  }
  empty.replaceChildren();
  empty.hidden = palItems.length > 0;
  list.hidden = !palItems.length;
  if (!palItems.length) {
    input.removeAttribute('aria-activedescendant');
    const strong = el('strong', '', (palOnly ? 'No page matches “' : 'No command matches “') + query + '”');
    empty.append(strong, el('div', 'pal-empty-hint', palOnly
      ? 'Go to lists the windows you can open. Backspace in an empty field goes back to every command.'
      : 'Try fewer letters, or the first letter of each word: “rp” finds Restart pane.'));
    return;
  }
  let index = 0;
  groups.forEach((g, gi) => {
    let headId = '';
    if (g.heading) {
      const head = el('div', 'pal-grp', g.heading);
      head.id = 'pal-grp-' + gi;
      head.setAttribute('aria-hidden', 'true');
      list.append(head);
      headId = head.id;
    }
    g.items.forEach((c, ci) => {
      const at = index++;
      const row = el('div', 'pal-row');
      row.id = 'pal-row-' + at;
      row.setAttribute('role', 'option');
      row.setAttribute('aria-selected', 'false');
      row.append(el('span', 'pal-name', c.name));
      if (c.name !== c.label) row.setAttribute('aria-description', c.label);
      if (ci === 0 && headId) row.dataset.head = headId;
      if (ci === 0 && g.heading) row.setAttribute('aria-describedby', headId);
      if (palOnly) row.append(el('span', 'pal-kind', c.kind));
      const right = el('span', 'pal-right');
      if (c.hint) right.append(el('span', 'pal-hint', c.hint));
      else if (!palOnly && !c.keys && !c.now && c.gloss) right.append(el('span', 'pal-gloss', c.gloss));
      if (c.now) right.append(el('span', 'pal-now', c.now));
      if (c.keys) right.append(keycaps(c.keys));
      if (right.childNodes.length || palOnly) row.append(right);
      // Only a pointer that moves highlights; a row scrolled under a still one does not.
      row.addEventListener('mousemove', () => {
        if (palSel !== at) highlightPalette(at);
      });
      row.addEventListener('click', () => runFromPalette(at));
      list.append(row);
      palRows.push(row);
    });
  });
  highlightPalette(palSel, true);
}

function highlightPalette(at, fresh) {
  const before = palRows[palSel];
  if (before && !fresh) {
    before.classList.remove('sel');
    before.setAttribute('aria-selected', 'false');
  }
  palSel = at;
  const row = palRows[at];
  if (!row) return;
  row.classList.add('sel');
  row.setAttribute('aria-selected', 'true');
  $('palette-input').setAttribute('aria-activedescendant', row.id);
  const head = row.dataset.head ? $(row.dataset.head) : null;
  if (head) head.scrollIntoView({ block: 'nearest' });
  row.scrollIntoView({ block: 'nearest' });
}

function runFromPalette(at) {
  const c = palItems[at];
  if (!c) return;
  closePalette();
  palRecent = [c.label, ...palRecent.filter((l) => l !== c.label)].slice(0, RECENT_MAX);
  c.run();
}

function paletteKey(e) {
  const input = $('palette-input');
  if (e.key === 'Escape') {
    claimKey(e);
    closePalette();
    return;
  }
  if (e.key === 'Backspace' && palOnly && !input.value) {
    claimKey(e);
    setPaletteMode(null);
    return;
  }
  const to = listStep(e.key, palSel, palItems.length, !input.value);
  if (to !== null) {
    claimKey(e);
    highlightPalette(to);
    return;
  }
  if (e.key === 'Enter') {
    claimKey(e);
    runFromPalette(palSel);
  }
}

function wirePalette() {
  if (palWired) return;
  palWired = true;
  const input = $('palette-input');
  input.addEventListener('input', () => {
    if (!palOnly && input.value.startsWith('>')) {
      input.value = input.value.slice(1).replace(/^\s+/, '');
      setPaletteMode(PAGE_ACTIONS);
      return;
    }
    palSel = 0;
    renderPalette();
  });
  $('palette').addEventListener('mousedown', (e) => {
    if (e.target === $('palette')) {
      e.preventDefault();
      closePalette();
    }
  });
}
