// The agents overview and the agent picker. The overview lists every pane of
// every open project, the ones that need a person first, or grouped by
// project with helpers under the pane that started them: with several
// projects open it is the one place that says where the pane asking for you
// is. The picker chooses the agent and model a new pane starts with, from the
// whole catalog the state carries, and can remember the choice, give an API
// agent its address, or start an agent in a role with a task.

const AGENTS_EVERY_MS = 1000;
const TIER_TIPS = {
  small: "Small: the least capable of this agent's models, and the cheapest. Enough for mechanical work.",
  mid: "Mid: this agent's everyday model.",
  top: "Top: the most capable of this agent's models, and the dearest.",
};
const PRICE_TIP = 'Input and output, per million tokens, as the provider published it. What you pay may differ.';
const CLOSE_FINISHED_TIP = 'Close every idle or exited pane here, in every open project, with no confirmation. A pane still waiting or working, one with background work still running, one whose last turn failed, and a locked pane are left alone.';

// Overview state.
let agentsMsg = null;
let agentsView = 'urgency';
let agentsKey = '';
let agentsAsked = 0;
let agentsTimer = 0;

// Picker state: what is open, the rows on screen, the item picked out
// before a redraw, and the starts in a role still waiting for their answer.
let picker = null;
let pickRows = [];
let pickKeep = null;
// Role starts awaiting their answer, by request id: the dialog opening that
// sent each (the picker, else the surface on show) and the task it sent.
const pendingRoleStarts = new Map();
// The socket a role start went out on while its answer is awaited: a second
// press meanwhile (a double click, a held Enter) starts no second agent. An
// answer, a refusal, a question about git's programs or a new connection
// ends the wait.
let roleStartOn = null;
function roleStartAwaited() {
  return roleStartOn !== null && roleStartOn === control;
}

function agentsOnShow() {
  return dialog === 'agents' && !$('overlay').hidden;
}

function pickerOnShow() {
  return dialog === 'agentPicker' && !$('overlay').hidden && !!picker;
}

function randomReq(prefix) {
  return prefix + Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
}

// ---- The catalog

function catalogItems() {
  return (catalog && Array.isArray(catalog.items) && catalog.items) || [];
}

// Whether an agent that talks to a model API runs in this build: only then
// is a stored API key of any use.
function apiAgentRuns() {
  return catalogItems().some((a) => a.runner === 'api' && !a.unbuilt);
}

function catalogRoles() {
  return (catalog && Array.isArray(catalog.roles) && catalog.roles) || [];
}

function choiceOf(c) {
  if (!c || typeof c !== 'object') return { agent: typeof c === 'string' ? c : '', model: '' };
  return { agent: c.agent || '', model: c.model || '' };
}

// The choice a pane starts with: the agent this run was started with
// (-agent) over any default; else the project's own when it names an agent
// or a model, else the one for every project.
function runChoice() {
  const run = catalog && typeof catalog.run === 'string' ? catalog.run : '';
  if (!run) return null;
  // The default's model goes with it when the default names the same agent.
  const def = savedDefault();
  return { agent: run, model: def.agent === run ? def.model : '' };
}

// The default of agents.json for this project: its own agent over the one
// for every project, and its model once it names either.
function savedDefault() {
  const every = choiceOf(catalog && catalog.default);
  const own = choiceOf(catalog && catalog.project);
  if (!own.agent && !own.model) return every;
  return { agent: own.agent || every.agent, model: own.model };
}

function defaultChoice() {
  const run = runChoice();
  if (run) return run;
  const p = choiceOf(catalog && catalog.project);
  if (p.agent || p.model) return p;
  return choiceOf(catalog && catalog.default);
}

function projectHasChoice() {
  const p = choiceOf(catalog && catalog.project);
  return !!(p.agent || p.model);
}

function findAgent(id) {
  return catalogItems().find((a) => a.id === id) || null;
}

function agentModels(a) {
  return (a && Array.isArray(a.models) && a.models) || [];
}

function modelLabel(m) {
  return (m && (m.name || m.id)) || 'Default';
}

function dollars(x) {
  const n = Number(x) || 0;
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}

// ---- The shared agent-and-model select

// The catalog's agents in the select of agent choices (the Make-baton
// dialog's): one entry per model of every agent, grouped by agent, valued
// agent id and model id joined by a line break, disabled for an agent that
// cannot start here.
function agentModelSelect(id, value, first) {
  const choices = catalogItems().map((a) => ({
    id: a.id,
    name: a.name,
    models: agentModels(a),
    default: a.defaultModel || '',
    unavailable: a.available ? '' : 'not installed',
    unbuilt: a.unbuilt,
    install: a.install,
  }));
  const sel = agentSelect(choices, value, first && first.label);
  sel.className = 'set-input agent-select';
  sel.id = id;
  return sel;
}

function splitChoice(value) {
  const v = String(value || '');
  const cut = v.indexOf('\n');
  return cut >= 0 ? { agent: v.slice(0, cut), model: v.slice(cut + 1) } : { agent: v, model: '' };
}

// ---- Overview: opening and following

function openAgents() {
  dialog = 'agents';
  agentsView = 'urgency';
  openOverlay('Agents', 'status');
  overlayBody().append(el('p', 'ag-note', 'Loading…'));
  clearTimeout(agentsTimer);
  agentsTimer = 0;
  agentsAsked = Date.now();
  send({ cmd: 'agents' });
}

function agentsKeyOf(s) {
  return ((s && s.projects) || []).map((p) => [p.root, p.waiting || 0, p.working || 0, p.tabs || 0, p.panes || 0].join(':')).join('|');
}

function followAgents(s) {
  const key = agentsKeyOf(s);
  if (key === agentsKey) return;
  agentsKey = key;
  askAgents();
}

function askAgents() {
  clearTimeout(agentsTimer);
  agentsTimer = 0;
  if (!agentsOnShow()) return;
  const wait = AGENTS_EVERY_MS - (Date.now() - agentsAsked);
  if (wait > 0) {
    agentsTimer = setTimeout(() => {
      agentsTimer = 0;
      askAgents();
    }, wait);
    return;
  }
  agentsAsked = Date.now();
  send({ cmd: 'agents' });
}

// ---- Overview: drawing

function agentsItems() {
  return (agentsMsg && Array.isArray(agentsMsg.items) && agentsMsg.items) || [];
}

function paneWord(n) {
  return n === 1 ? '1 pane' : n + ' panes';
}

function renderAgents() {
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'ag');
  body.append(root);
  const items = agentsItems();
  if (!items.length) {
    root.append(el('p', 'ag-note', 'No panes open.'));
  } else {
    const tabs = el('div', 'ag-views');
    tabs.setAttribute('role', 'tablist');
    tabs.setAttribute('aria-label', 'How to arrange the panes');
    const views2 = [{ id: 'urgency', label: 'By urgency' }, { id: 'project', label: 'By project' }];
    for (const v of views2) {
      const b = el('button', 'ag-view' + (v.id === agentsView ? ' on' : ''), v.label);
      b.type = 'button';
      b.id = 'agents-view-' + v.id;
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', String(v.id === agentsView));
      b.tabIndex = v.id === agentsView ? 0 : -1;
      b.addEventListener('click', () => chooseAgentsView(v.id));
      b.addEventListener('keydown', (e) => {
        if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
        e.preventDefault();
        const other = views2.find((x) => x.id !== agentsView);
        chooseAgentsView(other.id);
        const nb = $('agents-view-' + other.id);
        if (nb) nb.focus();
      });
      tabs.append(b);
    }
    root.append(tabs);
    const ids = new Set(items.map((i) => i.paneId));
    if (agentsView === 'project') {
      const groups = new Map();
      for (const it of items) {
        const k = it.project || '';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(it);
      }
      const names = [...groups.keys()].sort((a, b) => a.localeCompare(b));
      for (const name of names) {
        const list = groups.get(name);
        const sec = agentsSection(root, name + ' · ' + paneWord(list.length));
        const here = new Set(list.map((i) => i.paneId));
        const kids = new Map();
        const tops = [];
        for (const it of list) {
          if (it.parent && here.has(it.parent) && it.parent !== it.paneId) {
            if (!kids.has(it.parent)) kids.set(it.parent, []);
            kids.get(it.parent).push(it);
          } else {
            tops.push(it);
          }
        }
        const seen = new Set();
        const walk = (it, depth) => {
          if (seen.has(it.paneId)) return;
          seen.add(it.paneId);
          sec.append(agentRow(it, items, ids, depth));
          for (const k of kids.get(it.paneId) || []) walk(k, depth + 1);
        };
        for (const t of tops) walk(t, 0);
        for (const it of list) walk(it, 0);
      }
    } else {
      const sec = agentsSection(root, paneWord(items.length));
      for (const it of items) sec.append(agentRow(it, items, ids, 0));
    }
  }
  const foot = el('div', 'ag-foot');
  const refresh = el('button', 'chip', 'Refresh');
  refresh.type = 'button';
  refresh.id = 'agents-refresh';
  refresh.addEventListener('click', () => {
    agentsAsked = Date.now();
    send({ cmd: 'agents' });
  });
  const team = el('button', 'chip', 'Team…');
  team.type = 'button';
  team.id = 'agents-team';
  team.hidden = remoteWindow;
  team.addEventListener('click', () => openFrom(() => view('openTeam')));
  const close = el('button', 'chip', 'Close finished panes');
  close.type = 'button';
  close.id = 'agents-close-finished';
  describe(close, CLOSE_FINISHED_TIP);
  close.addEventListener('click', () => runAction('closeFinishedPanes'));
  foot.append(refresh, team, close);
  root.append(foot);
}

function agentsSection(root, title) {
  const sec = el('section', 'ag-section');
  const h = el('h3', 'ag-head', title);
  sec.append(h);
  root.append(sec);
  return sec;
}

function chooseAgentsView(id) {
  if (id === agentsView) return;
  agentsView = id;
  keepFocus(() => renderAgents());
}

function agentRow(it, items, ids, depth) {
  const row = el('div', 'ag-row');
  row.dataset.key = it.paneId;
  if (depth) row.style.marginLeft = depth * 20 + 'px';
  if (it.active) row.classList.add('active');
  const st = it.activity || it.status || '';
  const main = el('button', 'ag-main');
  main.type = 'button';
  main.id = 'agent-row-' + it.paneId;
  const dot = el('span', 'dot ' + st);
  dot.setAttribute('aria-hidden', 'true');
  const words = el('span', 'ag-words');
  const first = el('span', 'ag-line1');
  const title = it.tab || it.name || '';
  const t = el('span', 'ag-title', title);
  describe(t, title);
  first.append(t, el('span', 'ag-project', it.project || ''));
  const second = el('span', 'ag-line2');
  second.append(el('span', 'ag-status', st));
  if (it.branch) second.append(el('span', 'branch', '⎇ ' + it.branch));
  if (it.dirty) {
    const d = el('span', 'ag-dirty', '● ' + it.dirty + ' uncommitted');
    describe(d, it.dirty + (it.dirty === 1 ? ' file' : ' files') + ' changed but not committed');
    second.append(d);
  }
  if (it.kind !== 'shell') {
    const v = paneViewOf(it.paneId);
    const agent = it.agent || (v && v.agent) || '';
    const model = it.agent ? it.model : v && v.model;
    if (agent) second.append(el('span', 'ag-agent', model ? agent + ' · ' + model : agent));
  }
  if (it.role) second.append(el('span', 'tag', roleName(it.role)));
  if (it.kind === 'shell') second.append(el('span', 'ag-shell', 'shell'));
  if (it.detail) second.append(el('span', 'ag-detail', it.detail));
  if (it.background) {
    // The pane header's badge: its label and its tooltip, the ages in it
    // made current each time the pointer comes.
    const b = el('span', 'ag-bg', '◔ ' + backgroundLabel(backgroundCounts(it)));
    b.dataset.tipLines = '1';
    b.dataset.tip = backgroundDetailTip(it);
    b.addEventListener('pointerenter', () => {
      b.dataset.tip = backgroundDetailTip(it);
    });
    second.append(b);
  }
  if (it.status === 'waiting' && it.waiting) {
    const w = el('span', 'ag-waiting', 'needs: ' + it.waiting);
    describe(w, 'What this pane is waiting on you for');
    second.append(w);
  } else if (it.status === 'blocked' && it.waiting) {
    const w = el('span', 'ag-waiting', it.waiting);
    describe(w, 'Why this pane stopped without finishing');
    second.append(w);
  }
  words.append(first, second);
  const when = el('span', 'ag-for', it.for ? howLong(it.for) : '');
  main.append(dot, words, when);
  main.addEventListener('click', () => revealAgent(it));
  row.append(main);
  if (it.parent) {
    const parent = items.find((p) => p.paneId === it.parent);
    if (parent && ids.has(it.parent)) {
      const link = el('button', 'ag-parent', '↳ helper of ' + (parent.tab || parent.name || ''));
      link.type = 'button';
      link.addEventListener('click', () => revealAgent(parent));
      row.append(link);
    } else {
      row.append(el('span', 'ag-parent plain', '↳ helper of another agent'));
    }
  }
  return row;
}

function paneViewOf(id) {
  return (state && state.panes && state.panes[id]) || null;
}

// Keys typed between the Enter that reveals a pane and the moment its
// terminal takes the keyboard (the pane may be in another project, whose
// terminals are drawn once the instance has switched) would go to the
// terminal on show, or nowhere: they are kept for the revealed pane, for at
// most REVEAL_KEYS_MS, and typed into it when its terminal is focused.
const REVEAL_KEYS_MS = 5000;
let revealKeys = null;

// The bytes a key typed while a reveal is pending stands for, or null for a
// key left alone (one with Ctrl, Alt or Meta, or one that types nothing).
function revealKeyText(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === 'Enter') return '\r';
  if (e.key === 'Escape') return '\x1b';
  if (e.key === 'Backspace') return '\x7f';
  if (e.key === 'Tab') return '\t';
  return [...e.key].length === 1 ? e.key : null;
}

// Keys held too long for a pane whose terminal never took the keyboard (it
// closed meanwhile, or the instance was slow) are not typed after all, as
// the user may have moved on; the user is told.
function giveUpRevealKeys(keys) {
  if (revealKeys === keys) revealKeys = null;
  if (keys.text) notice('The keys typed for that pane were not sent, because its terminal did not open in time', true);
}

// Wired once at start-up, ahead of every other key handler.
function wireRevealKeys() {
  document.addEventListener('keydown', (e) => {
    if (!revealKeys) return;
    if (Date.now() > revealKeys.until) {
      giveUpRevealKeys(revealKeys);
      return;
    }
    const text = revealKeyText(e);
    if (text === null) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    revealKeys.text += text;
  }, true);
}

views.terminalFocused = (rec) => {
  if (!revealKeys || revealKeys.id !== rec.id) return;
  const keys = revealKeys;
  if (Date.now() > keys.until) return giveUpRevealKeys(keys);
  revealKeys = null;
  if (keys.text) view('typeInto', rec, keys.text);
};

function revealAgent(it) {
  const keys = { id: it.paneId, text: '', until: Date.now() + REVEAL_KEYS_MS };
  revealKeys = keys;
  setTimeout(() => {
    if (revealKeys === keys) giveUpRevealKeys(keys);
  }, REVEAL_KEYS_MS + 50);
  send({ cmd: 'revealPane', root: it.root, node: it.tabId, id: it.paneId });
  closeOverlay();
}

messageHandlers.agents = (msg) => {
  agentsMsg = msg;
  if (agentsOnShow()) keepFocus(() => renderAgents());
};

// ---- Picker: opening

function chooseAgent(title, onPick, opts) {
  const o = opts || {};
  picker = {
    title: title || 'Choose an agent',
    onPick: typeof onPick === 'function' ? onPick : null,
    query: '',
    index: -1,
    open: new Set(),
    setDefault: !!o.setDefault,
    scope: o.scope === 'all' ? 'all' : '',
    address: null,
    roles: !!o.roles,
    role: '',
    task: '',
    worktree: false,
  };
  pickKeep = null;
  dialog = 'agentPicker';
  openOverlay(picker.title, 'agents');
  send({ cmd: 'refreshAgents' });
  drawPicker();
  const f = $('agent-filter');
  if (f) f.focus();
}

// ---- Picker: the rows

function pickerMatches(a, words) {
  if (!words.length) return true;
  const hay = [a.id, a.name, a.address || '', ...agentModels(a).map((m) => (m.id || '') + ' ' + (m.name || ''))].join(' ').toLowerCase();
  return words.every((w) => hay.includes(w));
}

function pickerItems(query, open) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  const matching = catalogItems().filter((a) => pickerMatches(a, words));
  const rows = [];
  const groups = [['Installed', matching.filter((a) => a.available)], ['Not installed', matching.filter((a) => !a.available)]];
  for (const [label, list] of groups) {
    if (!list.length) continue;
    rows.push({ kind: 'group', label });
    for (const a of list) {
      rows.push({ kind: 'agent', agent: a });
      if (!open.has(a.id)) continue;
      if (a.addressable && !remoteWindow) rows.push({ kind: 'address', agent: a });
      for (const m of agentModels(a)) rows.push({ kind: 'model', agent: a, model: m });
    }
  }
  return rows;
}

function rowKey(r) {
  if (!r) return '';
  return r.kind + '\u0000' + (r.agent ? r.agent.id : r.label) + '\u0000' + (r.model ? r.model.id : '');
}

function selectable(r) {
  return !!r && r.kind !== 'group';
}

function agentNote(a) {
  if (a.unbuilt) return a.unbuilt;
  if (a.addressable && !a.available) {
    if (a.address) return 'needs a key for ' + a.address + (remoteWindow ? ' - set one at the desk' : ' - set one under API keys…');
    return remoteWindow ? 'needs an address - give it one at the desk' : 'needs an address - press Enter to give it one';
  }
  if (!a.available) return a.install || 'not installed';
  if (a.addressable) return a.address || '';
  const n = agentModels(a).length;
  return n ? n + ' models' : '';
}

function isDefaultModel(a, m) {
  const def = defaultChoice();
  if (a.id === def.agent && def.model) return m.id === def.model;
  return m.id === a.defaultModel;
}

function pickerRowNode(r, i) {
  const node = el('div', 'pk-row pk-' + r.kind);
  node.id = 'pick-row-' + i;
  if (r.kind === 'group') {
    node.setAttribute('role', 'presentation');
    node.textContent = r.label;
    return node;
  }
  node.setAttribute('role', 'option');
  node.setAttribute('aria-selected', String(i === picker.index));
  if (i === picker.index) node.classList.add('on');
  const a = r.agent;
  if (r.kind === 'agent') {
    node.append(el('span', 'pk-caret', picker.open.has(a.id) ? '▾' : '▸'), el('span', 'pk-name', a.name || a.id));
    if (a.id === defaultChoice().agent) node.append(el('span', 'pk-default', 'default'));
    const note = agentNote(a);
    if (note) node.append(el('span', 'pk-note', note));
    if (!a.available) node.classList.add('missing');
  } else if (r.kind === 'address') {
    if (a.address) node.append(el('span', 'pk-name', 'Address: ' + a.address), el('span', 'pk-note', 'Enter to change it'));
    else node.append(el('span', 'pk-name', 'Give it an address…'), el('span', 'pk-note', 'Enter to type one'));
  } else {
    const m = r.model;
    node.append(el('span', 'pk-name', m.name || m.id || 'Default'));
    if (isDefaultModel(a, m)) node.append(el('span', 'pk-default', 'default'));
    if (m.tier) {
      const t = el('span', 'pk-tier', m.tier);
      if (TIER_TIPS[m.tier]) describe(t, TIER_TIPS[m.tier]);
      node.append(t);
    }
    if (m.note) node.append(el('span', 'pk-note', m.note));
    if (m.price) {
      const p = el('span', 'pk-price', '$' + dollars(m.price.in) + ' / $' + dollars(m.price.out) + ' per M tokens, checked ' + (m.price.checked || ''));
      describe(p, PRICE_TIP);
      node.append(p);
    }
  }
  node.addEventListener('mousemove', () => {
    if (picker.index === i) return;
    picker.index = i;
    markPickerRow();
  });
  node.addEventListener('click', () => {
    picker.index = i;
    takePickerRow(pickRows[i]);
  });
  return node;
}

function markPickerRow() {
  const list = $('agent-list');
  if (!list) return;
  for (const n of list.querySelectorAll('.pk-row[role="option"]')) {
    const on = n.id === 'pick-row-' + picker.index;
    n.classList.toggle('on', on);
    n.setAttribute('aria-selected', String(on));
    if (on && typeof n.scrollIntoView === 'function') n.scrollIntoView({ block: 'nearest' });
  }
  const f = $('agent-filter');
  if (f) {
    if (picker.index >= 0) f.setAttribute('aria-activedescendant', 'pick-row-' + picker.index);
    else f.removeAttribute('aria-activedescendant');
  }
  pickKeep = rowKey(pickRows[picker.index]);
}

// ---- Picker: drawing

function drawPicker() {
  if (!picker) return;
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'pk');
  body.append(root);
  if (catalog && catalog.err) root.append(el('p', 'pk-warn', catalog.err));
  if (picker.roles && catalogRoles().length) root.append(pickerRoleControl());

  const filter = textField('set-input pk-filter', 'agent-filter', 'text', 'Type to narrow the list…', 'Which agent');
  filter.setAttribute('role', 'combobox');
  filter.setAttribute('aria-expanded', 'true');
  filter.setAttribute('aria-controls', 'agent-list');
  filter.setAttribute('aria-autocomplete', 'list');
  filter.value = picker.query;
  filter.addEventListener('input', () => {
    picker.query = filter.value;
    picker.index = -1;
    pickKeep = null;
    redrawPicker();
  });
  filter.addEventListener('keydown', pickerKey);
  root.append(filter);

  const list = el('div', 'pk-list');
  list.id = 'agent-list';
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', 'Agents and models');
  pickRows = pickerItems(picker.query, picker.open);
  // The item picked out before the redraw is found again, so a catalog that
  // arrives while the arrows move never shifts the highlight.
  if (pickKeep) {
    const at = pickRows.findIndex((r) => rowKey(r) === pickKeep);
    if (at >= 0) picker.index = at;
  }
  if (picker.index >= pickRows.length) picker.index = pickRows.length - 1;
  if (picker.index < 0 || !selectable(pickRows[picker.index])) {
    const next = pickRows.findIndex((r, i) => i >= Math.max(0, picker.index) && selectable(r));
    picker.index = next >= 0 ? next : pickRows.findIndex(selectable);
  }
  pickRows.forEach((r, i) => {
    list.append(pickerRowNode(r, i));
    if (picker.address && r.kind === 'address' && r.agent.id === picker.address.id) list.append(addressForm());
    if (picker.address && r.kind === 'agent' && r.agent.id === picker.address.id && !picker.open.has(r.agent.id)) list.append(addressForm());
  });
  if (!pickRows.length) list.append(el('div', 'pk-empty', catalogItems().length ? 'No agent matches that.' : 'Reading the agents…'));
  root.append(list);
  if (picker.index >= 0) filter.setAttribute('aria-activedescendant', 'pick-row-' + picker.index);
  pickKeep = rowKey(pickRows[picker.index]);

  const foot = el('div', 'pk-foot');
  const label = el('label', 'pk-default-box');
  const box = el('input');
  box.type = 'checkbox';
  box.id = 'pick-set-default';
  box.checked = picker.setDefault;
  box.addEventListener('change', () => {
    picker.setDefault = box.checked;
  });
  label.append(box, document.createTextNode(' Set as default for'));
  describe(label, 'Remembers this choice in agents.json, so every pane opened without choosing starts with it.');
  const scope = el('select', 'set-input pk-scope');
  scope.id = 'pick-scope';
  scope.setAttribute('aria-label', 'Which projects the default is for');
  for (const [value, text] of [['', 'this project'], ['all', 'every project']]) {
    const o = el('option', '', text);
    o.value = value;
    o.selected = picker.scope === value;
    scope.append(o);
  }
  scope.addEventListener('change', () => {
    picker.scope = scope.value;
    picker.setDefault = true;
    box.checked = true;
  });
  foot.append(label, scope);
  if (projectHasChoice()) {
    const forget = el('button', 'chip', 'Use the default for every project');
    forget.type = 'button';
    forget.id = 'pick-forget';
    describe(forget, 'Forgets the agent chosen for this project, so it starts whatever every other project does.');
    forget.addEventListener('click', () => send({ cmd: 'setAgentDefault', agent: '', model: '' }));
    foot.append(forget);
  }
  const cancel = el('button', 'chip', 'Cancel');
  cancel.type = 'button';
  cancel.id = 'pick-cancel';
  cancel.addEventListener('click', () => dismissOverlay());
  foot.append(el('span', 'spacer'), cancel);
  root.append(foot);
}

function redrawPicker() {
  if (!pickerOnShow()) return;
  keepFocus(() => drawPicker(), '#agent-filter');
}

function addressForm() {
  const a = picker.address;
  const box = el('div', 'pk-address');
  const field = textField('set-input', 'agent-address', 'url', 'http://127.0.0.1:11434/v1', 'Address of ' + ((findAgent(a.id) || {}).name || a.id));
  field.value = a.text;
  field.addEventListener('input', () => {
    a.text = field.value;
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      saveAgentAddress();
    }
  });
  const save = el('button', 'chip primary', a.busy ? 'Saving…' : 'Save');
  save.type = 'button';
  save.id = 'agent-address-save';
  save.disabled = !!a.busy;
  save.addEventListener('click', () => saveAgentAddress());
  const row = el('div', 'pk-address-row');
  row.append(field, save);
  box.append(row);
  box.append(el('div', 'pk-hint', 'It starts with http:// or https://. A model server on this machine usually answers at http://127.0.0.1:11434/v1 or http://127.0.0.1:1234/v1. One on this machine needs no key. Saved empty, the address is taken away.'));
  if (a.error) {
    const err = el('div', 'pk-error', a.error);
    err.id = 'agent-address-error';
    err.setAttribute('role', 'alert');
    field.setAttribute('aria-describedby', err.id);
    field.setAttribute('aria-invalid', 'true');
    box.append(err);
  }
  return box;
}

function openAddress(a) {
  picker.address = { id: a.id, text: a.address || '', error: '', busy: false };
  redrawPicker();
  const f = $('agent-address');
  if (f) f.focus();
}

function saveAgentAddress() {
  const a = picker && picker.address;
  if (!a || a.busy) return;
  const agent = findAgent(a.id);
  const text = String(a.text || '').trim();
  if (agent && text === (agent.address || '')) {
    closeAddress();
    return;
  }
  a.error = '';
  a.busy = true;
  send({ cmd: 'setAgentAddress', id: a.id, text });
  redrawPicker();
}

function closeAddress() {
  picker.address = null;
  redrawPicker();
  const f = $('agent-filter');
  if (f) f.focus();
}

function addressAnswered(msg) {
  const a = picker && pickerOnShow() ? picker.address : null;
  if (!a || a.id !== msg.id) {
    if (msg.error) notice(msg.error, true);
    return;
  }
  a.busy = false;
  if (msg.error) {
    a.error = msg.error;
    redrawPicker();
    const f = $('agent-address');
    if (f) f.focus();
    return;
  }
  picker.address = null;
  pickKeep = 'agent\u0000' + msg.id + '\u0000';
  redrawPicker();
  const f = $('agent-filter');
  if (f) f.focus();
}

messageHandlers.agentAddress = addressAnswered;

// ---- Picker: keys and choice

function pickerKey(e) {
  const empty = !picker.query;
  if (e.key === 'Enter') {
    e.preventDefault();
    takePickerRow(pickRows[picker.index]);
    return;
  }
  if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && empty) {
    const r = pickRows[picker.index];
    if (!r || !r.agent) return;
    e.preventDefault();
    if (e.key === 'ArrowRight') picker.open.add(r.agent.id);
    else {
      picker.open.delete(r.agent.id);
      pickKeep = 'agent\u0000' + r.agent.id + '\u0000';
    }
    redrawPicker();
    return;
  }
  movePickerHighlight(e, empty);
}

function movePickerHighlight(e, empty) {
  const sel = pickRows.map((r, i) => (selectable(r) ? i : -1)).filter((i) => i >= 0);
  const at = sel.indexOf(picker.index);
  const to = listStep(e.key, at < 0 ? 0 : at, sel.length, empty);
  if (to === null) return false;
  e.preventDefault();
  picker.index = sel[to];
  markPickerRow();
  return true;
}

function takePickerRow(r) {
  if (!picker || !selectable(r)) return;
  const a = r.agent;
  if (a.unbuilt) {
    notice((a.name || a.id) + ' ' + a.unbuilt + '.', true);
    return;
  }
  if (r.kind === 'address') {
    openAddress(a);
    return;
  }
  if (a.addressable && !a.available) {
    if (remoteWindow) {
      notice((a.name || a.id) + (a.address ? ' needs a key for ' + a.address : ' needs an address') + ', which is given on the machine Quillmoor runs on.', true);
      return;
    }
    if (!a.address) {
      openAddress(a);
      return;
    }
    picker.open.add(a.id);
    redrawPicker();
    notice((a.name || a.id) + ' needs a key for ' + a.address + ': set one under API keys… in the command palette, or give it another address.', true);
    return;
  }
  if (!a.available) {
    notice((a.name || a.id) + ' is not installed. ' + (a.install || ''), true);
    return;
  }
  if (r.kind === 'agent' && !picker.open.has(a.id) && (agentModels(a).length || (a.addressable && !remoteWindow))) {
    picker.open.add(a.id);
    redrawPicker();
    return;
  }
  const model = r.kind === 'model' ? r.model.id || '' : picker.role ? '' : a.defaultModel || '';
  startPicked(a.id, model);
}

function sendDefault(agent, model) {
  const cmd = { cmd: 'setAgentDefault', agent, model };
  if (picker.scope === 'all') cmd.kind = 'all';
  send(cmd);
}

function startPicked(agent, model) {
  const role = picker.role ? catalogRoles().find((r) => r.id === picker.role) : null;
  if (role) {
    if (!String(picker.task || '').trim()) {
      notice('Give the ' + (role.name || role.id) + ' a task first', true);
      const t = $('pick-task');
      if (t) t.focus();
      return;
    }
    if (roleStartAwaited()) return;
    if (picker.setDefault && agent) sendDefault(agent, model);
    const id = randomReq('role-');
    pendingRoleStarts.set(id, { picker, surface: overlayNow, task: picker.task });
    roleStartOn = control;
    send(holdGitCommand({ cmd: 'startAgent', id, root: (state && state.root) || '', role: role.id, agent, model, task: picker.task, worktree: !!picker.worktree }));
    return;
  }
  if (picker.setDefault) sendDefault(agent, model);
  const run = picker.onPick;
  picker = null;
  closeOverlay();
  if (run) run(agent, model);
}

// ---- Picker: the Role control

// The agent and model a pane of this project starts with when nobody names
// one, as the instance decides it: the project's agent over the one for
// every project, and its model once it names either.
function projectDefault() {
  return runChoice() || savedDefault();
}

function roleChoice(role, agent, model) {
  const def = projectDefault();
  let a = agent || '';
  let m = model || '';
  if (!a && !m) a = role.agent || '';
  const finalAgent = a || def.agent;
  if (!m && role.model && finalAgent === (role.agent || def.agent)) m = role.model;
  const spec = findAgent(finalAgent);
  if (!m && role.tier && spec) {
    const t = agentModels(spec).find((x) => x.tier === role.tier);
    if (t) m = t.id;
  }
  if (!m) m = finalAgent === def.agent && def.model ? def.model : (spec && spec.defaultModel) || '';
  return { agent: finalAgent, model: m };
}

function roleChoiceWords(role) {
  const c = roleChoice(role, '', '');
  const spec = findAgent(c.agent);
  let s = c.agent ? ((spec && spec.name) || c.agent) + (c.model ? ' · ' + c.model : '') : 'the default agent';
  s += role.agent || role.model || role.tier ? ', the ' + (role.name || role.id) + " role's choice" : ", this project's default";
  return s;
}

function checkoutSentence(role) {
  if (role.worktree === 'own') return 'It expects a worktree and branch of its own, so the box is ticked; the branch is named from the task.';
  if (role.worktree === 'readonly') return 'It reads a branch and does not change it: name the branch in the task.';
  if (role.worktree === 'main') return "It works in the project's main checkout.";
  return '';
}

function pickerRoleControl() {
  const box = el('div', 'pk-role');
  const roles = catalogRoles();
  if (picker.role && !roles.some((r) => r.id === picker.role)) picker.role = '';
  const line = el('div', 'pk-role-line');
  const label = el('label', 'pk-role-label', 'Role');
  label.htmlFor = 'pick-role';
  const sel = el('select', 'set-input');
  sel.id = 'pick-role';
  const none = el('option', '', 'None');
  none.value = '';
  sel.append(none);
  for (const r of roles) {
    const o = el('option', '', r.name || r.id);
    o.value = r.id;
    o.selected = r.id === picker.role;
    sel.append(o);
  }
  sel.addEventListener('change', () => {
    picker.role = sel.value;
    const r = roles.find((x) => x.id === picker.role);
    picker.worktree = !!(r && r.worktree === 'own');
    redrawPicker();
  });
  line.append(label, sel);
  box.append(line);
  const role = roles.find((r) => r.id === picker.role);
  if (!role) return box;
  if (role.description) box.append(el('p', 'pk-role-desc', role.description));
  const task = el('textarea', 'set-input pk-task');
  task.id = 'pick-task';
  task.rows = 2;
  task.placeholder = 'What should it do?';
  task.setAttribute('aria-label', 'Task for the ' + (role.name || role.id));
  task.value = picker.task;
  task.addEventListener('input', () => {
    picker.task = task.value;
  });
  task.addEventListener('keydown', roleKeys);
  box.append(task);
  const wt = el('label', 'pk-worktree');
  const cb = el('input');
  cb.type = 'checkbox';
  cb.id = 'pick-worktree';
  cb.checked = !!picker.worktree;
  cb.addEventListener('change', () => {
    picker.worktree = cb.checked;
  });
  wt.append(cb, document.createTextNode(' In a worktree of its own'));
  box.append(wt);
  const sentence = checkoutSentence(role);
  box.append(el('p', 'pk-role-says', 'Starts ' + roleChoiceWords(role) + ', in a new tab. ' + (sentence ? sentence + ' ' : '') +
    'Enter starts it; to use another agent or model, Ctrl+Down walks the list and Ctrl+Enter starts the one picked out.'));
  const start = el('button', 'chip primary', 'Start ' + (role.name || role.id));
  start.type = 'button';
  start.id = 'pick-role-start';
  start.addEventListener('click', () => startPicked('', ''));
  box.append(start);
  return box;
}

function roleKeys(e) {
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    if (e.repeat) return;
    if (mod) takePickerRow(pickRows[picker.index]);
    else startPicked('', '');
    return;
  }
  if (mod && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    const plain = { key: e.key, preventDefault: () => e.preventDefault() };
    movePickerHighlight(plain, false);
  }
}

messageHandlers.agentStarted = (msg) => {
  if (!msg || !pendingRoleStarts.has(msg.id)) return;
  const from = pendingRoleStarts.get(msg.id) || {};
  pendingRoleStarts.delete(msg.id);
  roleStartOn = null;
  // The task went to the agent: the next start begins with an empty one,
  // unless something else was typed meanwhile. Only the dialog that sent the
  // start closes: another opened since keeps what is in it.
  if (picker && picker === from.picker && picker.task === from.task) picker.task = '';
  if (!from.picker && from.task !== undefined) view('clearStartTeamGoal', from.task);
  const sender = (from.picker && picker === from.picker && dialog === 'agentPicker') ||
    (!from.picker && from.surface && overlayNow && overlayNow.opening === from.surface.opening);
  if (sender && !$('overlay').hidden) {
    picker = null;
    closeOverlay();
  }
  if (msg.paneId) send({ cmd: 'revealPane', id: msg.paneId });
};

// ---- Hooks for the frame

views.openAgents = openAgents;
views.openAgentPicker = (o) => {
  const opts = o || {};
  chooseAgent(opts.title, opts.pick, { roles: opts.roles, setDefault: opts.setDefault, scope: opts.scope });
};
views.chooseAgent = chooseAgent;
views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    followAgents(s);
  };
})();
views.catalogChanged = (() => {
  const before = views.catalogChanged;
  return () => {
    if (typeof before === 'function') before();
    if (pickerOnShow()) redrawPicker();
  };
})();
views.escapeAgentAddress = () => {
  if (!pickerOnShow() || !picker.address) return false;
  closeAddress();
  return true;
};
views.giveUpRoleStart = (() => {
  const before = views.giveUpRoleStart;
  return () => {
    if (typeof before === 'function') before();
    // A refusal names no start: it answers the one asked last.
    const last = [...pendingRoleStarts.keys()].pop();
    if (last !== undefined) pendingRoleStarts.delete(last);
    roleStartOn = null;
  };
})();
views.pendRoleStart = (id, task) => {
  pendingRoleStarts.set(id, { picker: null, surface: overlayNow, task });
  roleStartOn = control;
};
views.roleStartAwaited = roleStartAwaited;
{
  // A start held for the approval of git's programs is sent again, or not,
  // from the question: the picker may start again meanwhile. A question about
  // a commit or another git command leaves a start that is out as it is.
  const warned = messageHandlers.gitWarn;
  messageHandlers.gitWarn = (msg) => {
    if (msg && msg.resend === 'startAgent') roleStartOn = null;
    if (typeof warned === 'function') warned(msg);
  };
}
surfaceAgain('agents', () => () => {
  openAgents();
  if (agentsMsg) renderAgents();
});
surfaceAgain('agentPicker', () => {
  const kept = picker;
  return kept ? () => {
    picker = kept;
    dialog = 'agentPicker';
    openOverlay(kept.title, 'agents');
    drawPicker();
  } : null;
});
