// The hints bar under the tab strip, which explains something on screen or
// offers a feature worth knowing, and the help dialog, which shows the help
// pages the instance renders with the current key bindings filled in.

const HINT_ROTATE_MS = 45000;
const HINT_SETTLE_MS = 1200;
const HINT_COOLDOWN_MS = 60000;

function paneViewsOf(s) {
  return Object.values((s && s.panes) || {}).filter((v) => v && typeof v === 'object');
}

// Priority hints explain something on screen; the first that applies shows.
const PRIORITY_HINTS = [
  {
    id: 'waiting', page: 'status',
    when: (vs) => vs.some((v) => v.status === 'waiting' || v.status === 'blocked'),
    text: 'An amber triangle means that agent needs you: a permission prompt, a question, or a tool call it was refused outright and stopped over.',
  },
  {
    id: 'exited', page: 'panes',
    when: (vs) => vs.some((v) => v.status === 'exited' || shownStatus(v) === 'failed'),
    text: 'A pane whose agent has stopped shows Restart over its terminal instead of a dead screen. It starts the same agent again in the same place, and a Claude agent picks the conversation back up.',
  },
  {
    id: 'dirty-pane', action: 'changes', page: 'changes',
    when: (vs) => vs.some((v) => (Number(v.dirty) || 0) + (Number(v.untracked) || 0) > 0),
    text: 'reviews what has changed in this checkout (a coloured diff, then commit and push) before the agent that wrote it gets any further ahead of you.',
  },
];

// Tips rotate.
const TIP_HINTS = [
  { id: 'palette', action: 'palette', page: 'shortcuts', when: () => true,
    text: 'opens the command palette, which searches every action in the application.' },
  { id: 'drag-panes', page: 'rearranging', when: (vs) => vs.length > 1,
    text: "Panes are dragged by their header: onto another pane's edge, into another tab, or onto + for a tab of its own. Nothing restarts." },
  { id: 'shell-pane', page: 'panes', when: () => true,
    text: 'Split right (shell), in the command palette, opens an ordinary terminal beside your agent, in the same folder, for the git status or npm run you want to run yourself while it works.' },
  { id: 'broadcast', action: 'promptAll', page: 'broadcast', when: (vs) => vs.length > 1,
    text: 'opens the prompt bar. Write an instruction once and send it to several agents together. Turn on Broadcast to reach every pane in the tab, or add panes to the set by hand with their ⇉ button.' },
  { id: 'worktrees', action: 'worktrees', page: 'worktrees', when: (vs) => vs.length > 2,
    text: "gives each agent its own checkout and branch, so several agents don't fight over one working tree." },
  { id: 'history', action: 'history', page: 'history', when: () => true,
    text: 'lists every past conversation in this project, Claude Code\'s own transcripts included, and resumes any of them into a new tab where it stopped.' },
  { id: 'zoom', action: 'zoomPane', page: 'panes', when: (vs) => vs.length > 1,
    text: 'gives the focused pane the whole tab. The others keep running, just off screen, until you press it again.' },
  { id: 'tidy-panes', page: 'rearranging', when: (vs) => vs.length > 2,
    text: 'Tile these panes evenly and Merge every tab into this one, both in the command palette, straighten a lopsided split and fold a scattered workspace back into one tab.' },
  { id: 'find-in-terminal', action: 'findInTerminal', page: 'panes', when: () => true,
    text: "searches the focused terminal's own scrollback. The error message that went by twenty tool calls ago is still in there." },
  { id: 'api-keys', page: 'agents', when: (vs, s, remote) => !remote && apiAgentRuns(),
    text: 'API keys…, in the command palette, stores a key for an API agent once, kept on this machine only, so you stop pasting it into every terminal.' },
  { id: 'remote-access', offers: 'remote', page: 'remote', when: (vs, s, remote) => !remote,
    text: 'Quillmoor Remote…, in the command palette, pairs a phone or another desktop through a relay. The paired device gets the full window with full control, terminals included, so you can answer a waiting agent away from this machine.' },
  { id: 'detach', page: 'persistence', when: (vs, s, remote) => !remote,
    text: 'Detach, in the command palette, closes the window but leaves every agent running. Running quillmoor from a terminal brings the window back as you left it.' },
  { id: 'split-project', page: 'projects', when: (vs, s) => ((s && s.projects) || []).length > 1,
    text: 'Split into project: …, in the command palette, starts a new agent in another open project, beside this one in this tab, so two repositories can sit side by side.' },
  { id: 'pane-header-git', page: 'worktrees', when: (vs) => vs.length > 0 && vs.every((v) => activityOf(v) === 'idle'),
    text: 'A pane\'s header keeps showing its branch and how many files are uncommitted even while it sits idle, so you can see whose work is worth a look without opening it.' },
  { id: 'working-tool', page: 'status', when: (vs) => vs.some((v) => activityOf(v) === 'working'),
    text: "While a pane's cyan dot is pulsing, its header names the tool it is using right now (Read, Bash, Edit), so you can see what it is doing and not only that it is busy." },
];

const TIP_IDS = new Set(TIP_HINTS.map((h) => h.id));

// The hint for a state: the first priority hint that applies, else the tip
// at the rotation index among those that apply; null for none. A hint that
// sends the user to an action (its key, or offers: one it names in its text)
// applies only where the page has that action.
function chooseHint(s, dismissed, index, remote) {
  if (!s) return null;
  const gone = new Set(dismissed || []);
  const vs = paneViewsOf(s);
  const applies = (h) => !gone.has(h.id) && [h.action, h.offers].every((id) => !id || implemented(id)) && h.when(vs, s, remote);
  const first = PRIORITY_HINTS.find(applies);
  if (first) return first;
  const pool = TIP_HINTS.filter(applies);
  if (!pool.length) return null;
  return pool[((index % pool.length) + pool.length) % pool.length];
}

let hintRotation = 0;
let hintRotateTimer = 0;
let hintSettleTimer = 0;
let hintPending = null;  // { hint } while a change waits to settle
const tipCooldown = new Map();  // tip id -> time before which it may not come back on an empty bar

function pickHint(s) {
  return chooseHint(s, prefs.dismissedTips, hintRotation, remoteWindow);
}

function shownHintId() {
  const bar = $('hints');
  return (bar && bar.dataset.hint) || '';
}

function coolingDown(h) {
  return !!h && TIP_IDS.has(h.id) && (tipCooldown.get(h.id) || 0) > Date.now();
}

function cancelHintSettle() {
  clearTimeout(hintSettleTimer);
  hintSettleTimer = 0;
  hintPending = null;
}

function applyHint(h) {
  const bar = $('hints');
  if (!bar) return;
  bar.replaceChildren();
  if (!h) {
    bar.hidden = true;
    bar.dataset.hint = '';
    return;
  }
  bar.dataset.hint = h.id;
  const line = el('span', 'hint-text');
  const entry = h.action ? keyEntry(h.action) : null;
  if (entry && entry.keys) line.append(keycaps(entry.keys), document.createTextNode(' '));
  line.append(document.createTextNode(h.text));
  // The bar is one line; where the window is too narrow for the hint, the
  // pointer on it, or a tap where there is no pointer, shows the whole of
  // it. Wrapping instead would resize the terminals below whenever the hint
  // changes.
  line.dataset.tip = entry && entry.keys ? entry.keys + ' ' + h.text : h.text;
  line.dataset.tipCut = '1';
  line.addEventListener('click', () => {
    if (tipNeeded(line)) showTip(line);
  });
  bar.append(line);
  if (h.page) {
    const show = el('button', 'chip hint-show', 'Show me');
    show.type = 'button';
    show.addEventListener('click', () => openHelp(h.page));
    bar.append(show);
  }
  const x = el('button', 'icon-btn hint-dismiss', '×');
  x.type = 'button';
  describe(x, 'Dismiss this hint for good');
  x.addEventListener('click', () => dismissHint(h.id));
  bar.append(x);
  bar.hidden = false;
}

function renderHints() {
  const chosen = state ? pickHint(state) : null;
  const shown = shownHintId();
  if ((chosen ? chosen.id : '') === shown) return;
  if (chosen && !shown && coolingDown(chosen)) return;
  cancelHintSettle();
  applyHint(chosen);
}

// s: the state just applied (the current one when not given).
function renderHintsFromState(s) {
  const now = s === undefined ? state : s;
  const chosen = now ? pickHint(now) : null;
  const id = chosen ? chosen.id : '';
  const shown = shownHintId();
  if (id === shown) {
    cancelHintSettle();
    return;
  }
  if (chosen && !shown && coolingDown(chosen)) return;
  if ((chosen && !TIP_IDS.has(chosen.id)) || !shown) {
    cancelHintSettle();
    applyHint(chosen);
    return;
  }
  if (hintSettleTimer && hintPending && (hintPending.hint ? hintPending.hint.id : '') === id) return;
  cancelHintSettle();
  hintPending = { hint: chosen };
  hintSettleTimer = setTimeout(() => {
    const next = hintPending ? hintPending.hint : null;
    hintSettleTimer = 0;
    hintPending = null;
    const leaving = shownHintId();
    if (leaving && TIP_IDS.has(leaving)) tipCooldown.set(leaving, Date.now() + HINT_COOLDOWN_MS);
    applyHint(next);
  }, HINT_SETTLE_MS);
}

function scheduleTipRotate() {
  clearTimeout(hintRotateTimer);
  hintRotateTimer = setTimeout(() => {
    hintRotation += 1;
    renderHints();
    scheduleTipRotate();
  }, HINT_ROTATE_MS);
}

function dismissHint(id) {
  const list = prefs.dismissedTips || [];
  if (!list.includes(id)) prefs = { ...prefs, dismissedTips: [...list, id] };
  view('expectPref', 'dismissedTips', prefs.dismissedTips.slice());
  send({ cmd: 'dismissTip', id });
  renderHints();
  if (!dialogOpen()) focusTerminal();
}

// A remapped key redraws the shown hint's key cap at once.
function redrawHintKeys() {
  const shown = shownHintId();
  if (!shown) return;
  const h = [...PRIORITY_HINTS, ...TIP_HINTS].find((x) => x.id === shown);
  if (h) applyHint(h);
}

// ---- Help dialog

const helpView = {
  pages: null,     // the pages once loaded
  slug: '',
  search: '',
  error: '',
  loading: false,
  hitsFor: null,   // the search text the cached hits are for
  hits: [],
  frame: null,     // the built navigation and content, updated in place
};

// The pages a search finds, each with a snippet of its text around the
// first word (none when the words are only in the title).
function helpMatches(pages, search) {
  const q = String(search || '').trim().toLowerCase();
  if (!q) return pages.map((page) => ({ page, snippet: '' }));
  const words = q.split(/\s+/).filter(Boolean);
  const out = [];
  for (const page of pages) {
    const title = page.lowTitle !== undefined ? page.lowTitle : String(page.title || '').toLowerCase();
    const text = page.lowText !== undefined ? page.lowText : String(page.text || '').toLowerCase();
    if (!words.every((w) => title.includes(w) || text.includes(w))) continue;
    let snippet = '';
    const at = text.indexOf(words[0]);
    if (at >= 0) {
      const start = Math.max(0, at - 40);
      const raw = String(page.text || '').slice(start, at + 80).trim();
      snippet = (start > 0 ? '…' : '') + raw + '…';
    }
    out.push({ page, snippet });
  }
  return out;
}

function helpHits() {
  if (!helpView.pages) return [];
  if (helpView.hitsFor !== helpView.search) {
    helpView.hits = helpMatches(helpView.pages, helpView.search);
    helpView.hitsFor = helpView.search;
  }
  return helpView.hits;
}

const HELP_TARGET = 'help-page-';

function helpOnShow() {
  return !$('overlay').hidden && !!overlayNow && overlayNow.name === 'help';
}

function openHelp(slug) {
  if (slug) {
    helpView.slug = slug;
    helpView.search = '';
    const field = $('help-search');
    if (field) field.value = '';
  }
  if (!helpOnShow()) {
    dialog = 'help';
    helpView.frame = null;
    openOverlay('Help', null, {});
    $('overlay-panel').classList.add('wide');
    if (!prefs.helpSeen) {
      prefs = { ...prefs, helpSeen: true };
      view('expectPref', 'helpSeen', true);
      send({ cmd: 'helpSeen' });
    }
  }
  drawHelp();
  if (!helpView.pages && !helpView.error) loadHelp();
}

async function loadHelp() {
  if (helpView.loading) return;
  helpView.loading = true;
  try {
    const res = await fetch(withWindowSecret(basePath + 'help.json'), { credentials: 'same-origin', cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const body = await res.json();
    const pages = Array.isArray(body && body.pages) ? body.pages : [];
    for (const p of pages) {
      p.lowTitle = String(p.title || '').toLowerCase();
      p.lowText = String(p.text || '').toLowerCase();
    }
    helpView.pages = pages;
    helpView.hitsFor = null;
  } catch (err) {
    helpView.error = 'The help pages could not be loaded (' + ((err && err.message) || String(err)) + ').';
  } finally {
    helpView.loading = false;
  }
  if (helpOnShow()) {
    drawHelp();
    // The pages come over HTTP, not as a message, so nothing else would
    // settle the keyboard that opening the dialog left on its panel.
    settleOverlayFocus();
  }
}

// The page the content shows for these hits.
function helpCurrent(hits) {
  const pages = helpView.pages || [];
  if (hits.some((h) => h.page.slug === helpView.slug)) return helpView.slug;
  if (hits.length) return hits[0].page.slug;
  if (pages.some((p) => p.slug === helpView.slug)) return helpView.slug;
  return pages.length ? pages[0].slug : '';
}

function drawHelp() {
  if (!helpOnShow()) return;
  const body = overlayBody();
  if (!helpView.pages || !helpView.pages.length) {
    helpView.frame = null;
    body.replaceChildren();
    const line = el('p', 'help-status', helpView.error || (helpView.pages ? 'There are no help pages.' : 'Loading…'));
    body.append(line);
    if (helpView.error) {
      const again = el('button', 'chip', 'Try again');
      again.type = 'button';
      again.addEventListener('click', () => {
        helpView.error = '';
        settleOverlayAgain();
        drawHelp();
        loadHelp();
      });
      body.append(again);
    }
    return;
  }
  if (!helpView.frame || !body.contains(helpView.frame.root)) buildHelpFrame(body);
  const f = helpView.frame;
  const hits = helpHits();
  helpView.slug = helpCurrent(hits);
  if (f.search.value !== helpView.search) f.search.value = helpView.search;

  const listHadKeyboard = f.list.contains(document.activeElement);
  f.list.replaceChildren();
  let current = null;
  if (!hits.length) f.list.append(el('p', 'help-none', 'Nothing here matches.'));
  for (const h of hits) {
    const b = el('button', 'help-hit');
    b.type = 'button';
    b.dataset.slug = h.page.slug;
    b.id = HELP_TARGET + h.page.slug;
    b.append(el('span', 'help-hit-title', h.page.title || h.page.slug), el('span', 'help-hit-text', h.snippet || h.page.summary || ''));
    const on = h.page.slug === helpView.slug;
    b.classList.toggle('sel', on);
    if (on) {
      b.setAttribute('aria-current', 'page');
      current = b;
    }
    b.addEventListener('click', () => showHelpPage(h.page.slug, false));
    f.list.append(b);
  }
  if (current) {
    current.scrollIntoView({ block: 'nearest' });
    if (listHadKeyboard) current.focus();
  }
  if (f.shown !== helpView.slug) {
    const page = helpView.pages.find((p) => p.slug === helpView.slug);
    // The help pages are the instance's own rendering of its embedded
    // Markdown: the one place the page takes markup from the instance.
    f.content.innerHTML = page ? String(page.html || '') : '';
    // A link to another help page points at that page's entry in the list,
    // so it names something that is there.
    for (const a of f.content.querySelectorAll('a[href^="#"]')) {
      const slug = a.getAttribute('href').slice(1);
      if (helpView.pages.some((p) => p.slug === slug)) a.setAttribute('href', '#' + HELP_TARGET + slug);
    }
    f.content.scrollTop = 0;
    f.shown = helpView.slug;
  }
}

function showHelpPage(slug, keyboardToContent) {
  helpView.slug = slug;
  drawHelp();
  if (keyboardToContent && helpView.frame) helpView.frame.content.focus();
}

function buildHelpFrame(body) {
  body.replaceChildren();
  const root = el('div', 'help-frame');
  const nav = el('div', 'help-nav');
  const search = textField('set-input help-search', 'help-search', 'search', 'Search the help', 'Search the help');
  const list = el('div', 'help-list');
  list.setAttribute('role', 'navigation');
  list.setAttribute('aria-label', 'Help pages');
  nav.append(search, list);
  const content = el('div', 'help-content');
  content.id = 'help-content';
  content.tabIndex = 0;
  root.append(nav, content);
  body.append(root);
  helpView.frame = { root, search, list, content, shown: null };

  search.addEventListener('input', () => {
    helpView.search = search.value;
    drawHelp();
  });
  search.addEventListener('keydown', (e) => {
    const hits = helpHits();
    const at = hits.findIndex((h) => h.page.slug === helpView.slug);
    if (e.key === 'PageDown' || e.key === 'PageUp') {
      e.preventDefault();
      const step = Math.max(40, content.clientHeight - 40);
      content.scrollTop += e.key === 'PageDown' ? step : -step;
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const to = e.key === 'ArrowDown' ? Math.min(hits.length - 1, at + 1) : Math.max(0, at - 1);
      if (hits[to]) showHelpPage(hits[to].page.slug, false);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const h = at >= 0 ? hits[at] : hits[0];
      if (h) showHelpPage(h.page.slug, false);
    }
  });
  content.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href]');
    if (!a) return;
    const href = a.getAttribute('href') || '';
    if (!href.startsWith('#')) return;
    const raw = href.slice(1);
    const slug = raw.startsWith(HELP_TARGET) ? raw.slice(HELP_TARGET.length) : raw;
    if (!(helpView.pages || []).some((p) => p.slug === slug)) return;
    e.preventDefault();
    showHelpPage(slug, true);
  });
}

surfaceAgain('help', () => () => openHelp());

views.openHelp = openHelp;
views.renderHintsFromState = (s) => renderHintsFromState(s);
views.keysChanged = (() => {
  const before = views.keysChanged;
  return () => {
    if (typeof before === 'function') before();
    redrawHintKeys();
  };
})();
views.prefsApplied = (() => {
  const before = views.prefsApplied;
  return (p) => {
    if (typeof before === 'function') before(p);
    renderHints();
  };
})();
