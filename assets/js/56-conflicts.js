// ---- Conflict radar chip and list
//
// Beside a pane's git marks, a chip names the other pane whose work the
// conflict radar predicts would not merge with this pane's, and how many more
// there are; pressing it opens a small list of the panes, their branches and
// the files git stops on. The radar being off and the radar finding nothing
// look alike: no chip.

let conflictPop = null;
let conflictPopAnchor = null;
let conflictPopWatch = null;
let conflictPopBase = null;

function shortName(name) {
  const s = String(name || '');
  return s.length > 60 ? s.slice(0, 57) + '...' : s;
}

function conflictName(c) {
  return c.name || c.branch || 'another pane';
}

function conflictList(v) {
  return Array.isArray(v && v.conflicts) ? v.conflicts : [];
}

function conflictTotal(v) {
  return conflictList(v).length + (Number(v && v.conflictsMore) || 0);
}

function othersWords(total) {
  return total === 1 ? 'another pane' : total + ' other panes';
}

function notListedSentence(n) {
  return n + ' more ' + (n === 1 ? 'pane is' : 'panes are') + ' not listed.';
}

function renderPaneConflicts(p, v) {
  const chip = p.conflict;
  chip.textContent = '';
  const list = conflictList(v);
  if (!list.length) {
    if (conflictPop && conflictPopAnchor === chip) closeConflictPop('terminal');
    for (const a of ['aria-haspopup', 'aria-expanded', 'aria-controls', 'role', 'aria-label', 'tabindex']) chip.removeAttribute(a);
    delete chip.dataset.tip;
    chip.hidden = true;
    return;
  }
  const total = conflictTotal(v);
  const first = conflictName(list[0]);
  chip.append(glyph('⚠'), document.createTextNode(' ' + first + (total > 1 ? ' +' + (total - 1) : '')));
  const sentences = list.map((c) => {
    const paths = (c.paths || []).join(', ') + (Number(c.more) > 0 ? ' and ' + c.more + ' more' : '');
    return conflictName(c) + (c.branch ? ' (' + c.branch + ')' : '') + ': git reports a conflict in ' + paths + '.';
  });
  const more = Number(v.conflictsMore) || 0;
  if (more > 0) sentences.push(notListedSentence(more));
  describe(chip, 'Conflicts predicted with ' + othersWords(total) + '. ' + sentences.join(' ') + ' ' + TIPS.conflict);
  const open = !!conflictPop && conflictPopAnchor === chip;
  chip.setAttribute('role', 'button');
  chip.setAttribute('aria-haspopup', 'dialog');
  chip.setAttribute('aria-expanded', open ? 'true' : 'false');
  chip.setAttribute('aria-controls', 'conflict-pop');
  chip.setAttribute('tabindex', '0');
  chip.setAttribute('aria-label', 'Predicted conflicts with ' + (total === 1 ? '1 pane' : total + ' panes') + ': ' +
    shortName(first) + (total > 1 ? ' and ' + (total - 1) + ' more' : '') + '. Press Enter to list the files.');
  chip.hidden = false;
  if (open) {
    fillConflictPop(conflictPop, v);
    placeConflictPop(conflictPop, chip);
    const m = conflictPopMeasure(chip);
    if (m) conflictPopBase = m;
  }
}

function fillConflictPop(node, v) {
  node.textContent = '';
  const list = conflictList(v);
  const total = conflictTotal(v);
  node.append(el('div', 'cp-head', 'Predicted conflicts with ' + othersWords(total)));
  for (const c of list) {
    const item = el('div', 'cp-item');
    const name = c.name && c.branch ? c.name + ' (' + c.branch + ')' : conflictName(c);
    item.append(el('div', 'cp-name', name));
    const files = el('ul', 'cp-files');
    for (const path of c.paths || []) files.append(el('li', '', path));
    if (Number(c.more) > 0) files.append(el('li', 'cp-more', 'and ' + c.more + ' more'));
    item.append(files);
    node.append(item);
  }
  const more = Number(v.conflictsMore) || 0;
  if (more > 0) node.append(el('div', 'cp-note', notListedSentence(more)));
  node.append(el('div', 'cp-note', "git reports a conflict in these files when this pane's work and that pane's, committed or not, are merged. " + TIPS.conflict));
}

function placeConflictPop(node, chip) {
  try {
    const r = chip.getBoundingClientRect();
    const w = node.offsetWidth || 320;
    const h = node.offsetHeight || 0;
    let top = r.bottom + 4;
    if (h && top + h > window.innerHeight - 8) top = Math.max(8, r.top - 4 - h);
    const left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
    node.style.left = Math.round(left) + 'px';
    node.style.top = Math.round(top) + 'px';
  } catch {
    // the style sheet's position stands
  }
}

function conflictPopMeasure(chip) {
  try {
    const c = chip.getBoundingClientRect();
    const paneEl = chip.closest('.pane');
    const p = paneEl ? paneEl.getBoundingClientRect() : null;
    return {
      left: c.left, top: c.top, width: c.width, height: c.height,
      pane: p ? { width: p.width, height: p.height } : null,
    };
  } catch {
    return null;
  }
}

function conflictPopMoved(sizesToo) {
  if (!conflictPop || !conflictPopAnchor || !conflictPopBase) return false;
  const now = conflictPopMeasure(conflictPopAnchor);
  if (!now) return false;
  const b = conflictPopBase;
  if (Math.abs(now.left - b.left) > 2 || Math.abs(now.top - b.top) > 2) return true;
  if (!sizesToo) return false;
  if (Math.abs(now.width - b.width) > 0.5 || Math.abs(now.height - b.height) > 0.5) return true;
  if (now.pane && b.pane && (Math.abs(now.pane.width - b.pane.width) > 0.5 || Math.abs(now.pane.height - b.pane.height) > 0.5)) return true;
  return false;
}

function openConflictPop(chip, v) {
  closeConflictPop(false);
  const node = el('div', 'conflict-pop');
  node.id = 'conflict-pop';
  node.setAttribute('role', 'dialog');
  node.setAttribute('aria-label', 'Predicted conflicts');
  node.tabIndex = -1;
  fillConflictPop(node, v);
  document.body.append(node);
  conflictPop = node;
  conflictPopAnchor = chip;
  chip.setAttribute('aria-expanded', 'true');
  placeConflictPop(node, chip);
  conflictPopBase = conflictPopMeasure(chip);
  if (typeof ResizeObserver === 'function') {
    conflictPopWatch = new ResizeObserver(() => {
      if (conflictPopMoved(true)) closeConflictPop('ifInside');
    });
    conflictPopWatch.observe(chip);
    const paneEl = chip.closest('.pane');
    if (paneEl) conflictPopWatch.observe(paneEl);
  }
  node.focus();
}

function toggleConflictPop(chip, v) {
  if (conflictPop && conflictPopAnchor === chip) {
    closeConflictPop(true);
    return;
  }
  openConflictPop(chip, v);
}

function closeConflictPop(refocus) {
  if (!conflictPop) return false;
  const node = conflictPop;
  const chip = conflictPopAnchor;
  const inside = node.contains(document.activeElement);
  conflictPop = null;
  conflictPopAnchor = null;
  conflictPopBase = null;
  if (conflictPopWatch) {
    conflictPopWatch.disconnect();
    conflictPopWatch = null;
  }
  node.remove();
  if (chip) chip.setAttribute('aria-expanded', 'false');
  const onPage = chip && chip.isConnected;
  if (refocus === 'terminal') {
    if (inside) focusTerminal();
  } else if (refocus === 'ifInside') {
    if (inside && onPage) chip.focus();
  } else if (refocus) {
    if (onPage) chip.focus();
  }
  return true;
}

views.openConflictPopover = (id, chip) => {
  const v = paneView(id);
  if (!v || !conflictList(v).length) return;
  toggleConflictPop(chip, v);
};

// A pushed state whose shown tab changed, or whose chip left the page or sits
// on a hidden tab page, closes the list.
views.followTabForPopover = (() => {
  const before = views.followTabForPopover;
  let shown = '';
  return (s) => {
    if (typeof before === 'function') before(s);
    const tab = activeTabOf(s);
    const now = tab ? tab.id : '';
    const changed = now !== shown;
    shown = now;
    if (!conflictPop) return;
    const chip = conflictPopAnchor;
    if (changed || !chip || !chip.isConnected || chip.closest('.tab-page-off')) closeConflictPop('terminal');
  };
})();

views.closePopoverOn = (() => {
  const before = views.closePopoverOn;
  return (id) => {
    if (typeof before === 'function') before(id);
    const rec = panes.get(id);
    if (conflictPop && rec && conflictPopAnchor === rec.conflict) closeConflictPop('terminal');
  };
})();

views.drawHeaderPieces = (() => {
  const before = views.drawHeaderPieces;
  return (rec, v, s) => {
    if (typeof before === 'function') before(rec, v, s);
    if (!rec.conflict) return;
    const key = JSON.stringify([v.conflicts || [], v.conflictsMore || 0]);
    if (headerPieceChanged(rec, 'conflicts', key)) renderPaneConflicts(rec, v);
  };
})();

// Escape, a window resize, a scroll that moves the chip and a press elsewhere
// close the list. Wired once at start-up.
function wireConflictPop() {
  document.addEventListener('keydown', (e) => {
    if (!conflictPop || e.key !== 'Escape') return;
    e.stopPropagation();
    e.preventDefault();
    closeConflictPop(true);
  }, true);

  window.addEventListener('resize', () => {
    if (conflictPop) closeConflictPop('ifInside');
  });

  document.addEventListener('scroll', (e) => {
    if (!conflictPop) return;
    const t = e.target;
    if (t instanceof Node && conflictPop.contains(t)) return;
    const holds = t === document || t === document.documentElement || t === document.body ||
      (t instanceof Node && conflictPopAnchor && t.contains(conflictPopAnchor));
    if (holds && conflictPopMoved(false)) closeConflictPop('ifInside');
  }, true);

  document.addEventListener('pointerdown', (e) => {
    if (!conflictPop) return;
    const t = e.target;
    if (t instanceof Node && (conflictPop.contains(t) || (conflictPopAnchor && conflictPopAnchor.contains(t)))) return;
    closeConflictPop(false);
  }, true);
}
