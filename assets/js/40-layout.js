// Tab pages: each tab of the project on show is drawn as nested flex boxes
// built from its layout tree, with the panes' terminals at the leaves and a
// divider between neighbours. Pages outlive state pushes and are rebuilt only
// when the shape of what they show changes, because taking a terminal out of
// the document loses its selection and any half-typed input-method text.

// Node ids are unique within a tab, so boxes are kept under the tab's id too.
const splitNodes = new Map();   // tab id + '/' + node id -> split element as built
const cardHidden = new Set();   // settled tabs whose summary card was put back to the grid
let resizing = null;            // the divider being dragged
const RESIZE_STEP = 0.04;
const DIVIDER_MIN_PX = 60;

function activityOf(view) {
  if (!view) return '';
  return view.activity || view.status || '';
}

function shownStatus(view) {
  if (!view) return '';
  if (view.failed && view.status === 'exited') return 'failed';
  return view.status || '';
}

function leafIdsOf(node, out) {
  const list = out || [];
  if (!node) return list;
  if (node.children && node.children.length) {
    for (const c of node.children) leafIdsOf(c, list);
  } else if (node.pane) {
    list.push(node.pane);
  }
  return list;
}

// A fan-out of helper agents that has gone quiet collapses into a card.
function tabSettleInfo(tab, s) {
  const ids = leafIdsOf(tab.root);
  const all = (s && s.panes) || {};
  const views = ids.map((id) => all[id]).filter(Boolean);
  let settled = !!tab.delegated && views.length >= 2;
  if (settled) {
    for (const v of views) {
      const act = activityOf(v);
      if (v.kind === 'shell' || v.parent || act === 'working' || act === 'starting') {
        settled = false;
        break;
      }
    }
  }
  if (!settled) cardHidden.delete(tab.id);
  return { settled, ids };
}

const WANTED_BY_TOOL = { Bash: 'a command to run', Edit: 'a file write', MultiEdit: 'a file write', Write: 'a file write' };

function wantedWords(view) {
  if (view.ask) return 'a question';
  const tool = view.permission && view.permission.tool;
  if (tool) return WANTED_BY_TOOL[tool] || 'to use ' + tool;
  return '';
}

function outcomeOf(view) {
  if (!view) return { kind: 'done', label: 'done', text: '' };
  if (view.status === 'waiting') {
    const wants = wantedWords(view);
    return { kind: 'needs', label: 'needs input', text: wants ? 'Wants ' + wants + '.' : view.detail || '' };
  }
  if (view.status === 'blocked') {
    return {
      kind: 'failed',
      label: 'blocked',
      text: view.detail ? 'A tool call was denied: ' + view.detail + '.' : 'A tool call was denied.',
    };
  }
  if (view.err) return { kind: 'failed', label: 'failed', text: view.err };
  return { kind: 'done', label: 'done', text: (view.last && view.last.text) || '' };
}

function outcomeKey(view) {
  const o = outcomeOf(view);
  return o.kind + ':' + o.text;
}

function shapeOf(tab, s, info) {
  const zoomed = !!tab.zoom;
  const card = info.settled && !cardHidden.has(tab.id);
  const chip = info.settled && cardHidden.has(tab.id);
  const key = {
    tree: structureOf(tab.root),
    zoom: zoomed,
    focus: zoomed ? tab.focus || '' : '',
    card,
    chip,
  };
  if (card || chip) {
    const all = (s && s.panes) || {};
    key.outcomes = info.ids.map((id) => outcomeKey(all[id])).join('|');
  }
  return JSON.stringify(key);
}

function countWords(counts) {
  const parts = [];
  if (counts.needs) parts.push(counts.needs + (counts.needs === 1 ? ' needs input' : ' need input'));
  if (counts.failed) parts.push(counts.failed + ' failed');
  if (counts.done) parts.push(counts.done + ' done');
  return parts.join(', ');
}

function buildSummaryCard(tab, s, ids) {
  const all = (s && s.panes) || {};
  const card = el('div', 'summary-card');
  card.setAttribute('role', 'group');
  const withViews = ids.filter((id) => all[id]);
  const counts = { needs: 0, failed: 0, done: 0 };
  const rows = el('div', 'summary-rows');
  rows.setAttribute('role', 'list');
  for (const id of withViews) {
    const v = all[id];
    const o = outcomeOf(v);
    counts[o.kind] += 1;
    const row = el('div', 'summary-row ' + o.kind);
    row.setAttribute('role', 'listitem');
    row.tabIndex = 0;
    const dot = el('span', 'dot ' + (o.kind === 'failed' ? 'failed' : shownStatus(v)));
    dot.setAttribute('aria-hidden', 'true');
    row.append(dot, el('span', 'summary-name', v.name || ''));
    if (v.branch) row.append(el('span', 'summary-branch branch', '⎇ ' + v.branch));
    row.append(el('span', 'summary-text', o.text), el('span', 'summary-label ' + o.kind, o.label));
    const open = () => send({ cmd: 'toggleZoom', id });
    row.addEventListener('click', open);
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open();
      }
    });
    rows.append(row);
  }
  const head = el('div', 'summary-head');
  head.append(el('h2', 'summary-title', (tab.title || 'This job') + ' finished'));
  const n = withViews.length;
  head.append(el('p', 'summary-counts', countWords(counts) + ' — ' + n + (n === 1 ? ' agent' : ' agents')));
  const back = el('button', 'chip', 'Back to grid');
  back.type = 'button';
  describe(back, 'Show every pane again, running or not.');
  back.addEventListener('click', () => {
    cardHidden.add(tab.id);
    if (state) applyState(state);
  });
  head.append(back);
  card.append(head, rows);
  return card;
}

function buildShowSummaryChip(tab) {
  const chip = el('button', 'chip show-summary', 'Show summary');
  chip.type = 'button';
  describe(chip, "Bring back the finished job's summary card.");
  chip.addEventListener('click', () => {
    cardHidden.delete(tab.id);
    if (state) applyState(state);
  });
  return chip;
}

// The share of the panel before a divider, in whole percent of the pair.
function pairShare(before, after) {
  const a = before > 0 ? before : 1;
  const b = after > 0 ? after : 1;
  return Math.round((a / (a + b)) * 100);
}

// One arrow-key step on a divider: the pair's total stays, the first share
// is kept between 0.1 and 0.9; Home makes the two equal.
function stepPair(before, after, key) {
  const a = before > 0 ? before : 1;
  const b = after > 0 ? after : 1;
  const total = a + b;
  let share = a / total;
  if (key === 'Home') share = 0.5;
  else if (key === 'less') share -= RESIZE_STEP;
  else if (key === 'more') share += RESIZE_STEP;
  share = Math.min(0.9, Math.max(0.1, Math.round(share * 1e6) / 1e6));
  return [total * share, total * (1 - share)];
}

// Pointer drag: the first panel's new size, kept 60 pixels from either end,
// turned into the pair's grow shared in that ratio.
function dragPair(startFirst, pairSize, delta, totalGrow) {
  if (pairSize <= 0) return null;
  const lo = Math.min(DIVIDER_MIN_PX, pairSize / 2);
  const first = Math.min(pairSize - lo, Math.max(lo, startFirst + delta));
  const g = totalGrow * (first / pairSize);
  return [g, totalGrow - g];
}

function growOf(node) {
  const g = parseFloat(node.style.flexGrow);
  return Number.isFinite(g) && g > 0 ? g : 1;
}

function panelsOf(split) {
  return [...split.children].filter((c) => !c.classList.contains('divider'));
}

function sayShare(divider) {
  const before = divider.previousElementSibling;
  const after = divider.nextElementSibling;
  if (!before || !after) return;
  divider.setAttribute('aria-valuenow', String(pairShare(growOf(before), growOf(after))));
}

function refitInside(box) {
  for (const rec of panes.values()) {
    if (rec.wrap && box.contains(rec.wrap)) scheduleFit(rec);
  }
}

// Weights this window sent for a split that no push has carried back yet:
// while an arrow key is held, pushes made before the latest step arrive in
// between and would pull the divider back and forth. A push carrying other
// weights after SENT_WEIGHTS_MS wins (another window, or the instance's own
// correction).
const SENT_WEIGHTS_MS = 3000;
const sentWeights = new Map();   // split node id -> { weights, at }

function saveWeights(node, panels) {
  const weights = panels.map(growOf);
  sentWeights.set(node.id, { weights, at: Date.now() });
  send({ cmd: 'setWeights', node: node.id, weights });
}

// Whether a push's weights for this split should be left unapplied.
function weightsInFlight(node) {
  const sent = sentWeights.get(node.id);
  if (!sent) return false;
  const got = node.children.map(weightOf);
  const same = got.length === sent.weights.length &&
    got.every((w, i) => Math.abs(w - sent.weights[i]) <= 1e-6 * Math.max(1, Math.abs(w)));
  if (same || Date.now() - sent.at > SENT_WEIGHTS_MS) {
    sentWeights.delete(node.id);
    return false;
  }
  return true;
}

function dividerChanged(divider, split, node) {
  sayShare(divider);
  saveWeights(node, panelsOf(split));
  refitInside(split);
}

function makeDivider(split, node) {
  const d = el('div', 'divider');
  const side = node.dir !== 'v';
  d.tabIndex = 0;
  d.setAttribute('role', 'separator');
  d.setAttribute('aria-orientation', side ? 'vertical' : 'horizontal');
  d.setAttribute('aria-valuemin', '10');
  d.setAttribute('aria-valuemax', '90');
  const words = side
    ? 'Sets how the width is shared between the panes either side. Drag it, or use the left and right arrow keys; Home makes them equal.'
    : 'Sets how the height is shared between the panes either side. Drag it, or use the up and down arrow keys; Home makes them equal.';
  d.setAttribute('aria-label', words);
  describe(d, words);

  d.addEventListener('keydown', (e) => {
    let step = '';
    if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') step = 'less';
    else if (e.key === 'ArrowRight' || e.key === 'ArrowDown') step = 'more';
    else if (e.key === 'Home') step = 'Home';
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    const before = d.previousElementSibling;
    const after = d.nextElementSibling;
    if (!before || !after) return;
    const [a, b] = stepPair(growOf(before), growOf(after), step);
    before.style.flexGrow = String(a);
    after.style.flexGrow = String(b);
    dividerChanged(d, split, node);
  });

  let drag = null;
  d.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const before = d.previousElementSibling;
    const after = d.nextElementSibling;
    if (!before || !after) return;
    e.preventDefault();
    try {
      d.setPointerCapture(e.pointerId);
    } catch {
      // a pointer the engine no longer tracks still drags without capture
    }
    const rb = before.getBoundingClientRect();
    const ra = after.getBoundingClientRect();
    drag = {
      id: e.pointerId,
      at: side ? e.clientX : e.clientY,
      first: side ? rb.width : rb.height,
      pair: side ? rb.width + ra.width : rb.height + ra.height,
      total: growOf(before) + growOf(after),
      before,
      after,
    };
    resizing = d;
    d.classList.add('dragging');
  });
  d.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const delta = (side ? e.clientX : e.clientY) - drag.at;
    const grows = dragPair(drag.first, drag.pair, delta, drag.total);
    if (!grows) return;
    drag.before.style.flexGrow = String(grows[0]);
    drag.after.style.flexGrow = String(grows[1]);
    sayShare(d);
  });
  const finish = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    if (resizing === d) resizing = null;
    d.classList.remove('dragging');
    dividerChanged(d, split, node);
  };
  d.addEventListener('pointerup', finish);
  d.addEventListener('pointercancel', finish);
  d.addEventListener('lostpointercapture', finish);
  return d;
}

function buildNode(node, tab) {
  if (!node) return el('div', 'split empty');
  if (!node.children || !node.children.length) {
    if (!node.pane) return el('div', 'split empty');
    const rec = ensurePane(node.pane);
    rec.nodeId = node.id;
    return rec.wrap;
  }
  const box = el('div', 'split ' + (node.dir === 'v' ? 'v' : 'h'));
  box.dataset.node = node.id;
  splitNodes.set(tab.id + '/' + node.id, box);
  node.children.forEach((child, i) => {
    if (i > 0) box.append(makeDivider(box, node));
    box.append(buildNode(child, tab));
  });
  return box;
}

function buildEmptyPage() {
  const page = el('div', 'tab-page empty-page');
  const inner = el('div', 'empty-inner');
  inner.append(el('p', 'empty-words', 'No tabs open.'));
  const start = el('button', 'chip primary', 'New agent tab');
  start.type = 'button';
  start.addEventListener('click', () => {
    if (views.runAction) view('runAction', 'newAgentTab');
    else send({ cmd: 'newTab', kind: 'agent' });
  });
  const help = el('button', 'chip', 'Help');
  help.type = 'button';
  help.addEventListener('click', () => view('openHelp', 'getting-started'));
  inner.append(start, help);
  page.append(inner);
  page.startButton = start;
  return page;
}

function pageContent(tab, s, info) {
  if (tab.zoom && tab.focus) {
    const rec = ensurePane(tab.focus);
    return [rec.wrap];
  }
  if (info.settled && !cardHidden.has(tab.id)) return [buildSummaryCard(tab, s, info.ids)];
  const out = [buildNode(tab.root, tab)];
  if (info.settled) out.push(buildShowSummaryChip(tab));
  return out;
}

// Puts the tab pages in the tabs' order. The page holding the keyboard is
// never the one moved: moving an element drops the focus inside it, so a tab
// moved past the one being typed in would take its keys away.
function orderPages(area, want) {
  if (want.every((page, i) => area.children[i] === page)) return;
  const held = want.find((page) => page.isConnected && page.contains(document.activeElement));
  if (!held) {
    want.forEach((page, i) => {
      const at = area.children[i];
      if (at !== page) area.insertBefore(page, at || null);
    });
    return;
  }
  const h = want.indexOf(held);
  for (let i = 0; i < h; i++) area.insertBefore(want[i], held);
  for (let i = h + 1; i < want.length; i++) want[i - 1].after(want[i]);
}

function rebuildChangedTabs(s) {
  const area = $('workspace');
  const tabs = (s && s.tabs) || [];
  if (!tabs.length) {
    if (emptyPage && emptyPage.isConnected) return false;
    for (const page of tabPages.values()) page.remove();
    tabPages.clear();
    tabShapes.clear();
    splitNodes.clear();
    emptyPage = buildEmptyPage();
    area.append(emptyPage);
    if (!dialogOpen()) emptyPage.startButton.focus();
    return true;
  }
  if (emptyPage) {
    emptyPage.remove();
    emptyPage = null;
  }
  const active = activeTabOf(s);
  let activeRebuilt = false;
  const live = new Set();
  const want = [];
  tabs.forEach((tab) => {
    live.add(tab.id);
    const info = tabSettleInfo(tab, s);
    // Every pane of the project on show streams, drawn or not (a zoomed
    // tab's other panes, a summary card's agents), so none falls behind.
    for (const id of info.ids) ensurePane(id);
    const shape = shapeOf(tab, s, info);
    let page = tabPages.get(tab.id);
    if (!page || tabShapes.get(tab.id) !== shape) {
      const fresh = el('div', 'tab-page');
      fresh.id = 'page-' + tab.id;
      fresh.setAttribute('role', 'tabpanel');
      fresh.setAttribute('aria-labelledby', 'tab-' + tab.id);
      // Wraps move to the new page; the old page is dropped only after, so
      // a terminal is never disposed by a rebuild.
      fresh.append(...pageContent(tab, s, info));
      if (page) page.replaceWith(fresh);
      page = fresh;
      tabPages.set(tab.id, page);
      tabShapes.set(tab.id, shape);
      if (active && active.id === tab.id) activeRebuilt = true;
    }
    want.push(page);
  });
  orderPages(area, want);
  for (const [id, page] of [...tabPages]) {
    if (live.has(id)) continue;
    page.remove();
    tabPages.delete(id);
    tabShapes.delete(id);
  }
  for (const [id, box] of [...splitNodes]) {
    if (!box.isConnected) splitNodes.delete(id);
  }
  return activeRebuilt;
}

function applyWeights(s) {
  if (resizing) {
    if (resizing.isConnected) return;
    resizing = null;
  }
  // Flex boxes hand out only part of the room when their grow values add up
  // to less than 1 (weights such as 0.2 and 0.3 left after a close), so a
  // split's weights are scaled up to a sum of at least 1; a zoomed pane, the
  // only box of its page, fills it whatever its weight.
  const walk = (node, tab, held, grow) => {
    if (!node) return;
    let box = null;
    if (node.children && node.children.length) {
      box = splitNodes.get(tab.id + '/' + node.id) || null;
      const inFlight = weightsInFlight(node);
      const sum = node.children.reduce((t, c) => t + weightOf(c), 0);
      const scale = sum < 1 ? 1 / sum : 1;
      for (const c of node.children) walk(c, tab, inFlight, weightOf(c) * scale);
    } else if (node.pane) {
      if (tab.zoom && tab.focus === node.pane) grow = 1;
      const rec = panes.get(node.pane);
      box = rec ? rec.wrap : null;
    }
    if (box && !held) {
      const g = String(grow);
      if (box.style.flexGrow !== g) box.style.flexGrow = g;
      if (box.style.flexBasis !== '0px') box.style.flexBasis = '0px';
    }
    if (box && box.classList.contains('split')) {
      for (const d of box.children) if (d.classList.contains('divider')) sayShare(d);
    }
  };
  for (const tab of (s && s.tabs) || []) walk(tab.root, tab, false, 1);
}

function weightOf(node) {
  return node.weight > 0 ? node.weight : 1;
}

views.layoutTabs = (s) => {
  const rebuilt = rebuildChangedTabs(s);
  applyWeights(s);
  return rebuilt;
};
