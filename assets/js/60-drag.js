// Rearranging by drag and drop: panes by their headers, tabs by their strip
// boxes. Every drop becomes one command; nothing is created or ended by a
// drag, so processes and scrollback come along. Drags the browser never
// finishes are cleaned up, and files dragged in from outside are refused so
// the window is never navigated away to show them.

let dragging = null;
let dragHandled = false;
const DRAG_WATCHDOG_MS = 8000;
let dragWatchdog = 0;

tabDragActive = () => !!dragging && dragging.kind === 'tab';

// Where on a pane a drop lands: its middle swaps, else the nearest edge by
// fraction, left before right before top before bottom on a tie.
function edgeAt(rect, x, y) {
  const fx = rect.width > 0 ? (x - rect.left) / rect.width : 0.5;
  const fy = rect.height > 0 ? (y - rect.top) / rect.height : 0.5;
  if (fx > 0.3 && fx < 0.7 && fy > 0.3 && fy < 0.7) return 'swap';
  const edges = [['left', fx], ['right', 1 - fx], ['top', fy], ['bottom', 1 - fy]];
  let best = edges[0];
  for (const e of edges) if (e[1] < best[1]) best = e;
  return best[0];
}

function tabDropZone(rect, x) {
  const f = rect.width > 0 ? (x - rect.left) / rect.width : 0.5;
  if (f < 0.3) return 'before';
  if (f > 0.7) return 'after';
  return 'merge';
}

function tabIdOfPane(id) {
  for (const t of (state && state.tabs) || []) {
    if (leafIdsOf(t.root).includes(id)) return t.id;
  }
  return '';
}

// The tab after the given one in the last state, or '' when it is the last.
function tabAfter(id) {
  const tabs = (state && state.tabs) || [];
  const at = tabs.findIndex((t) => t.id === id);
  return at >= 0 && at + 1 < tabs.length ? tabs[at + 1].id : '';
}

// The command a tab drop on another tab sends.
function tabDropCommand(id, target, zone) {
  if (zone === 'merge') return { cmd: 'mergeTab', id, target, dir: 'h' };
  return { cmd: 'moveTab', id, target: zone === 'before' ? target : tabAfter(target) };
}

// The command that moves the active tab one place, or the notice to show.
function moveTabCommand(tabs, active, step) {
  const at = tabs.findIndex((t) => t.id === active);
  if (at < 0) return null;
  if (step < 0 && at === 0) return { notice: 'This tab is already the first' };
  if (step > 0 && at === tabs.length - 1) return { notice: 'This tab is already the last' };
  if (step < 0) return { cmd: 'moveTab', id: active, target: tabs[at - 1].id };
  const after = tabs[at + 2];
  return { cmd: 'moveTab', id: active, target: after ? after.id : '' };
}

function moveTabBy(step) {
  const c = moveTabCommand((state && state.tabs) || [], state && state.activeTab, step);
  if (!c) return;
  if (c.notice) notice(c.notice, false);
  else send(c);
}

function clearDropMarks() {
  for (const n of document.querySelectorAll('.pane-drop-mark')) {
    n.hidden = true;
    n.className = 'pane-drop-mark';
  }
  for (const n of document.querySelectorAll('.drop-before, .drop-after, .drop-into, .drop-end')) {
    n.classList.remove('drop-before', 'drop-after', 'drop-into', 'drop-end');
  }
}

function armDragWatchdog() {
  clearTimeout(dragWatchdog);
  dragWatchdog = 0;
  if (!dragging) return;
  dragWatchdog = setTimeout(() => endDrag({ forced: true }), DRAG_WATCHDOG_MS);
}

function beginDrag(kind, id, event, element) {
  dragging = { kind, id };
  dragHandled = false;
  element.classList.add('dragging');
  if (event.dataTransfer) {
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', kind + ':' + id);
  }
  armDragWatchdog();
}

function endDrag(opts) {
  const was = dragging;
  const handled = dragHandled;
  dragging = null;
  dragHandled = false;
  clearTimeout(dragWatchdog);
  dragWatchdog = 0;
  for (const n of document.querySelectorAll('.dragging')) n.classList.remove('dragging');
  clearDropMarks();
  if (!was) return;
  if (was.kind !== 'tab') {
    // The press on the pane's header took the keyboard from its terminal;
    // whether the drop moved the pane or not, it goes back there.
    if (!dialogOpen()) focusTerminal();
    return;
  }
  if (state) renderTabs(state);
  if (!(opts && opts.forced) && !handled && state && state.activeTab !== was.id) send({ cmd: 'selectTab', id: was.id });
  // A tab dropped in its new place gives the keyboard back to the terminal
  // on show, as a click on a tab does; the strip's button it was pressed on
  // is redrawn by the move.
  if (handled && !dialogOpen()) focusTerminal();
}

function makePaneDraggable(id, wrap, header, drop) {
  header.draggable = true;
  header.addEventListener('dragstart', (e) => {
    if (e.target.closest && e.target.closest('button')) {
      e.preventDefault();
      return;
    }
    beginDrag('pane', id, e, wrap);
  });
  // A press on the header's bare part (its name, the space between) leaves
  // the keyboard nowhere: it goes to the pane's terminal, as a press on the
  // terminal itself does.
  header.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('button, a, input, [tabindex]')) return;
    const rec = panes.get(id);
    if (rec && rec.term && !dialogOpen()) rec.term.focus();
  });
  const over = (e) => {
    if (!dragging || dragging.kind !== 'pane' || dragging.id === id) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    const where = edgeAt(wrap.getBoundingClientRect(), e.clientX, e.clientY);
    drop.className = 'pane-drop-mark pane-drop ' + where;
    drop.hidden = false;
  };
  wrap.addEventListener('dragenter', over);
  wrap.addEventListener('dragover', over);
  wrap.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && wrap.contains(e.relatedTarget)) return;
    drop.hidden = true;
  });
  wrap.addEventListener('drop', (e) => {
    if (!dragging || dragging.kind !== 'pane' || dragging.id === id) return;
    e.preventDefault();
    e.stopPropagation();
    const where = edgeAt(wrap.getBoundingClientRect(), e.clientX, e.clientY);
    const from = dragging.id;
    clearDropMarks();
    dragHandled = true;
    if (where === 'swap') send({ cmd: 'swapPanes', id: from, target: id });
    else send({ cmd: 'movePane', id: from, target: id, edge: where });
    endDrag({});
  });
}

function makeTabDraggable(id, item) {
  item.draggable = true;
  item.addEventListener('dragstart', (e) => {
    if (e.target.closest && e.target.closest('.tab-close')) {
      e.preventDefault();
      return;
    }
    beginDrag('tab', id, e, item);
  });
  const accepts = () => {
    if (!dragging) return false;
    if (dragging.kind === 'tab') return dragging.id !== id;
    return tabIdOfPane(dragging.id) !== id;
  };
  const zoneOf = (e) => (dragging.kind === 'pane' ? 'merge' : tabDropZone(item.getBoundingClientRect(), e.clientX));
  const over = (e) => {
    if (!accepts()) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    const zone = zoneOf(e);
    item.classList.toggle('drop-before', zone === 'before');
    item.classList.toggle('drop-after', zone === 'after');
    item.classList.toggle('drop-into', zone === 'merge');
    $('tabs').classList.remove('drop-end');
  };
  item.addEventListener('dragenter', over);
  item.addEventListener('dragover', over);
  item.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && item.contains(e.relatedTarget)) return;
    item.classList.remove('drop-before', 'drop-after', 'drop-into');
  });
  item.addEventListener('drop', (e) => {
    if (!accepts()) return;
    e.preventDefault();
    e.stopPropagation();
    const zone = zoneOf(e);
    clearDropMarks();
    dragHandled = true;
    if (dragging.kind === 'pane') send({ cmd: 'movePaneToTab', id: dragging.id, target: id });
    else send(tabDropCommand(dragging.id, id, zone));
    endDrag({});
  });
}

function wireTabStripDrops() {
  const strip = $('tabs');
  const plus = $('new-tab');
  const land = (e) => {
    e.preventDefault();
    e.stopPropagation();
    clearDropMarks();
    dragHandled = true;
    if (dragging.kind === 'tab') send({ cmd: 'moveTab', id: dragging.id, target: '' });
    else send({ cmd: 'movePaneToNewTab', id: dragging.id });
    endDrag({});
  };
  const stripOver = (e) => {
    if (!dragging || (e.target.closest && e.target.closest('.tab'))) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    strip.classList.add('drop-end');
  };
  strip.addEventListener('dragenter', stripOver);
  strip.addEventListener('dragover', stripOver);
  strip.addEventListener('dragleave', (e) => {
    if (e.relatedTarget && strip.contains(e.relatedTarget)) return;
    strip.classList.remove('drop-end');
  });
  strip.addEventListener('drop', (e) => {
    if (!dragging || (e.target.closest && e.target.closest('.tab'))) return;
    land(e);
  });
  const plusOver = (e) => {
    if (!dragging) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    plus.classList.add('drop-into');
  };
  plus.addEventListener('dragenter', plusOver);
  plus.addEventListener('dragover', plusOver);
  plus.addEventListener('dragleave', () => plus.classList.remove('drop-into'));
  plus.addEventListener('drop', (e) => {
    if (dragging) land(e);
  });
}

function carriesFiles(e) {
  const types = e.dataTransfer ? [...e.dataTransfer.types] : [];
  return types.includes('Files');
}

function wireDragSafetyNet() {
  // Seen on the way down, before any target stops the event (a tab box
  // does): a drag resting over a tab is still alive.
  document.addEventListener('dragover', () => {
    if (dragging) armDragWatchdog();
  }, true);
  document.addEventListener('dragover', (e) => {
    if (!dragging && carriesFiles(e)) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'none';
    }
  });
  document.addEventListener('dragenter', (e) => {
    if (!dragging && carriesFiles(e)) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'none';
    }
  });
  document.addEventListener('drop', (e) => {
    if (dragging) {
      endDrag({});
      return;
    }
    if (carriesFiles(e)) e.preventDefault();
  });
  document.addEventListener('dragend', () => {
    if (dragging) endDrag({});
  });
}

// The frame's wiring that the strip, rail and drags need, done once when
// the first state is drawn (the elements are the page's own markup).
let dragWired = false;
function wireRearranging() {
  if (dragWired) return;
  dragWired = true;
  wireTabStripDrops();
  wireDragSafetyNet();
  const rail = $('rail');
  if (rail) rail.addEventListener('keydown', railKey);
  const toggle = $('rail-toggle');
  if (toggle) {
    toggle.addEventListener('click', () => {
      if (railMenuOpen()) closeRailMenu(true);
      else openRailMenu();
    });
  }
  const scrim = $('rail-scrim');
  if (scrim) scrim.addEventListener('click', () => closeRailMenu(true));
}

views.makePaneDraggable = makePaneDraggable;
views.makeTabDraggable = makeTabDraggable;
views.moveTabBy = moveTabBy;
