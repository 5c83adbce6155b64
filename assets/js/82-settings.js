// The Settings sheet: one dialog with every setting, a list of sections under
// their group headings, a search over the sections' labels and words, and
// the section on show. Every control sends the same command the palette and
// the keys send and draws itself from the window's copy of the preferences,
// so the sheet follows a change made anywhere, another window included.
// Sections drawn by other features come in through `views`; a section whose
// drawing is not part of the page is left out of the list.

// needs: the view entry that draws the section, when another section of the
// page script does. Each section's words are matched by the search.
const SETTINGS_SECTIONS = [
  {
    id: 'general', group: 'Window', label: 'General',
    // The conflict radar's switch is in this section, so its words are too.
    words: 'desktop notifications notify browser blocked hints tips new panes defaults default auto approve read only auto review approval permission prompt conflict radar collide collision merge',
    draw: (pane) => settingsGeneral(pane),
  },
  {
    id: 'appearance', group: 'Window', label: 'Appearance',
    words: 'theme dark light system follow colour color accent swatch',
    draw: (pane) => settingsAppearance(pane),
  },
  {
    id: 'terminal', group: 'Window', label: 'Terminal',
    words: 'font size family typeface scrollback lines cursor blink block bar underline preview screen reader accessibility',
    draw: (pane) => settingsTerminal(pane),
  },
  {
    id: 'keybindings', group: 'Window', label: 'Keyboard',
    words: 'keybindings keyboard shortcuts shortcut remap rebind bindings keys chord conflict',
    needs: 'settingsKeybindings',
    draw: (pane) => view('settingsKeybindings', pane),
  },
  {
    id: 'agents', group: 'Agents', label: 'Agents & models',
    words: 'default agent agents model models every project roles role tier price usage limits spend status line claude subscription',
    needs: 'settingsAgents',
    draw: (pane) => view('settingsAgents', pane),
  },
  {
    // Listed once the catalog carries a routing view.
    id: 'routing', group: 'Agents', label: 'Routing',
    words: 'routing route rules rule helper spawn model models tier floor smallest smaller stronger strategy cost cheapest minimise cross agent agents history',
    needs: 'settingsRouting',
    when: () => !!view('routingShown'),
    draw: (pane) => view('settingsRouting', pane),
  },
  {
    id: 'keys', group: 'Agents', label: 'API keys',
    words: 'api keys key token secret typesafe dud',
    draw: (pane) => settingsKeysSection(pane),
  },
  {
    id: 'status', group: 'Agents', label: 'Status detection',
    words: 'status detection typesafe dud api key waiting blocked quiet pane terminal output third party',
    draw: (pane) => settingsStatus(pane),
  },
  {
    id: 'github', group: 'Connections', label: 'GitHub',
    words: 'github gh pull request issue pr ci actions checks workflow sign in install auth login',
    needs: 'settingsGithub',
    draw: (pane) => view('settingsGithub', pane),
  },
  {
    id: 'about', group: 'About', label: 'About & updates',
    words: 'about version versions update updates releases check install roll back rollback reinstall',
    draw: (pane) => settingsAbout(pane),
  },
];

const FONT_SUGGESTIONS = ['Cascadia Mono', 'Cascadia Code', 'JetBrains Mono', 'Fira Code', 'Consolas', 'SF Mono',
  'Menlo', 'Source Code Pro', 'Ubuntu Mono', 'DejaVu Sans Mono'];
const THEMES = [
  { value: '', key: 'dark', label: 'Dark' },
  { value: 'light', key: 'light', label: 'Light' },
  { value: 'system', key: 'system', label: 'Follow system' },
];
const SCROLLBACK_CHOICES = [1000, 5000, 10000, 25000, 50000, 100000, 200000];
const SCROLLBACK_MIN = 1000;
const SCROLLBACK_MAX = 200000;
const SCROLLBACK_ERROR = 'Scrollback has to be a whole number of lines from 1,000 to 200,000.';
const CURSOR_SHAPES = [
  { key: 'block', label: 'Block' },
  { key: 'bar', label: 'Bar' },
  { key: 'underline', label: 'Underline' },
];
const SETTINGS_NARROW = 640;

// Sheet state, kept between openings within one page load.
let settingsSection = 'general';
let settingsQuery = '';
let fontDraft = null;
let fontError = '';
let updateChecking = false;

// ---- Sections and search

function settingsAvailable() {
  return SETTINGS_SECTIONS.filter((s) => (!s.needs || typeof views[s.needs] === 'function') && (!s.when || s.when()));
}

// The sections whose label and words hold every blank-separated word of the
// query; all of them for an empty query.
function matchingSections(query, sections) {
  const list = sections || settingsAvailable();
  const pieces = String(query || '').trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!pieces.length) return list.slice();
  return list.filter((s) => {
    const hay = (s.label + ' ' + s.words).toLowerCase();
    return pieces.every((p) => hay.includes(p));
  });
}

function settingsOnShow() {
  return dialog === 'settings' && !$('overlay').hidden && !!overlayNow && overlayNow.name === 'settings' &&
    !!$('settings-pane');
}

function narrowSettings() {
  return document.documentElement.clientWidth <= SETTINGS_NARROW;
}

// ---- Opening and the frame

function openSettings(section) {
  const named = typeof section === 'string' && section !== '';
  dialog = 'settings';
  settingsQuery = '';
  openOverlay('Settings', 'settings');
  $('overlay-panel').classList.add('settings-panel');
  buildSettingsShell();
  showSettingsPage(named);
  showSettingsSection(named ? section : settingsSection, true);
  if (named && narrowSettings()) {
    $('settings-back').focus();
    return;
  }
  const tab = $('settings-tab-' + settingsSection);
  if (tab) tab.focus();
}

function buildSettingsShell() {
  const find = textField('set-input settings-search', 'settings-find', 'search', 'Find a setting', 'Find a setting');
  find.addEventListener('input', () => {
    settingsQuery = find.value;
    showSettingsPage(false);
    const matches = matchingSections(settingsQuery);
    if (matches.length && !matches.some((s) => s.id === settingsSection)) showSettingsSection(matches[0].id, false);
    else drawSettingsNav();
  });
  find.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'Enter') return;
    const tab = $('settings-tab-' + settingsSection);
    if (!tab) return;
    e.preventDefault();
    tab.focus();
  });
  const head = $('overlay-head');
  head.insertBefore(find, head.querySelector('.overlay-help') || $('overlay-close'));

  const frame = el('div', 'settings-frame');
  frame.id = 'settings-frame';
  const nav = el('div', 'settings-nav');
  const tabs = el('div', 'settings-tabs');
  tabs.id = 'settings-tabs';
  tabs.setAttribute('role', 'tablist');
  tabs.setAttribute('aria-orientation', 'vertical');
  tabs.setAttribute('aria-label', 'Sections');
  nav.append(tabs);
  const page = el('div', 'settings-page');
  const back = el('button', 'settings-back', '← All settings');
  back.id = 'settings-back';
  back.type = 'button';
  back.addEventListener('click', () => {
    showSettingsPage(false);
    const tab = $('settings-tab-' + settingsSection);
    if (tab) tab.focus();
  });
  const pane = el('div', 'settings-section-pane');
  pane.id = 'settings-pane';
  pane.setAttribute('role', 'tabpanel');
  page.append(back, pane);
  frame.append(nav, page);
  overlayBody().append(frame);
}

// Narrow windows show the list or the section; "at-page" picks the section.
function showSettingsPage(on) {
  const frame = $('settings-frame');
  if (frame) frame.classList.toggle('at-page', !!on);
}

function drawSettingsNav() {
  const list = $('settings-tabs');
  if (!list) return;
  const hadKeyboard = list.contains(document.activeElement);
  const matches = matchingSections(settingsQuery);
  list.replaceChildren();
  if (!matches.length) list.append(el('p', 'settings-none', 'No setting matches that.'));
  let group = '';
  for (const s of matches) {
    if (s.group !== group) {
      group = s.group;
      const h = el('div', 'settings-group', group);
      h.setAttribute('aria-hidden', 'true');
      list.append(h);
    }
    const on = s.id === settingsSection;
    const b = el('button', 'settings-tab', s.label);
    b.type = 'button';
    b.id = 'settings-tab-' + s.id;
    b.dataset.section = s.id;
    b.setAttribute('role', 'tab');
    b.setAttribute('aria-selected', String(on));
    b.setAttribute('aria-controls', 'settings-pane');
    b.tabIndex = on ? 0 : -1;
    b.addEventListener('click', () => {
      showSettingsPage(true);
      showSettingsSection(s.id, false);
      if (narrowSettings()) $('settings-back').focus();
    });
    b.addEventListener('keydown', settingsTabKey);
    list.append(b);
  }
  const current = $('settings-tab-' + settingsSection);
  if (!current) return;
  if (hadKeyboard) current.focus();
  if (typeof current.scrollIntoView === 'function') current.scrollIntoView({ block: 'nearest', inline: 'center' });
}

function settingsTabKey(e) {
  const tabs = [...$('settings-tabs').querySelectorAll('.settings-tab')];
  const at = tabs.indexOf(e.currentTarget);
  if (at < 0) return;
  const key = e.key === 'ArrowRight' ? 'ArrowDown' : e.key === 'ArrowLeft' ? 'ArrowUp' : e.key;
  const to = listStep(key, at, tabs.length, true);
  if (to === null) return;
  e.preventDefault();
  showSettingsSection(tabs[to].dataset.section, false);
  const tab = $('settings-tab-' + settingsSection);
  if (tab) tab.focus();
}

// Shows a section; fresh, or a section other than the one on show, starts it
// anew and asks the instance for what it lists.
function showSettingsSection(id, fresh) {
  const known = settingsAvailable().some((s) => s.id === id);
  const next = known ? id : 'general';
  const changed = next !== settingsSection;
  if (fresh || changed) {
    fontDraft = null;
    fontError = '';
    view('keybindingsShown');
    if (next === 'keys') {
      view('keysShown');
      send({ cmd: 'keys' });
    }
    // Which agents are installed may have changed since the catalog came.
    if (next === 'agents' || next === 'routing') send({ cmd: 'refreshAgents' });
    if (next === 'github') view('githubSettingsShown');
  }
  settingsSection = next;
  drawSettingsNav();
  drawSettingsPane();
  if (changed) $('settings-pane').scrollTop = 0;
}

function drawSettingsPane() {
  const pane = $('settings-pane');
  if (!pane) return;
  const s = settingsAvailable().find((x) => x.id === settingsSection) || SETTINGS_SECTIONS[0];
  pane.replaceChildren();
  pane.setAttribute('aria-label', s.label);
  s.draw(pane);
}

// Redraws the section on show after a preference changed. The API keys
// section draws from its own answers (a redraw would lose a key being typed).
function settingsChanged() {
  if (!settingsOnShow()) return;
  if (settingsSection === 'keys') return;
  keepFocus(() => drawSettingsPane(), '#settings-pane');
}

// ---- Drawing helpers shared with other sections

function settingsHead(pane, title, lede) {
  pane.append(el('h3', 'settings-title', title));
  if (lede) pane.append(el('p', 'settings-lede', lede));
}

function settingsSub(pane, title) {
  pane.append(el('h4', 'settings-sub', title));
}

// A row: label, description (linked to the control), an optional element
// under the description, and the control on the right.
function settingRow(label, desc, control, extra) {
  const row = el('div', 'setting-row');
  row.dataset.key = label;
  const text = el('div', 'setting-text');
  const named = el('div', 'setting-label', label);
  text.append(named);
  if (desc) {
    const d = el('div', 'setting-desc');
    if (desc instanceof Node) d.append(desc);
    else d.textContent = String(desc);
    if (control && control.id) {
      d.id = control.id + '-desc';
      control.setAttribute('aria-describedby', d.id);
    }
    text.append(d);
  }
  if (extra) text.append(extra);
  row.append(text);
  if (control) {
    if (!control.hasAttribute('aria-label') && !control.hasAttribute('aria-labelledby')) {
      // A button that says what it does keeps its words in its name, after
      // the setting's: "Hints Show them again".
      const words = control.tagName === 'BUTTON' && /[\p{L}\p{N}]/u.test(control.textContent || '');
      if (words && control.id) {
        named.id = control.id + '-label';
        control.setAttribute('aria-labelledby', named.id + ' ' + control.id);
      } else if (!words) {
        control.setAttribute('aria-label', label);
      }
    }
    const box = el('div', 'setting-control');
    box.append(control);
    row.append(box);
  }
  return row;
}

function switchControl(id, on, change) {
  const b = el('button', 'switch');
  b.type = 'button';
  b.id = id;
  b.setAttribute('role', 'switch');
  b.setAttribute('aria-checked', String(!!on));
  b.addEventListener('click', () => {
    if (b.disabled) return;
    change(!on);
  });
  return b;
}

// The box the API keys section's list is drawn into by its own feature.
function settingsHost(pane) {
  const host = el('div', 'settings-host');
  host.id = 'settings-host';
  pane.append(host);
  return host;
}

// A link inside the sheet to another section.
function settingsLink(id, text, section) {
  const a = el('button', 'settings-link', text);
  a.type = 'button';
  a.id = id;
  a.addEventListener('click', () => {
    showSettingsPage(true);
    showSettingsSection(section, false);
    const tab = narrowSettings() ? $('settings-back') : $('settings-tab-' + settingsSection);
    if (tab) tab.focus();
  });
  return a;
}

// A group of radio buttons, one tab stop; the arrows move and choose,
// wrapping around.
function radioGroup(id, name, items, current, choose, swatches) {
  const group = el('div', swatches ? 'swatches' : 'segmented');
  group.id = id;
  group.setAttribute('role', 'radiogroup');
  group.setAttribute('aria-label', name);
  const buttons = items.map((item) => {
    const checked = item.key === current;
    const b = el('button', swatches ? 'swatch' : 'seg', swatches ? '' : item.label);
    b.type = 'button';
    b.id = id + '-' + item.key;
    b.setAttribute('role', 'radio');
    b.setAttribute('aria-checked', String(checked));
    b.tabIndex = checked ? 0 : -1;
    if (swatches) {
      b.style.setProperty('--swatch', item.colour);
      b.setAttribute('aria-label', item.label);
      describe(b, item.label);
    }
    b.addEventListener('click', () => {
      if (item.key !== current) choose(item);
    });
    group.append(b);
    return b;
  });
  group.addEventListener('keydown', (e) => {
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    let step = 0;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') step = 1;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') step = -1;
    if (!step) return;
    e.preventDefault();
    const to = items[(at + step + items.length) % items.length];
    choose(to);
    const again = $(id + '-' + to.key);
    if (again) again.focus();
  });
  return group;
}

// ---- Calls into the window preferences, which put them into effect

function settingsSetOff(field, off) {
  view('setOff', field, off);
}

function settingsScreenReader(on) {
  view('setScreenReader', on);
}

function settingsScrollback(n) {
  view('chooseScrollback', n);
  settingsChanged();
}

// Sets a preference field here and marks it as sent, so an older echo does
// not move it back.
function settingsKeep(field, value) {
  prefs = { ...prefs, [field]: value };
  view('expectPref', field, value);
}

function settingsSwitchCommand(cmd, on) {
  const byCommand = {
    notifications: () => settingsSetOff('notificationsOff', !on),
    cursorBlink: () => settingsSetOff('cursorSteady', !on),
    updates: () => settingsSetOff('updatesOff', !on),
    screenReader: () => settingsScreenReader(on),
    autoReviewDefault: () => setAutoReviewDefault(on),
    conflictRadar: () => setConflictRadar(on),
    dudStatus: () => setDudStatus(on),
  };
  if (byCommand[cmd]) byCommand[cmd]();
  else send({ cmd, kind: on ? 'on' : 'off' });
}

// ---- General

function notificationsNote() {
  if (typeof Notification === 'undefined') return ' This browser does not offer them.';
  try {
    if (Notification.permission === 'denied') {
      return ' The browser has blocked them for this window: allow them in its site settings for this address.';
    }
  } catch {
    return ' This browser does not offer them.';
  }
  return '';
}

function setAutoReviewDefault(on) {
  settingsKeep('autoReviewDefault', on);
  send({ cmd: 'autoReviewDefault', kind: on ? 'on' : 'off' });
  notice(on ? 'New panes start with auto-approve read-only on' : 'New panes start with auto-approve read-only off');
  settingsChanged();
}

function setConflictRadar(on) {
  settingsKeep('conflictRadar', on);
  send({ cmd: 'conflictRadar', kind: on ? 'on' : 'off' });
  notice(on ? 'Panes whose work would conflict are now marked in their headers' : 'Conflict marks are turned off');
  settingsChanged();
}

const RADAR_WORDS = 'Off by default. When it is on, about every 15 seconds Quillmoor copies the changed files ' +
  'of the panes on screen that share a repository into a scratch folder in the system\'s temporary folder, ' +
  'and git merges the copies in memory to predict a conflict; your checkouts are left as they are. A pane ' +
  'with over 100 MB of changed files, or one file over 25 MB, is skipped. A pane whose work would conflict ' +
  'gets a chip naming the other pane, which lists its branch and up to 20 paths. Names, branches and paths ' +
  '(never what the files hold) are sent to every open window, paired devices included. It is a prediction, ' +
  'not a promise, and it needs git 2.38 or newer. The help page under Worktrees says what it costs and ' +
  'what it skips.';

function resetTipsNow() {
  settingsKeep('dismissedTips', []);
  send({ cmd: 'resetTips' });
  notice('The hints will show again where they apply');
  renderHints();
  settingsChanged();
}

function tipsSentAway(n) {
  if (!n) return 'None has been sent away.';
  return (n === 1 ? 'One has' : n + ' have') + ' been sent away.';
}

function settingsGeneral(pane) {
  settingsHead(pane, 'General', 'What the window tells you, and how new panes start.');

  settingsSub(pane, 'Notifications');
  pane.append(settingRow('Desktop notifications',
    'A notification when an agent stops to wait on you while this window is behind another.' + notificationsNote(),
    switchControl('set-notifications', !prefs.notificationsOff, (on) => settingsSetOff('notificationsOff', !on))));

  settingsSub(pane, 'New panes');
  pane.append(settingRow('Auto-approve read-only in new panes',
    'Only a command it is confident is read-only is let through without asking; anything else still asks. ' +
    'A pane opened by hand starts with this setting; a pane started from another one (a quillmoor spawn ' +
    'helper) starts the way that pane is set.',
    switchControl('set-auto-review-default', !!prefs.autoReviewDefault, setAutoReviewDefault)));

  settingsSub(pane, 'Conflict radar');
  const usable = !radarUnavailable && !radarChecking;
  const radar = switchControl('set-radar', !!prefs.conflictRadar && usable, setConflictRadar);
  let why = null;
  if (!usable) {
    radar.disabled = true;
    radar.setAttribute('aria-disabled', 'true');
    why = el('div', 'setting-note', radarChecking ? 'Checking the version of git.'
      : 'Not available on this machine: ' + radarUnavailable + '.');
    why.id = 'set-radar-why';
  }
  pane.append(settingRow("Show when two panes' work would conflict", RADAR_WORDS, radar, why));

  settingsSub(pane, 'Hints');
  const dismissed = (prefs.dismissedTips || []).length;
  const tips = el('button', 'chip', 'Show them again');
  tips.type = 'button';
  tips.id = 'set-tips';
  tips.disabled = dismissed === 0;
  tips.addEventListener('click', resetTipsNow);
  pane.append(settingRow('Hints',
    'One line under the tab bar about something on screen or a feature worth knowing, each sent away for good ' +
    'with its ×. ' + tipsSentAway(dismissed), tips));
}

// ---- Appearance

function chooseTheme(item) {
  settingsKeep('theme', item.value);
  applyTheme(prefs);
  send({ cmd: 'theme', text: item.value || 'dark' });
  notice('Theme: ' + item.label);
  settingsChanged();
}

function chooseAccent(item) {
  settingsKeep('accentColor', item.value);
  applyTheme(prefs);
  send({ cmd: 'accentColor', text: item.value });
  notice('Accent: ' + item.label);
  settingsChanged();
}

function settingsAppearance(pane) {
  settingsHead(pane, 'Appearance', "The window's palette and accent. The terminal has its own section.");
  const theme = THEMES.find((t) => t.value === (prefs.theme || '')) || THEMES[0];
  pane.append(settingRow('Theme', "Follow system matches this computer's own light or dark setting, and changes with it.",
    radioGroup('set-theme', 'Theme', THEMES, theme.key, chooseTheme)));
  const swatches = ACCENTS.map((a) => ({ ...a, key: a.value || 'cyan' }));
  pane.append(settingRow('Accent colour', 'A small fixed set, kept legible against either palette.',
    radioGroup('set-accent', 'Accent colour', swatches, accentOf(prefs.accentColor) || 'cyan', chooseAccent, true)));
}

// ---- Terminal

function keysFor(id) {
  const entry = keyEntry(id);
  return (entry && entry.keys) || '';
}

function formatLines(n) {
  return Number(n).toLocaleString('en-US');
}

// The scrollback list: the fixed choices and the current value, ascending.
function scrollbackChoices(current) {
  const list = SCROLLBACK_CHOICES.slice();
  if (Number.isFinite(current) && current > 0 && !list.includes(current)) list.push(current);
  return list.sort((a, b) => a - b);
}

// A whole number of lines in range, or null.
function scrollbackValue(text) {
  const raw = String(text === undefined || text === null ? '' : text).trim();
  if (!/^\d+$/.test(raw)) return null;
  const n = Number(raw);
  return n >= SCROLLBACK_MIN && n <= SCROLLBACK_MAX ? n : null;
}

function settingsPreview() {
  const box = el('div', 'settings-preview');
  box.id = 'set-preview';
  box.setAttribute('aria-hidden', 'true');
  box.style.fontFamily = view('terminalFont') || termFont();
  box.style.fontSize = fontSize + 'px';
  const prompt = () => el('span', 'pv-dim', '~/project $ ');
  const l1 = el('div', 'pv-line');
  l1.append(prompt(), document.createTextNode('git status --short'));
  const l2 = el('div', 'pv-line', ' M src/main.cpp');
  const l3 = el('div', 'pv-line');
  const cursor = el('span', 'pv-cursor ' + cursorShape() + (cursorBlinks() ? ' blink' : ''), ' ');
  l3.append(prompt(), cursor);
  box.append(l1, l2, l3);
  return box;
}

function applyFontField(field) {
  const text = field.value;
  const current = prefs.fontFamily || '';
  if (text.trim() === current && !fontError) {
    fontDraft = null;
    return;
  }
  fontError = view('chooseFontFamily', text) || '';
  fontDraft = fontError ? text : null;
  settingsChanged();
}

function settingsTerminal(pane) {
  settingsHead(pane, 'Terminal', "Every pane's terminal. Changes apply to open panes at once.");
  pane.append(settingsPreview());

  const stepper = el('div', 'stepper');
  stepper.id = 'set-font-stepper';
  stepper.setAttribute('role', 'group');
  const down = el('button', 'set-step');
  down.type = 'button';
  down.id = 'set-font-down';
  down.append(iconEl('minus'));
  down.setAttribute('aria-label', 'Smaller');
  describe(down, 'Smaller');
  down.disabled = fontSize <= FONT_MIN;
  down.addEventListener('click', () => runAction('fontDown'));
  const value = el('span', 'value', fontSize + ' px');
  value.id = 'set-font-size';
  const up = el('button', 'set-step');
  up.type = 'button';
  up.id = 'set-font-up';
  up.append(iconEl('plus'));
  up.setAttribute('aria-label', 'Larger');
  describe(up, 'Larger');
  up.disabled = fontSize >= FONT_MAX;
  up.addEventListener('click', () => runAction('fontUp'));
  stepper.append(down, value, up);
  const chords = [keysFor('fontUp'), keysFor('fontDown'), keysFor('fontReset')];
  const sizeDesc = chords.every(Boolean) ? 'Also ' + chords[0] + ' and ' + chords[1] + ', with ' + chords[2] + ' to go back.' : '';
  pane.append(settingRow('Font size', sizeDesc, stepper));

  const font = textField('set-input', 'set-font-family', 'text', 'Default');
  font.dataset.keepTyped = '1';
  font.setAttribute('list', 'set-fonts');
  font.value = fontDraft !== null ? fontDraft : prefs.fontFamily || '';
  font.addEventListener('input', () => {
    fontDraft = font.value;
  });
  font.addEventListener('change', () => applyFontField(font));
  font.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    applyFontField(font);
  });
  let refusal = null;
  if (fontError) {
    font.setAttribute('aria-invalid', 'true');
    refusal = el('div', 'setting-alert', fontError);
    refusal.id = 'set-font-error';
    refusal.setAttribute('role', 'alert');
  }
  pane.append(settingRow('Font', 'Any monospaced font on this computer, by its name. Empty is the default.', font, refusal));
  const fonts = el('datalist');
  fonts.id = 'set-fonts';
  for (const name of FONT_SUGGESTIONS) {
    const o = el('option');
    o.value = name;
    fonts.append(o);
  }
  pane.append(fonts);

  const lines = termScrollback();
  const select = el('select', 'set-select');
  select.id = 'set-scrollback';
  for (const n of scrollbackChoices(lines)) {
    const o = el('option', '', formatLines(n) + ' lines');
    o.value = String(n);
    o.selected = n === lines;
    select.append(o);
  }
  select.addEventListener('change', () => settingsScrollback(Number(select.value)));
  pane.append(settingRow('Scrollback', 'Lines each pane keeps to scroll back through. More costs memory in every pane.', select));

  const other = el('input', 'set-input set-number');
  other.id = 'set-scrollback-custom';
  other.dataset.keepTyped = '1';
  other.type = 'number';
  other.min = String(SCROLLBACK_MIN);
  other.max = String(SCROLLBACK_MAX);
  other.step = '1';
  other.placeholder = 'Other';
  other.setAttribute('aria-label', 'Other scrollback, in lines');
  other.addEventListener('change', () => {
    // A cleared field is no value; text the field cannot read is a wrong one.
    if (other.value.trim() === '' && !(other.validity && other.validity.badInput)) return;
    const n = scrollbackValue(other.value);
    if (n === null) {
      notice(SCROLLBACK_ERROR, true);
      return;
    }
    other.value = '';
    settingsScrollback(n);
  });
  pane.append(settingRow('Other scrollback', 'Any whole number of lines from 1,000 to 200,000, when the list above has no fit.', other));

  pane.append(settingRow('Cursor', 'The shape of the cursor in every terminal.',
    radioGroup('set-cursor', 'Cursor', CURSOR_SHAPES, cursorShape(), (item) => view('chooseCursorStyle', item.key))));

  let still = false;
  try {
    still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    still = false;
  }
  pane.append(settingRow('Blinking cursor',
    still ? 'Your system asks for less motion, so the cursors stay still whatever this says.' : '',
    switchControl('set-cursor-blink', !prefs.cursorSteady, (on) => settingsSetOff('cursorSteady', !on))));

  pane.append(settingRow('Screen reader support',
    'Lets a screen reader read what the agents write. Each terminal keeps a copy of its lines for it, which slows them a little.',
    switchControl('set-screen-reader', !!prefs.screenReader, settingsScreenReader)));
}

// ---- API keys

// The keys feature draws the section (heading, its list in the host box, and
// the TypeSafe key box); without it the section still holds the TypeSafe key.
function settingsKeysSection(pane) {
  if (typeof views.settingsKeys === 'function') {
    view('settingsKeys', pane);
    return;
  }
  settingsHead(pane, 'API keys');
  settingsHost(pane);
  const box = el('div', 'settings-dud-key');
  box.id = 'settings-dud-key';
  box.append(dudKeyRow());
  pane.append(box);
}

// ---- Status detection

function askDudKeyOnce() {
  if (dudKeyAsked || remoteWindow) return;
  dudKeyAsked = true;
  send({ cmd: 'dudKey', kind: 'get' });
}

function dudKeyLink() {
  askDudKeyOnce();
  let status = 'checking';
  if (remoteWindow) status = 'set on the machine Quillmoor runs on';
  else if (dudKeyInfo) status = dudKeyInfo.set || dudKeyInfo.env ? 'set' : 'not set';
  const row = settingRow('TypeSafe API key',
    'Used for the Dud setting below. It is set under API keys. Status: ' + status + '.',
    settingsLink('set-dud-key-link', 'Open API keys →', 'keys'));
  row.id = 'set-dud-key-row';
  return row;
}

function setDudStatus(on) {
  settingsKeep('dudStatus', on);
  send({ cmd: 'dudStatus', kind: on ? 'on' : 'off' });
  notice(on ? 'Recent terminal output may now be sent to TypeSafe to help read pane status'
    : 'Terminal output is no longer sent to TypeSafe');
  settingsChanged();
}

const DUD_STATUS_WORDS = 'Off by default. When it is on and a key is there (set under API keys, or ' +
  'TYPESAFE_API_KEY in the environment Quillmoor runs in), the last 30 lines, at most 2,000 bytes, of a ' +
  "pane's terminal output are sent to TypeSafe, a third party, whenever an agent that reports no status of " +
  'its own goes quiet and Quillmoor cannot tell whether it has finished or stopped on a question. Nothing ' +
  "else is sent: not the scrollback, the pane's name or its folder. API keys, tokens, password values and " +
  'secret file paths are taken out first, by their pattern, so a secret with no recognisable shape is still ' +
  'sent. Panes of agents that report their own status, and shell panes, are never sent. It can only turn a ' +
  'quiet pane into waiting or blocked, never the other way. It can be turned on only on the machine itself, ' +
  'not from a window reached through the relay.';

function settingsStatus(pane) {
  settingsHead(pane, 'Status detection',
    "Optional help from TypeSafe's Dud reading a pane's state. Off unless you turn it on; nothing is sent until then.");
  pane.append(dudKeyLink());
  pane.append(settingRow("Let TypeSafe's Dud help read pane status", DUD_STATUS_WORDS,
    switchControl('set-dud-status', !!prefs.dudStatus, setDudStatus)));
}

// ---- The TypeSafe key row

function dudKeyStatusText() {
  if (remoteWindow) return 'Set on the machine Quillmoor runs on, not from here.';
  if (!dudKeyInfo) return 'Checking…';
  if (dudKeyInfo.set && dudKeyInfo.env) return 'Set. It is used in place of TYPESAFE_API_KEY from the environment.';
  if (dudKeyInfo.set) return 'Set.';
  if (dudKeyInfo.env) return 'Not set here; TYPESAFE_API_KEY from the environment is used.';
  return 'Not set.';
}

const DUD_KEY_WORDS = "Used only for Status detection's Dud setting. Saving it sends nothing: that setting " +
  'stays off until you turn it on, and its own text says what is then sent, to TypeSafe, a third party. The ' +
  "key stays on this machine in Quillmoor's key store, is only ever sent to the TypeSafe API and is never " +
  'shown again. TYPESAFE_API_KEY from the environment is used when none is set here. It can only be set on ' +
  'the machine itself.';

// The key is read from the field when it is sent and kept nowhere else.
function sendDudKey(field) {
  const key = field.value.trim();
  field.value = '';
  if (key) send({ cmd: 'dudKey', kind: 'set', text: key });
}

function dudKeyRow() {
  askDudKeyOnce();
  const status = el('div', 'setting-note', 'Key status: ' + dudKeyStatusText());
  status.id = 'set-dud-key-status';
  if (remoteWindow) {
    const row = settingRow('TypeSafe API key', DUD_KEY_WORDS, null, status);
    row.classList.add('dud-key-row');
    return row;
  }
  const stored = !!(dudKeyInfo && dudKeyInfo.set);
  const form = el('div', 'dud-key-form');
  const field = textField('set-input', 'set-dud-key-field', 'password',
    stored ? 'Paste a new key to replace it' : 'Paste your TypeSafe API key', 'TypeSafe API key');
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    sendDudKey(field);
  });
  const save = el('button', 'chip primary', stored ? 'Replace' : 'Save');
  save.type = 'button';
  save.id = 'set-dud-key-save';
  save.addEventListener('click', () => sendDudKey(field));
  form.append(field, save);
  if (stored) {
    const clear = el('button', 'chip danger', 'Clear');
    clear.type = 'button';
    clear.id = 'set-dud-key-clear';
    clear.addEventListener('click', () => {
      field.value = '';
      send({ cmd: 'dudKey', kind: 'clear' });
    });
    form.append(clear);
  }
  const under = el('div', 'dud-key-under');
  under.append(status, form);
  const row = settingRow('TypeSafe API key', DUD_KEY_WORDS, null, under);
  row.classList.add('dud-key-row');
  return row;
}

// A dudKey answer redraws the key row where it is, keeping the keyboard on
// the same control and leaving the rest of that surface as it is.
function redrawDudKey() {
  const box = $('settings-dud-key');
  if (!box || !settingsOnShow()) return;
  const active = document.activeElement;
  const keep = active && box.contains(active) && active.id ? active.id : '';
  box.replaceChildren(dudKeyRow());
  if (!keep) return;
  const again = $(keep);
  if (again && usable(again)) again.focus();
  else {
    const first = focusablesIn(box)[0];
    if (first) first.focus();
  }
}

// ---- About & updates

function settingsAbout(pane) {
  settingsHead(pane, 'About & updates', 'Which version is running, and getting another.');
  settingsSub(pane, 'Version');
  settingsVersion(pane);
}

function checkForUpdateNow() {
  if (updateChecking) return;
  updateChecking = true;
  settingsChanged();
  view('renderRecall');
  send({ cmd: 'checkForUpdate' });
}

function settingsVersion(pane) {
  // A build without the update dialog has nothing that looks for releases:
  // the row says so instead of offering a switch and a check that do nothing.
  if (!implemented('update')) {
    pane.append(settingRow('Check for updates', 'This build does not look for new releases yet.', null));
    return;
  }
  let buttons = null;
  if (!remoteWindow) {
    buttons = el('div', 'setting-buttons');
    const check = el('button', 'chip', updateChecking ? 'Checking…' : 'Check for updates now');
    check.type = 'button';
    check.id = 'set-check-update';
    check.disabled = updateChecking;
    check.addEventListener('click', checkForUpdateNow);
    buttons.append(check);
    const update = state && state.update;
    if (update && update.version && typeof views.openUpdate === 'function') {
      const install = el('button', 'chip primary', 'Install ' + update.version + '…');
      install.type = 'button';
      install.id = 'set-install';
      install.addEventListener('click', () => openFrom(() => view('openUpdate')));
      buttons.append(install);
    }
  }
  pane.append(settingRow('Check for updates',
    'Looks for new releases in the background and downloads them, to go in when you choose to restart. ' +
    'QUILLMOOR_UPDATE=off in the environment stops it whatever this says.',
    switchControl('set-updates', !prefs.updatesOff, (on) => settingsSetOff('updatesOff', !on)), buttons));
  if (!remoteWindow && typeof views.openVersions === 'function') {
    const versions = el('button', 'chip', 'Install a specific version…');
    versions.type = 'button';
    versions.id = 'set-versions';
    versions.addEventListener('click', () => openFrom(() => view('openVersions')));
    pane.append(settingRow('Roll back or reinstall',
      "Pick a previous release to install over this one, forward or back, or reinstall the version you're running now.",
      versions));
  }
}

// ---- Wiring into the page

surfaceAgain('settings', () => () => openSettings());
surfaceLeaveHooks.push(() => {
  const panel = $('overlay-panel');
  if (panel) panel.classList.remove('settings-panel');
});

messageHandlers.dudKey = (() => {
  const before = messageHandlers.dudKey;
  return (msg) => {
    if (typeof before === 'function') before(msg);
    redrawDudKey();
  };
})();

views.openSettings = openSettings;
views.settingsChanged = settingsChanged;
views.checkForUpdateNow = checkForUpdateNow;
views.settingsSection = () => settingsSection;
views.switchSetting = settingsSwitchCommand;
views.dudKeyRow = dudKeyRow;
views.redrawDudKey = redrawDudKey;
views.settingRow = settingRow;
views.switchControl = switchControl;
views.settingsHead = settingsHead;
views.settingsHost = settingsHost;
views.prefsApplied = (() => {
  const before = views.prefsApplied;
  return (p) => {
    if (typeof before === 'function') before(p);
    settingsChanged();
  };
})();
views.releaseUpdateCheck = (() => {
  const before = views.releaseUpdateCheck;
  return () => {
    if (typeof before === 'function') before();
    if (!updateChecking) return;
    updateChecking = false;
    settingsChanged();
    view('renderRecall');
  };
})();
