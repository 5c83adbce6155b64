// Settings › Agents & models and Settings › Routing: the agent and model a
// pane starts with when nobody chooses, for every project and for this one,
// the usage-limit reading from Claude Code's status line, the roles, and the
// routing policy with its rules. Everything is drawn from the catalog the
// state carries; every change is a command, and the next state shows it.

const ROUTING_FLOORS = [
  { value: '', label: 'Small' },
  { value: 'mid', label: 'Mid' },
  { value: 'top', label: 'Top' },
];
const ROUTING_STRATEGIES = [
  { value: '', label: 'Cost-first, quality-aware' },
  { value: 'cost', label: 'Minimise cost' },
];
const STATUS_LINE_CHOICES = [
  { value: 'auto', label: 'Only where I have a status line' },
  { value: 'on', label: 'Always' },
  { value: 'off', label: 'Never' },
];

function routingView() {
  return (catalog && catalog.routing && typeof catalog.routing === 'object' && catalog.routing) || null;
}

function activeProjectName() {
  const root = (state && state.root) || '';
  if (!root) return '';
  return projectNameOf(root);
}

function plainSelect(id, items, current) {
  const sel = el('select', 'set-input');
  sel.id = id;
  for (const it of items) {
    const o = el('option', '', it.label);
    o.value = it.value;
    o.selected = it.value === current;
    sel.append(o);
  }
  return sel;
}

function choiceValue(c) {
  const ch = choiceOf(c);
  // Always with the line break: a value without one names no agent.
  return ch.agent || ch.model ? ch.agent + '\n' + ch.model : '';
}

// A choice made here shows at once, before agents.json holds it. When the
// file cannot be read or written the change is refused with an error notice
// and the catalog stays as it was, so no new state would redraw the section:
// the notice does, from the values in force.
let catalogChoicePending = false;

function sendCatalogChoice(cmd) {
  catalogChoicePending = true;
  send(cmd);
}

function catalogChoiceRefused() {
  if (!catalogChoicePending) return;
  catalogChoicePending = false;
  if (typeof settingsOnShow === 'function' && settingsOnShow() && (settingsSection === 'agents' || settingsSection === 'routing')) view('settingsChanged');
}

// ---- Agents & models

function settingsAgents(pane) {
  const newTab = typeof keyEntry === 'function' ? keyEntry('newAgentTabChoose') : null;
  settingsHead(pane, 'Agents & models', 'The agent, and which of its models, a pane starts with when nobody chooses.' +
    (newTab && newTab.label ? ' To choose for one pane, use ' + newTab.label + ' in the command palette.' : ''));
  if (!catalogItems().length) {
    pane.append(el('p', 'settings-lede', (catalog && catalog.err) || 'Reading the agents…'));
    return;
  }
  if (catalog.err) pane.append(el('p', 'settings-warn', catalog.err));

  const every = agentModelSelect('set-agent-every', choiceValue(catalog.default));
  every.addEventListener('change', () => {
    const c = splitChoice(every.value);
    if (c.agent) sendCatalogChoice({ cmd: 'setAgentDefault', agent: c.agent, model: c.model, kind: 'all' });
  });
  pane.append(settingRow('Every project', 'What a project with no choice of its own starts. Kept in agents.json.', every));

  const name = activeProjectName();
  const own = projectHasChoice();
  const mine = agentModelSelect('set-agent-project', own ? choiceValue(catalog.project) : '', { value: '', label: 'Same as every project' });
  if (!own) mine.value = '';
  mine.disabled = !name;
  mine.addEventListener('change', () => {
    const c = splitChoice(mine.value);
    sendCatalogChoice({ cmd: 'setAgentDefault', agent: c.agent, model: c.model });
  });
  pane.append(settingRow(name ? 'This project, ' + name : 'This project',
    own ? "This project's own choice, which wins over the one for every project." : 'Starts what every project does until it is given an agent of its own.', mine));

  const spend = (prefs && prefs.spend) || {};
  const current = spend.statusLine || 'auto';
  const limits = plainSelect('set-status-line', STATUS_LINE_CHOICES, current);
  limits.addEventListener('change', () => {
    const v = limits.value;
    settingsKeep('spend', { ...spend, statusLine: v === 'auto' ? '' : v });
    send({ cmd: 'statusLine', text: v });
    notice('Claude panes started from now on will use this; restart a pane to apply it there');
  });
  pane.append(settingRow("Claude Code's usage limits",
    "Shows a Claude subscription's five-hour and weekly limits in the pane header, read from Claude Code's status line. Your own status line is kept and runs as before. With none of your own, Claude Code hides its footer's keyboard hints while any status line is set, so by default the limits are read only where you already have one.",
    limits));

  const roles = catalogRoles();
  const rv = routingView();
  if (roles.length) {
    settingsSub(pane, 'Roles');
    pane.append(el('p', 'setting-desc', 'Roles are what an agent can be started as, from the Role control in the agent picker, Start a team, or quillmoor spawn -role. They are edited under roles in agents.json' +
      (rv && rv.config ? ', at ' + rv.config : '') + '.'));
    const list = el('div', 'set-roles');
    for (const r of roles) {
      const line = el('div', 'set-role');
      line.dataset.key = 'role-' + r.id;
      const what = [r.agent, r.model || r.tier].filter(Boolean).join(' · ');
      line.append(el('span', 'set-role-name', r.name || r.id));
      if (what) line.append(el('span', 'set-role-what', what));
      if (r.description) line.append(el('span', 'setting-desc', r.description));
      list.append(line);
    }
    pane.append(list);
  }

  settingsSub(pane, 'Related');
  let routingWords = 'Which model a helper or first prompt starts on.';
  if (rv) {
    const policy = rv.project || rv.every || {};
    const rules = Array.isArray(rv.rules) ? rv.rules.length : 0;
    routingWords = [policy.mode === 'auto' ? 'Automatic' : 'Off', plural(rules, ' rule', ' rules'), policy.strategy === 'cost' ? 'minimise cost' : 'cost-first'].join(' · ');
  }
  const routing = settingsAvailable().some((s) => s.id === 'routing') ? settingsLink('set-go-routing', 'Routing →', 'routing') : null;
  pane.append(settingRow('Routing', routingWords, routing));
  pane.append(settingRow('API keys', 'An agent that talks to a model API needs a key for it.', settingsLink('set-go-keys', 'API keys →', 'keys')));
}

// ---- Routing

// overridden P% of the time (O of T), for a rule that has decided at least once.
function ruleFigure(rule) {
  const kept = Number(rule.kept) || 0;
  const over = Number(rule.overridden) || 0;
  const total = kept + over;
  if (!total) return '';
  return 'overridden ' + Math.round((100 * over) / total) + '% of the time (' + over + ' of ' + total + ')';
}

function settingsRouting(pane) {
  settingsHead(pane, 'Routing', 'Starts a helper or a first prompt on a smaller or stronger model, chosen for the work.');
  const rv = routingView();
  if (!rv) {
    pane.append(el('p', 'settings-lede', (catalog && catalog.err) || 'Reading the agents…'));
    return;
  }
  const every = rv.every || {};
  const modes = [{ value: 'off', label: 'Off' }, { value: 'auto', label: 'Automatic' }];
  const everySel = plainSelect('set-routing-every', modes, every.mode === 'auto' ? 'auto' : 'off');
  everySel.addEventListener('change', () => sendCatalogChoice({ cmd: 'setRouting', kind: 'all', target: 'mode', text: everySel.value }));
  pane.append(settingRow('Every project',
    'Chooses a smaller model for mechanical work and a stronger one for hard work. Automatic picks the model for a helper an agent starts with quillmoor spawn and for the first prompt you send a pane (the pane restarts on the chosen model), with nothing to confirm first. Off until you turn it on. Kept in agents.json.',
    everySel));

  const name = activeProjectName();
  const own = rv.project || null;
  const projectModes = [{ value: '', label: 'Same as every project' }, ...modes];
  const mine = plainSelect('set-routing-project', projectModes, own ? (own.mode === 'auto' ? 'auto' : 'off') : '');
  mine.disabled = !name;
  mine.addEventListener('change', () => sendCatalogChoice({ cmd: 'setRouting', target: 'mode', text: mine.value }));
  pane.append(settingRow(name ? 'This project, ' + name : 'This project',
    own ? "This project's own policy, which replaces the one for every project." : 'Routed as every project is until it is given a policy of its own.', mine));

  // The next three act on the policy that routes this project.
  const forProject = !!(own && name);
  const policy = forProject ? own : every;
  const scopeWords = forProject ? 'for this project.' : 'for every project.';
  const routeCmd = (target, text) => {
    const cmd = { cmd: 'setRouting', target, text };
    if (!forProject) cmd.kind = 'all';
    sendCatalogChoice(cmd);
  };
  const floor = plainSelect('set-routing-floor', ROUTING_FLOORS, policy.floor === 'mid' || policy.floor === 'top' ? policy.floor : '');
  floor.addEventListener('change', () => routeCmd('floor', floor.value));
  pane.append(settingRow('Never go below', 'The smallest models routing may choose, ' + scopeWords + ' Mid keeps the smallest models off work that matters.', floor));
  const strategy = plainSelect('set-routing-strategy', ROUTING_STRATEGIES, policy.strategy === 'cost' ? 'cost' : '');
  strategy.addEventListener('change', () => routeCmd('strategy', strategy.value));
  pane.append(settingRow('Strategy',
    'Minimise cost also routes work no rule recognises to the cheapest available model; quality-aware leaves unrecognised work where it was. Either way a rule that matches still decides first, and “Never go below” still holds.',
    strategy));
  const crossLabel = el('label', 'set-check');
  const cross = el('input');
  cross.type = 'checkbox';
  cross.id = 'set-routing-cross';
  cross.checked = !!rv.crossAgent;
  cross.addEventListener('change', () => routeCmd('crossAgent', cross.checked ? 'true' : 'false'));
  crossLabel.append(cross, document.createTextNode(' Let a rule send work to another agent'));
  const crossDesc = "A rule may name another agent's model as well as a smaller or stronger model of this one, such as a local model through an OpenAI-compatible endpoint. That pane runs a different program, with its own login, tools and transcript. Off until you turn it on, " + scopeWords;
  const crossRow = settingRow('Routing across agents', crossDesc, null, crossLabel);
  cross.setAttribute('aria-describedby', 'set-routing-cross-desc');
  const descNode = crossRow.querySelector('.setting-desc');
  if (descNode) descNode.id = 'set-routing-cross-desc';
  pane.append(crossRow);

  if (rv.note) pane.append(el('p', 'settings-warn', rv.note));

  settingsSub(pane, 'Rules');
  pane.append(el('p', 'setting-desc', (rv.builtIn ? 'The built-in rules. ' : '') + 'The first to match a task decides. They are edited in agents.json' + (rv.config ? ', at ' + rv.config : '') + '.'));
  const rules = Array.isArray(rv.rules) ? rv.rules : [];
  if (!rules.length) {
    pane.append(el('p', 'settings-lede', 'No rules, so routing changes nothing.'));
  } else {
    const list = el('ol', 'set-rules');
    list.id = 'set-routing-rules';
    for (const r of rules) {
      const li = el('li', 'set-rule');
      li.append(el('span', 'set-rule-name', r.name || ''), el('span', 'set-rule-choice', r.choice || ''), el('span', 'set-rule-when', 'when ' + (r.when || '')));
      const fig = ruleFigure(r);
      if (fig) li.append(el('span', 'set-rule-figure', fig));
      list.append(li);
    }
    pane.append(list);
  }

  const clear = el('button', 'chip', 'Clear routing history');
  clear.type = 'button';
  clear.id = 'set-routing-clear';
  clear.addEventListener('click', () => send({ cmd: 'clearRoutingLog' }));
  pane.append(settingRow('Routing history', 'What routing chose, as an earlier version recorded it. Nothing is added to it now. It is kept on this machine, holds no task text, and is never sent anywhere.', clear));
}

views.settingsAgents = settingsAgents;
views.settingsRouting = settingsRouting;
views.routingShown = () => !!routingView();
views.catalogChoiceRefused = catalogChoiceRefused;
views.catalogChanged = (() => {
  const before = views.catalogChanged;
  return () => {
    catalogChoicePending = false;
    if (typeof before === 'function') before();
    if (typeof settingsOnShow === 'function' && settingsOnShow() && (settingsSection === 'agents' || settingsSection === 'routing')) view('settingsChanged');
    else if (typeof settingsOnShow === 'function' && settingsOnShow()) drawSettingsNav();
  };
})();
