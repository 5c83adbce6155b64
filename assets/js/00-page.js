// Page utilities, icons, tooltips, addresses and the page's shared state.
// Every later section uses these; nothing here touches the page until a
// later section calls it, except the tooltip listeners installed at start.

// ---- Element utilities

function $(id) {
  return document.getElementById(id);
}

// A new element; its text is always set as text, never parsed as markup,
// because names and messages come from agents.
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A field the browser leaves alone: no autofill offers, no spelling marks.
// label, when given, is its accessible name.
function textField(cls, id, type, placeholder, label) {
  const field = el('input', cls);
  field.id = id;
  field.type = type;
  field.placeholder = placeholder;
  if (label) field.setAttribute('aria-label', label);
  field.autocomplete = 'off';
  field.spellcheck = false;
  return field;
}

// ---- Icons: drawings on a 16-unit square, stroked in the text's colour.

const ICON_PATHS = {
  broadcast: '<circle cx="8" cy="8" r="1.2"/><path d="M5.5 5.5a3.5 3.5 0 0 0 0 5M10.5 5.5a3.5 3.5 0 0 1 0 5M3.4 3.4a6.5 6.5 0 0 0 0 9.2M12.6 3.4a6.5 6.5 0 0 1 0 9.2"/>',
  changes: '<path d="M3.5 1.5h6l3 3v10h-9z"/><path d="M8 5.5v4M6 7.5h4M6 11.5h4"/>',
  history: '<circle cx="8" cy="8" r="6.5"/><path d="M8 4v4l2.8 1.6"/>',
  worktrees: '<circle cx="4.5" cy="3.5" r="1.5"/><circle cx="4.5" cy="12.5" r="1.5"/><circle cx="11.5" cy="4.5" r="1.5"/><path d="M4.5 5v6M11.5 6c0 3-7 2.5-7 5"/>',
  agents: '<circle cx="10.5" cy="4.5" r="2"/><path d="M7.5 11.5a3 3 0 0 1 6 0"/><circle cx="6" cy="6" r="2.3"/><path d="M1.5 14a4.5 4.5 0 0 1 9 0"/>',
  team: '<circle cx="8" cy="3" r="1.5"/><circle cx="3.5" cy="13" r="1.5"/><circle cx="12.5" cy="13" r="1.5"/><path d="M8 4.5v3.5M8 8l-4.5 3.5M8 8l4.5 3.5"/>',
  help: '<circle cx="8" cy="8" r="6.5"/><path d="M6.2 6.2a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.6"/><path d="M8 11.8v.1"/>',
  settings: '<path d="M2 5h12M2 11h12"/><circle cx="10" cy="5" r="1.8"/><circle cx="6" cy="11" r="1.8"/>',
  update: '<path d="M8 2v8.5M4.5 7 8 10.5 11.5 7M3 13.5h10"/>',
  plus: '<path d="M8 3v10M3 8h10"/>',
  minus: '<path d="M3 8h10"/>',
  chev: '<path d="M4 6l4 4 4-4"/>',
  search: '<circle cx="7" cy="7" r="4.5"/><path d="M10.3 10.3 14 14"/>',
  folderplus: '<path d="M8 4.5v7M4.5 8h7"/>',
  ext: '<path d="M12.5 9v4.5h-10v-10H7"/><path d="M9.5 2.5h4v4M13.5 2.5 7.5 8.5"/>',
  menu: '<path d="M2.5 4h11M2.5 8h11M2.5 12h11"/>',
  lock: '<rect x="3" y="7" width="10" height="7" rx="1.5"/><path d="M5 7V5a3 3 0 0 1 6 0v2"/>',
  unlock: '<rect x="3" y="7" width="10" height="7" rx="1.5"/><path d="M5 7V5a3 3 0 0 1 5.8-1"/>',
  cast: '<path d="M2.5 5h9M9 2.5 11.5 5 9 7.5M2.5 11h9M9 8.5l2.5 2.5L9 13.5"/>',
  check: '<path d="M3 8.5l3 3 7-7"/>',
  restart: '<path d="M13 8a5 5 0 1 1-1.6-3.7"/><path d="M11.8 1.5v3h-3"/>',
  zoom: '<path d="M9.5 2.5h4v4M13.5 2.5 9 7M6.5 13.5h-4v-4M2.5 13.5 7 9"/>',
  export: '<path d="M8 2v7.5M5 6.5l3 3 3-3M2.5 10.5v3h11v-3"/>',
  record: '<circle cx="8" cy="8" r="4.5" fill="currentColor" stroke="none"/>',
  info: '<circle cx="8" cy="8" r="6.5"/><path d="M8 7.2v4.3M8 4.7v.1"/>',
  phone: '<rect x="4.5" y="1.5" width="7" height="13" rx="1.5"/><path d="M7.2 12h1.6"/>',
};

function iconSVG(name, size) {
  const px = size || 16;
  const body = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

function iconEl(name, size) {
  const span = el('span', 'ico');
  span.setAttribute('aria-hidden', 'true');
  // The markup is this script's own constant drawing, never outside text.
  span.innerHTML = iconSVG(name, size);
  return span;
}

// Draws the icons the page's markup names with data-icon (sized by data-size).
function drawIcons(root) {
  for (const node of (root || document).querySelectorAll('[data-icon]')) {
    if (node.querySelector(':scope > .ico')) continue;
    const size = Number(node.dataset.size) || undefined;
    node.prepend(iconEl(node.dataset.icon, size));
  }
}

// ---- The wording table: one symbol says the same thing everywhere.

const TIPS = {
  waiting: 'Waiting on you - the agent asked a question, or is holding for a permission.',
  blocked: 'Blocked - a tool call was refused outright and the turn ended there. Nobody is being asked anything, but it needs a look.',
  working: 'Working - the agent is producing output and does not need you yet.',
  workingCount: 'Working - an agent is producing output, or its turn is over and a command or subagent it started is still running in the background. It does not need you yet.',
  workingBackground: "Working in the background - the agent's turn is over and it reads idle, but a command or subagent it started is still running.",
  idle: 'Idle - the agent finished its turn and is waiting for a new prompt.',
  starting: 'Starting - the process is launching and has not reported in yet.',
  exited: 'Exited - the process in this pane has stopped.',
  failed: 'Failed - the process in this pane exited with an error or was killed. It is left open for you to read.',
  ahead: 'Commits made here that the upstream branch does not have. Push to send them.',
  behind: 'Commits on the upstream branch that this checkout does not have. Pull to catch up.',
  changed: 'Tracked files with edits that have not been committed yet.',
  untracked: 'New files git is not tracking yet - they are in no commit, and a push leaves them behind.',
  clean: 'Nothing to commit - this working tree matches its last commit.',
  statusUnread: "Its changes are not read yet: reading them could run a program this repository's git settings name, which nobody has approved. Open the Changes sheet to see and approve them.",
  conflict: "Git predicts a merge conflict between this pane's work and the pane named, counting changes that are not committed yet. It is a prediction from the last time both checkouts were read: copies of their files are made in a scratch folder and git merges the copies in memory, so the radar changes no file, index or branch of either checkout (the separate index refresh, which runs whether or not the radar is on, rewrites the index as git does and never removes a lock or stops a git); git may only set the modification time of objects it finds already stored, and of a split index's shared file in a linked worktree. It covers lines git cannot merge, not whether the merged code builds or passes its tests. The chip goes when a later check finds the pair no longer conflicting. A clean filter such as Git LFS, which git runs on the copies, may write its own files into the repository, and a merge driver a .gitattributes names is run by the merge; neither has been checked. A pane whose history does not reach the base, or whose base cannot be found, is not checked.",
  gitLate: 'Git did not finish reading this checkout in time, so its changed files and ahead and behind counts are not shown: the last ones read may be out of date. It is asked again on the next refresh. A very large checkout, or one on a slow or network drive, can do this - running git status in a terminal there shows how long it takes.',
  folderGone: "This worktree's folder was deleted outside git, so there is nothing in it to open or review - only git's record of it is left. Prune clears that record.",
  branch: 'The branch this checkout has in its working tree.',
  project: 'The project this agent is working in. It is shown because that is not the project of the tab it is sitting on. This tab holds agents from more than one.',
  splitHere: 'Splits the focused pane and starts an agent in this project, so both projects are worked on side by side in one tab.',
  broadcast: 'Sends what you write in the prompt bar to every pane in the broadcast set, so one instruction reaches them all. Typing in a terminal still reaches only that terminal.',
  restart: 'Relaunches the process in this pane. A Claude agent resumes the same conversation.',
  zoom: "Fills the tab with this pane. Zoom again to bring the other panes back. Double-clicking the pane's header does the same.",
  close: 'Closes this pane and stops the process running in it.',
  record: "Records this pane's agent interaction -- your prompts, the agent's messages, and the tools it runs and what they print -- as a transcript file on this machine, built from the conversation the agent itself stores (Claude Code's, today) and starting from the beginning of it. Off by default, and secrets are removed on a best-effort basis only. Recordings are kept for up to 30 days. Open them with Open recordings folder in the command palette.",
  revealTranscript: "Shows this pane's transcript file in your file manager with the file selected: the file it is recording to if it is recording, otherwise its latest export. Only from the machine Quillmoor runs on.",
  paneInfo: 'Pane info',
  exportTranscript: "Writes this pane's whole stored conversation to a transcript file on this machine, in the same format as a recording, whether or not recording is on. It can contain secrets: they are removed on a best-effort basis only. Only Claude Code stores a conversation Quillmoor can read today; other agents have nothing to export. Only from the machine Quillmoor runs on.",
  lock: "Locks this pane so it can't be closed: not by the close shortcut, its close button, its tab, its project, Close finished panes or an agent's quillmoor close. Restarting it still works, and it stays locked across restarts of Quillmoor and when you move it to another tab.",
  autoReview: 'Lets a confident, read-only command through without asking, instead of stopping for a permission prompt. It only ever says yes: anything it is not sure of still asks, exactly as before. A pane opened by hand starts with it off, unless Settings › General turns it on for new panes; a pane this one starts, by fan-out or by its own spawning, starts with the same setting this pane has. Each pane keeps its setting across restarts of Quillmoor.',
  usage: "What this pane is costing the machine: processor share averaged over the last few readings, and memory, across the agent's process and everything it has started.",
  agent: 'The agent running in this pane, and the model it was asked for. A pane that was given no model runs whatever the agent is already set to.',
  chooseAgent: 'Asks which agent and which model, instead of starting the one this project runs by default.',
  notInstalled: 'Quillmoor would run this agent, but it is not on this machine yet.',
  repoFolder: 'A folder with a git repository in it - opening it makes it a project.',
  plainFolder: 'A folder with no git repository in it - open it to look further in.',
};

// ---- Tooltips: slow in, instant out, one bubble for the whole page.

const TIP_DELAY = 250;
const TIP_GAP = 8;
const TIP_MARGIN = 6;
let tipBubble = null;
let tipTarget = null;
let tipTimer = 0;

function describe(node, text) {
  node.dataset.tip = text;
  // A glyph button ("⟳", "×") has no words of its own to be read out.
  if (node.tagName === 'BUTTON' && !/[\p{L}\p{N}]/u.test(node.textContent || '')) {
    node.setAttribute('aria-label', text);
  }
  return node;
}

// Takes every title on the chain over into data-tip (so the browser's own
// tooltip never shows) and gives the nearest element that has a tooltip.
function tipFind(start) {
  let found = null;
  for (let n = start; n && n.nodeType === 1; n = n.parentElement) {
    if (n.hasAttribute('title')) {
      const title = n.getAttribute('title');
      if (title) n.dataset.tip = title;
      else delete n.dataset.tip;
      n.removeAttribute('title');
    }
    if (!found && n.dataset && n.dataset.tip) found = n;
  }
  return found;
}

// Whether an element's bubble may show: the rail opened as a menu already
// shows every button's words.
function tipSays(node) {
  return !(document.body.classList.contains('rail-open') && node.closest('#rail'));
}

// Where the bubble goes: below the element, or above when that would pass
// the viewport's bottom; centred, and held inside the viewport's edges.
function tipPlace(rect, bubble, view) {
  let top = rect.bottom + TIP_GAP;
  if (top + bubble.height > view.height - TIP_MARGIN) top = rect.top - TIP_GAP - bubble.height;
  top = Math.max(TIP_MARGIN, top);
  let left = rect.left + rect.width / 2 - bubble.width / 2;
  left = Math.min(left, view.width - bubble.width - TIP_MARGIN);
  left = Math.max(TIP_MARGIN, left);
  return { left: Math.round(left), top: Math.round(top) };
}

function showTip(node) {
  const text = node && node.dataset ? node.dataset.tip : '';
  if (!text || !node.isConnected) return;
  if (!tipBubble) {
    tipBubble = el('div', 'tip');
    tipBubble.setAttribute('role', 'tooltip');
    tipBubble.id = 'tip';
    // Readers hear the words as the described element's description (see
    // describeBy), not as loose text outside every part of the page.
    tipBubble.setAttribute('aria-hidden', 'true');
    tipBubble.hidden = true;
    document.body.append(tipBubble);
  }
  if (tipTarget && tipTarget !== node) describeBy(tipTarget, false);
  tipBubble.textContent = text;
  tipBubble.classList.toggle('lines', node.dataset.tipLines === '1');
  tipBubble.style.visibility = 'hidden';
  tipBubble.hidden = false;
  const b = tipBubble.getBoundingClientRect();
  const pos = tipPlace(node.getBoundingClientRect(), { width: b.width, height: b.height },
    { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight });
  tipBubble.style.left = pos.left + 'px';
  tipBubble.style.top = pos.top + 'px';
  tipBubble.style.visibility = '';
  tipTarget = node;
  describeBy(node, true);
}

// Adds the bubble to, or takes it from, the element's aria-describedby,
// keeping whatever else describes it.
function describeBy(node, on) {
  const ids = (node.getAttribute('aria-describedby') || '').split(/\s+/).filter((id) => id && id !== 'tip');
  if (on) ids.push('tip');
  if (ids.length) node.setAttribute('aria-describedby', ids.join(' '));
  else node.removeAttribute('aria-describedby');
}

function hideTip() {
  clearTimeout(tipTimer);
  tipTimer = 0;
  if (tipTarget) describeBy(tipTarget, false);
  tipTarget = null;
  if (tipBubble) tipBubble.hidden = true;
}

// A line that carries its own words in a tooltip (data-tip-cut) needs the
// bubble only while the window is too narrow to show them all.
function tipNeeded(node) {
  return node.dataset.tipCut !== '1' || node.scrollWidth > node.clientWidth + 1;
}

let tipPending = null;
function tipSoon(node) {
  if (!node || !tipSays(node) || !tipNeeded(node)) {
    hideTip();
    return;
  }
  // Hovering the element already shown, or already waited for, changes nothing.
  if (node === tipTarget || (tipTimer && node === tipPending)) return;
  hideTip();
  tipPending = node;
  tipTimer = setTimeout(() => {
    tipTimer = 0;
    showTip(node);
  }, TIP_DELAY);
}

function keyboardFocused(node) {
  try {
    return node.matches(':focus-visible');
  } catch {
    return true;
  }
}

// Capturing listeners on the document, so no component can swallow them.
function installTips() {
  const hideNow = () => hideTip();
  // Only a pointer that moves asks for a bubble: after a redraw the browser
  // reports the element that slid under a still pointer as entered, and a
  // bubble popping up there by itself invites a click nobody aimed.
  let at = null;
  const pointerMoved = (e) => {
    const moved = !at || at.x !== e.clientX || at.y !== e.clientY;
    at = { x: e.clientX, y: e.clientY };
    return moved;
  };
  const overAt = (e) => {
    if (e.pointerType === 'touch') return;  // a long press is the terminal's selection gesture
    if (!pointerMoved(e)) return;
    tipSoon(tipFind(e.target));
  };
  document.addEventListener('pointerover', overAt, true);
  document.addEventListener('pointermove', overAt, true);
  document.addEventListener('focusin', (e) => {
    const node = tipFind(e.target);
    if (node && keyboardFocused(e.target)) tipSoon(node);
  }, true);
  document.addEventListener('focusout', hideNow, true);
  // The pointer leaving the window: an out with nowhere to go.
  document.addEventListener('pointerout', (e) => {
    if (!e.relatedTarget) hideTip();
  }, true);
  document.addEventListener('pointerdown', hideNow, true);
  document.addEventListener('click', hideNow, true);
  document.addEventListener('scroll', hideNow, true);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' || e.key === 'Enter' || e.key === ' ') hideTip();
  }, true);
  window.addEventListener('blur', hideNow, true);
}

// ---- Addresses: every request is built on the folder the page came from,
// so that through the relay it reaches this machine and not the relay.

const wsBase = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;
const basePath = location.pathname.slice(0, location.pathname.lastIndexOf('/') + 1) || '/';

// The secret that admits this window's sockets and requests. The instance
// writes it into the page it serves against its token or a one-time link;
// the page keeps it in the storage of its own origin (scheme, host and port),
// which no page of another port or another user can read, and takes it out
// of the address. The cookie the instance also sets admits only the page and
// its files. Through the relay there is none: the relay's traffic is its own
// admission.
const windowSecret = (() => {
  const STORE = 'quillmoor-window-key';
  if (typeof document === 'undefined') return '';
  const meta = document.querySelector('meta[name="quillmoor-window"]');
  let key = meta ? meta.content : '';
  try {
    if (key) localStorage.setItem(STORE, key);
    else key = localStorage.getItem(STORE) || '';
  } catch {
    // No storage: this load's key only.
  }
  try {
    const here = new URL(location.href);
    if (here.searchParams.has('t')) {
      here.searchParams.delete('t');
      history.replaceState(history.state, '', here.pathname + here.search + here.hash);
    }
  } catch {
    // The address stays as it is.
  }
  return key;
})();

// An address of this instance's with the window's key on it.
function withWindowSecret(url) {
  if (!windowSecret) return url;
  const t = 't=' + encodeURIComponent(windowSecret);
  const q = url.indexOf('?');
  return q < 0 ? url + '?' + t : url.slice(0, q + 1) + t + '&' + url.slice(q + 1);
}

const RELAY_DISCONNECTED = 'This window reaches Quillmoor through the relay, and the connection was lost: the machine Quillmoor runs on may be asleep or offline, Quillmoor may have stopped there, or the relay may be out of reach. This window tries again on its own every couple of seconds, and comes back as it was once the machine answers.';

// ---- Shared page state

const panes = new Map();       // pane id -> pane record (terminal client)
const tabPages = new Map();    // tab id -> the element the tab is drawn on
const tabShapes = new Map();   // tab id -> the shape it was drawn with
let emptyPage = null;
let shownTab = '';
let shownFocus = '';
let state = null;
let control = null;
let reconnectTimer = 0;
let dialog = null;
let recents = [];
let browseState = null;
let browseDraft = '';
let keyTable = [];
let bindings = new Map();
let remoteWindow = false;
let viewOnly = '';
let radarUnavailable = '';
let radarChecking = false;
let dudKeyInfo = null;
let dudKeyAsked = false;
let hostE2EPublicKey = null;
let prefs = { helpSeen: false, dismissedTips: [] };
let catalog = { items: [], default: '' };
let catalogKey = '';
let fontSize = 13;
const onMac = (() => {
  try {
    const nav = navigator;
    const platform = (nav.userAgentData && nav.userAgentData.platform) || nav.platform || nav.userAgent || '';
    return /Mac|iPhone|iPad|iPod/.test(platform);
  } catch {
    return false;
  }
})();

// Steps that belong to the sections drawing the views (tab pages, the tab
// strip, pane headers, sheets, terminals); each fills its own entry in when
// it is part of the page, and the frame calls only the entries present.
const views = {};
function view(name, ...args) {
  const fn = views[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}
