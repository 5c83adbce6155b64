// Terminals: each pane of the project on show gets an element with a header
// and an xterm.js terminal fed by the pane's terminal stream, which resumes
// from where it stopped after a reconnect. Keys, paste, touch scrolling and
// this window's side of the shared terminal size live here too.

const INPUT_FRAME = 1 << 20;
const PTY_REFUSED = 1008;
const PTY_RETRY_STABLE_MS = 1000;
const wheelNotch = 24;
const wheelGapMs = 60;
const FIT_DELAY_MS = 40;
const TERM_THEME = { background: '#0a0e11', foreground: '#d7dfe4', cursor: '#4fd1db', selectionBackground: '#1f4e53' };
const SIZE_NOTE_TIP = 'This pane is sized for another window and shows here cropped. Click to size it for this one; a window showing it elsewhere then sees it at this size.';

// Control characters a paste may not carry to the program: everything below
// a space but tab, line feed and carriage return, DEL and the C1 range.
const pasteControls = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g;

function stripPasteControls(text) {
  return String(text).replace(pasteControls, '');
}

// Text the terminal sends back to its program on its own (reports), as
// opposed to what the user types.
function isTerminalReply(text) {
  const s = String(text);
  if (s.length < 3 || s[0] !== '\x1b') return false;
  const second = s[1];
  const last = s[s.length - 1];
  if (second === ']' || second === 'P' || second === '_' || second === '^') return true;
  if (second !== '[') return false;
  if ('Rcnt'.includes(last)) return true;
  if ((last === 'I' || last === 'O') && s.length === 3) return true;
  return last === 'y' && s.includes('$');
}

// Reconnect delay after the n-th failed attempt in a row.
function ptyRetryDelay(retries) {
  return Math.min(250 * 2 ** retries, 3000);
}

// The socket's address: resumes when the stream delivered bytes since its
// last header, else asks for the whole backlog.
function ptyURL(id, stream) {
  let url = wsBase + basePath + 'ws/pty?id=' + encodeURIComponent(id) + '&size=1';
  if (stream && !stream.fresh) url += '&epoch=' + stream.epoch + '&from=' + stream.offset;
  else url += '&from=-1';
  return withWindowSecret(url);
}

// The least terminal size the instance takes; it ignores a smaller one.
const PTY_MIN_COLS = 20;
const PTY_MIN_ROWS = 5;

// A size frame's size as the terminal takes it, or null when it is ignored.
function boundedPtySize(cols, rows) {
  if (!Number.isFinite(cols) || !Number.isFinite(rows) || cols < PTY_MIN_COLS || rows < PTY_MIN_ROWS) return null;
  return { cols: Math.min(Math.floor(cols), 500), rows: Math.min(Math.floor(rows), 200) };
}

// Keys typed while the terminal's socket is not open yet (a pane just put on
// show, or one reconnecting) are held and sent once it opens, so that an
// answer typed at once is not lost: at most HELD_INPUT_BYTES, and none typed
// more than HELD_INPUT_MS before the socket opens.
const HELD_INPUT_BYTES = 1 << 16;
const HELD_INPUT_MS = 15000;

// The held input with bytes added at now: { since, frames, bytes, over },
// where over says some input did not fit and was given up.
function holdInput(held, bytes, now) {
  const h = held && now - held.since <= HELD_INPUT_MS ? held : { since: now, frames: [], bytes: 0, over: false };
  // Past the bound nothing more is held: keys after a gap would do what the
  // user did not type.
  if (h.over || h.bytes + bytes.length > HELD_INPUT_BYTES) {
    h.over = true;
    return h;
  }
  h.frames.push(bytes);
  h.bytes += bytes.length;
  return h;
}

// What of the held input goes out when the socket opens at now, and whether
// some of it was given up.
function heldInputToSend(held, now) {
  if (!held) return { frames: [], lost: false };
  if (now - held.since > HELD_INPUT_MS) return { frames: [], lost: held.frames.length > 0 || held.over };
  return { frames: held.frames, lost: held.over };
}

// Input cut into frames the server accepts.
function inputFrames(bytes) {
  const out = [];
  for (let at = 0; at < bytes.length; at += INPUT_FRAME) out.push(bytes.subarray(at, Math.min(bytes.length, at + INPUT_FRAME)));
  return out;
}

function isStructuredPane(id) {
  const v = state && state.panes && state.panes[id];
  return !!(v && v.structured);
}

function cursorBlinks() {
  if (prefs.cursorSteady) return false;
  try {
    return !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return true;
  }
}

function cursorShape() {
  const s = prefs.cursorStyle;
  return s === 'bar' || s === 'underline' ? s : 'block';
}

function applyCursorBlink() {
  const on = cursorBlinks();
  for (const rec of panes.values()) if (rec.term) rec.term.options.cursorBlink = on;
}

function applyCursorStyle() {
  const shape = cursorShape();
  for (const rec of panes.values()) if (rec.term) rec.term.options.cursorStyle = shape;
}

function chooseCursorStyle(shape) {
  prefs.cursorStyle = shape === 'block' ? '' : shape;
  applyCursorStyle();
  send({ cmd: 'cursorStyle', text: shape });
  view('settingsChanged');
}

function termFont() {
  return terminalFont();
}

function termScrollback() {
  const n = prefs && prefs.scrollback;
  return Number.isFinite(n) && n > 0 ? n : 10000;
}

// ---- Toolbars: one tab stop, walked with the arrow keys.

function makeToolbar(bar, label) {
  bar.setAttribute('role', 'toolbar');
  bar.setAttribute('aria-label', label);
  const buttons = () => [...bar.querySelectorAll('button')].filter((b) => !b.hidden);
  const stop = (b) => {
    for (const x of buttons()) x.tabIndex = x === b ? 0 : -1;
  };
  bar.addEventListener('focusin', (e) => {
    if (e.target.tagName === 'BUTTON') stop(e.target);
  });
  bar.addEventListener('keydown', (e) => {
    const list = buttons();
    const at = list.indexOf(document.activeElement);
    if (at < 0) return;
    let to = -1;
    if (e.key === 'ArrowRight') to = (at + 1) % list.length;
    else if (e.key === 'ArrowLeft') to = (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = list.length - 1;
    if (to < 0) return;
    e.preventDefault();
    e.stopPropagation();
    stop(list[to]);
    list[to].focus();
  });
  const first = buttons()[0];
  if (first) stop(first);
  return bar;
}

// ---- Making a pane

function headerPart(rec, key, cls, tag) {
  const node = el(tag || 'span', cls);
  node.hidden = true;
  rec[key] = node;
  return node;
}

// The buttons draw the page's own icons: a glyph the desktop's fonts lack
// would show as an empty box.
function headerButton(rec, key, icon, cls, tip, run) {
  const b = el('button', 'pane-btn ' + cls);
  b.type = 'button';
  if (icon === '×') b.textContent = icon;
  else if (icon) b.append(iconEl(icon, 14));
  describe(b, tip);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    run();
  });
  b.addEventListener('dblclick', (e) => e.stopPropagation());
  rec[key] = b;
  return b;
}

function paneView(id) {
  return (state && state.panes && state.panes[id]) || null;
}

function buildPaneHeader(rec) {
  const id = rec.id;
  const header = el('div', 'pane-header');
  rec.header = header;
  // Whether its buttons need a row of their own follows the header's width.
  if (typeof ResizeObserver === 'function') {
    rec.headerWatch = new ResizeObserver(() => view('fitHeader', rec));
    rec.headerWatch.observe(header);
  }
  rec.dot = el('span', 'dot');
  rec.dot.setAttribute('role', 'img');
  header.append(
    rec.dot,
    headerPart(rec, 'project', 'pane-project'),
    (rec.name = el('span', 'pane-name')),
    headerPart(rec, 'role', 'pane-role tag'),
    headerPart(rec, 'branch', 'pane-branch branch'),
    headerPart(rec, 'agent', 'pane-agent'),
    headerPart(rec, 'peer', 'pane-peer'),
    headerPart(rec, 'remote', 'pane-remote'),
    headerPart(rec, 'git', 'pane-git'),
    headerPart(rec, 'conflict', 'pane-conflict'),
    headerPart(rec, 'detail', 'pane-detail'),
    headerPart(rec, 'background', 'pane-background'),
    headerPart(rec, 'unread', 'pane-unread'),
    headerPart(rec, 'spend', 'pane-spend'),
    headerPart(rec, 'limit', 'pane-limit'),
    headerPart(rec, 'usage', 'pane-usage'),
    headerPart(rec, 'cast', 'pane-cast'),
    headerPart(rec, 'recMark', 'pane-recording'),
    headerPart(rec, 'lockMark', 'pane-lock-mark'),
  );
  rec.conflict.addEventListener('click', (e) => {
    e.stopPropagation();
    view('openConflictPopover', id, rec.conflict);
  });
  rec.conflict.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      view('openConflictPopover', id, rec.conflict);
    }
  });
  const review = () => {
    const v = paneView(id);
    if (v && v.cwd) view('openReview', v.cwd);
  };
  rec.git.addEventListener('click', (e) => {
    e.stopPropagation();
    review();
  });
  rec.git.addEventListener('keydown', (e) => {
    if (rec.git.getAttribute('role') !== 'button' || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    e.stopPropagation();
    review();
  });
  rec.background.addEventListener('pointerenter', () => view('backgroundTipNow', rec));

  const bar = el('div', 'pane-actions');
  const flag = (key) => {
    const v = paneView(id);
    return !!(v && v[key]);
  };
  bar.append(
    headerButton(rec, 'castBtn', 'cast', 'cast-btn', TIPS.broadcast, () => send({ cmd: 'toggleBroadcastMember', id })),
    headerButton(rec, 'reviewBtn', 'check', 'review-btn', TIPS.autoReview, () => send({ cmd: 'autoReview', id, autoReview: !flag('autoReview') })),
    headerButton(rec, 'restartBtn', 'restart', 'restart-btn', TIPS.restart, () => send({ cmd: 'restartPane', id })),
    headerButton(rec, 'zoomBtn', 'zoom', 'zoom-btn', TIPS.zoom, () => send({ cmd: 'toggleZoom', id })),
    headerButton(rec, 'exportBtn', 'export', 'export-btn', TIPS.exportTranscript, () => view('exportTranscript', id)),
    headerButton(rec, 'recordBtn', 'record', 'record-btn', TIPS.record, () => view('toggleRecording', id)),
    headerButton(rec, 'infoBtn', 'info', 'info-btn', TIPS.paneInfo, () => view('openPaneInfo', id)),
    headerButton(rec, 'lockBtn', 'unlock', 'lock-btn', TIPS.lock, () => send({ cmd: 'lockPane', id, locked: !flag('locked') })),
    headerButton(rec, 'closeBtn', '×', 'close-btn', TIPS.close, () => send({ cmd: 'closePane', id })),
  );
  rec.lockBtn.setAttribute('aria-label', TIPS.lock);
  // Export, recording and pane info belong to their own sections; a button
  // whose section is not part of the page is not offered.
  rec.exportBtn.hidden = typeof views.exportTranscript !== 'function';
  rec.recordBtn.hidden = typeof views.toggleRecording !== 'function';
  rec.infoBtn.hidden = typeof views.openPaneInfo !== 'function';
  makeToolbar(bar, 'What to do with this pane');
  header.append(bar);
  header.addEventListener('dblclick', (e) => {
    if (e.target.closest('button, .pane-git, .pane-conflict')) return;
    send({ cmd: 'toggleZoom', id });
  });
  return header;
}

function ensurePane(id) {
  let rec = panes.get(id);
  if (rec) return rec;
  rec = {
    id,
    wrap: null, el: null, header: null, body: null, host: null,
    term: null, fit: null, search: null, webgl: null, noWebgl: false,
    ws: null, nodeId: '',
    fitTimer: 0, retryTimer: 0, flingTimer: 0,
    retries: 0, connectedAt: 0,
    cols: 0, rows: 0, ptySize: null,
    stream: { epoch: 0, offset: 0, fresh: true },
    replayGen: 0, replayEnd: 0, replaying: false,
    parsing: 0, held: [], heldBytes: 0, heldInput: null,
    sizeNote: null, latest: null, fontsIn: '',
    wsOverlay: null, wsOverlayText: null,
    resize: null, observer: null,
    shown: {},
  };
  panes.set(id, rec);

  const wrap = el('div', 'pane');
  wrap.dataset.pane = id;
  wrap.setAttribute('role', 'group');
  rec.wrap = wrap;
  rec.el = wrap;
  const header = buildPaneHeader(rec);
  const body = el('div', 'pane-body');
  const host = el('div', 'term-host');
  const drop = el('div', 'pane-drop-mark');
  drop.hidden = true;
  rec.body = body;
  rec.host = host;
  rec.dropMark = drop;
  body.append(host);
  wrap.append(header, body, drop);

  const claimFocus = () => {
    const tab = currentTab();
    if (tab && tab.focus !== id && collectPanes(tab.root, new Set()).has(id)) send({ cmd: 'focusPane', id });
  };
  wrap.addEventListener('pointerdown', claimFocus, true);
  wrap.addEventListener('focusin', claimFocus);
  view('makePaneDraggable', id, wrap, header, drop);

  makeTerminal(rec);

  const latest = el('button', 'chip latest-btn', '↓ Latest');
  latest.type = 'button';
  latest.hidden = true;
  describe(latest, 'Scroll to the newest output');
  latest.addEventListener('click', () => {
    if (rec.term) rec.term.scrollToBottom();
    latest.hidden = true;
    if (rec.term) rec.term.focus();
  });
  rec.latest = latest;
  const note = el('button', 'chip size-note');
  note.type = 'button';
  note.hidden = true;
  // Its words (set when it shows) are its name; the tip only explains them.
  // Named by the tip, a screen reader would call it something other than
  // what a voice-control user sees to say.
  note.dataset.tip = SIZE_NOTE_TIP;
  note.setAttribute('aria-description', SIZE_NOTE_TIP);
  note.addEventListener('click', () => takeOverSize(rec));
  rec.sizeNote = note;
  body.append(latest, note);

  if (typeof ResizeObserver === 'function') {
    rec.resize = new ResizeObserver(() => scheduleFit(rec));
    rec.resize.observe(host);
    rec.observer = rec.resize;
  }
  watchTouch(rec);
  connectPTY(rec);
  return rec;
}

// A web font that arrives after a terminal measured its cells changes the
// cell size without changing the box, so the box observer never tells: a
// terminal measures again and refits when fonts finish loading, unless its
// font's regular and bold faces (bold text is measured too) were both in
// when it was made or last measured again: a face once in stays in, so every
// measure since used them. Measuring again forces the style and layout of
// the whole page twice over, so the page asks for those faces as it starts
// (it preloads their files), and terminals made after that skip it.
let fontsWatched = false;
function watchFonts() {
  if (fontsWatched || typeof document === 'undefined' || !document.fonts) return;
  fontsWatched = true;
  document.fonts.addEventListener('loadingdone', () => {
    for (const rec of panes.values()) {
      if (!rec.term || rec.fontsIn === termFontKey(rec.term)) continue;
      const size = rec.term.options.fontSize;
      rec.term.options.fontSize = size + 1;
      rec.term.options.fontSize = size;
      noteFontsIn(rec);
      scheduleFit(rec);
    }
  });
}

// The font shorthands of a terminal font's regular and bold faces; the
// regular one also names the font a terminal measured with.
function fontFaces(size, family) {
  const key = size + 'px ' + family;
  return [key, 'bold ' + key];
}

function termFontKey(term) {
  return fontFaces(term.options.fontSize, term.options.fontFamily)[0];
}

// Remembers the terminal's font when all its faces are in.
function noteFontsIn(rec) {
  const faces = fontFaces(rec.term.options.fontSize, rec.term.options.fontFamily);
  const fonts = typeof document !== 'undefined' && document.fonts;
  rec.fontsIn = fonts && faces.every((f) => fonts.check(f)) ? faces[0] : '';
}

function loadTerminalFonts() {
  if (typeof document === 'undefined' || !document.fonts) return;
  for (const face of fontFaces(fontSize, termFont())) document.fonts.load(face).catch(() => {});
}

function makeTerminal(rec) {
  if (typeof Terminal !== 'function') return;
  watchFonts();
  const term = new Terminal({
    allowProposedApi: true,
    cursorBlink: cursorBlinks(),
    cursorStyle: cursorShape(),
    fontFamily: termFont(),
    fontSize,
    lineHeight: 1.15,
    scrollback: termScrollback(),
    screenReaderMode: !!prefs.screenReader,
    theme: TERM_THEME,
    // Every link, OSC 8 hyperlinks included, goes to the frame's opener, which
    // decides what may be opened outside the window.
    linkHandler: { activate: (_e, uri) => view('openExternal', uri), allowNonHttpProtocols: true },
  });
  rec.term = term;
  if (typeof FitAddon === 'object' && FitAddon && typeof FitAddon.FitAddon === 'function') {
    rec.fit = new FitAddon.FitAddon();
    term.loadAddon(rec.fit);
  }
  if (typeof SearchAddon === 'object' && SearchAddon && typeof SearchAddon.SearchAddon === 'function') {
    try {
      rec.search = new SearchAddon.SearchAddon();
      term.loadAddon(rec.search);
      if (rec.search.onDidChangeResults) rec.search.onDidChangeResults((r) => view('searchResults', rec, r));
    } catch {
      rec.search = null;
    }
  }
  term.open(rec.host);
  noteFontsIn(rec);
  term.attachCustomKeyEventHandler((e) => terminalKey(rec, e));
  rec.host.addEventListener('paste', (e) => pasteFilter(rec, e), true);
  if (term.textarea) term.textarea.addEventListener('focus', () => sendFocus(rec));
  rec.host.addEventListener('pointerdown', () => sendFocus(rec));
  term.onData((data) => {
    if (rec.replaying && isTerminalReply(data)) return;
    sendInput(rec, data);
  });
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    sendBytes(rec, bytes);
  });
  term.onScroll(() => updateLatest(rec));
  term.onWriteParsed(() => updateLatest(rec));
}

function updateLatest(rec) {
  if (!rec.term || !rec.latest) return;
  const buf = rec.term.buffer.active;
  const back = buf.viewportY < buf.baseY;
  if (rec.latest.hidden === back) rec.latest.hidden = !back;
}

// ---- Keys and paste

function terminalKey(rec, e) {
  if (e.key === 'Enter' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
    if (e.type === 'keydown') {
      e.preventDefault();
      rec.term.paste('\n');
    }
    return false;
  }
  if (onMac) return true;
  if (e.type !== 'keydown' || !e.ctrlKey || e.altKey || e.metaKey) return true;
  let letter = String(e.key || '').toLowerCase();
  if (letter.length === 1 && letter.charCodeAt(0) > 127 && /^Key[A-Z]$/.test(e.code || '')) letter = e.code.slice(3).toLowerCase();
  if (letter === 'v') return false;
  const selection = rec.term.hasSelection() ? rec.term.getSelection() : '';
  if (letter !== 'c' || (!e.shiftKey && !selection)) return true;
  e.preventDefault();
  rec.term.clearSelection();
  if (selection) {
    const failed = () => notice('The clipboard could not be reached, so nothing was copied', true);
    try {
      navigator.clipboard.writeText(selection).catch(failed);
    } catch {
      failed();
    }
  }
  return false;
}

function pasteFilter(rec, e) {
  const data = e.clipboardData;
  if (!data || !rec.term) return;
  const text = data.getData('text/plain');
  if (!text) return;
  pasteControls.lastIndex = 0;
  if (!pasteControls.test(text)) return;
  pasteControls.lastIndex = 0;
  e.preventDefault();
  e.stopPropagation();
  const clean = stripPasteControls(text);
  if (clean) rec.term.paste(clean);
}

// ---- Sending

function ptySend(rec, payload, isText) {
  const ws = rec.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  if (hostE2EPublicKey) {
    view('sealedSend', rec, payload, isText);
    return;
  }
  ws.send(payload);
}

function sendBytes(rec, bytes) {
  if (viewOnly || isStructuredPane(rec.id)) return;
  if (!rec.ws || rec.ws.readyState !== WebSocket.OPEN) {
    // The socket is connecting or will connect again; a refused one is not.
    if (!rec.wsOverlay) rec.heldInput = holdInput(rec.heldInput, bytes, Date.now());
    return;
  }
  for (const frame of inputFrames(bytes)) ptySend(rec, frame, false);
}

function sendHeldInput(rec) {
  const { frames, lost } = heldInputToSend(rec.heldInput, Date.now());
  rec.heldInput = null;
  for (const bytes of frames) sendBytes(rec, bytes);
  if (lost) notice('Some keys typed into this terminal before it was connected were not sent', true);
}

function sendInput(rec, text) {
  sendBytes(rec, new TextEncoder().encode(text));
}

function sendFocus(rec) {
  ptySend(rec, JSON.stringify({ focus: true }), true);
}

// ---- Connecting

function showPtyRefused(rec, reason) {
  hidePtyRefused(rec);
  const cover = el('div', 'pane-error');
  cover.setAttribute('role', 'alert');
  const words = el('p', 'pane-error-text', reason);
  const again = el('button', 'chip primary', 'Try again');
  again.type = 'button';
  again.addEventListener('click', () => {
    hidePtyRefused(rec);
    rec.retries = 0;
    connectPTY(rec);
  });
  cover.append(words, again);
  rec.wsOverlay = cover;
  rec.wsOverlayText = words;
  rec.body.append(cover);
}

function hidePtyRefused(rec) {
  const cover = rec.wsOverlay;
  if (!cover) return;
  const had = cover.contains(document.activeElement);
  cover.remove();
  rec.wsOverlay = null;
  rec.wsOverlayText = null;
  if (had && rec.term) rec.term.focus();
}

function connectPTY(rec) {
  if (isStructuredPane(rec.id)) {
    // No terminal: the pane's drawer stands in its place.
    view('showStructured', rec);
    return;
  }
  if (viewOnly === 'artifacts') return;
  const old = rec.ws;
  rec.ws = null;
  if (old) {
    try {
      old.close();
    } catch {
      // closing a socket still connecting may throw; it is abandoned anyway
    }
  }
  clearTimeout(rec.retryTimer);
  rec.retryTimer = 0;
  view('resetSealed', rec);
  let ws;
  try {
    ws = new WebSocket(ptyURL(rec.id, rec.stream));
  } catch {
    retryPTY(rec);
    return;
  }
  ws.binaryType = 'arraybuffer';
  rec.ws = ws;
  ws.onopen = () => {
    if (rec.ws !== ws) return;
    rec.connectedAt = Date.now();
    rec.cols = 0;
    rec.rows = 0;
    scheduleFit(rec);
    if (document.hasFocus() && rec.host.contains(document.activeElement)) sendFocus(rec);
    if (hostE2EPublicKey) view('startSealed', rec);
    // The fit sends what was typed meanwhile, after the size; a terminal
    // that is not displayed has no fit to wait for.
    if (!hostShown(rec)) sendHeldInput(rec);
  };
  ws.onmessage = (ev) => {
    if (rec.ws !== ws) return;
    if (hostE2EPublicKey) {
      view('openSealed', rec, ev.data);
      return;
    }
    if (typeof ev.data === 'string') handlePtyHeader(rec, ev.data);
    else handlePtyBinary(rec, new Uint8Array(ev.data));
  };
  ws.onclose = (ev) => {
    if (rec.ws !== ws) return;
    rec.ws = null;
    if (panes.get(rec.id) !== rec) return;
    if (ev.code === PTY_REFUSED) {
      rec.heldInput = null;
      if (!viewOnly) showPtyRefused(rec, ev.reason || 'the connection was refused');
      return;
    }
    hidePtyRefused(rec);
    if (rec.connectedAt && Date.now() - rec.connectedAt >= PTY_RETRY_STABLE_MS) rec.retries = 0;
    rec.connectedAt = 0;
    retryPTY(rec);
  };
}

function retryPTY(rec) {
  clearTimeout(rec.retryTimer);
  const delay = ptyRetryDelay(rec.retries);
  rec.retries += 1;
  rec.retryTimer = setTimeout(() => {
    rec.retryTimer = 0;
    if (panes.get(rec.id) === rec) connectPTY(rec);
  }, delay);
}

// ---- Output

// What a header does to the stream bookkeeping; pure so it can be checked.
function streamAfterHeader(h) {
  const offset = Number(h.offset) || 0;
  const end = Number(h.end) || 0;
  return {
    stream: { epoch: Number(h.epoch) || 0, offset, fresh: !h.resumed },
    replayEnd: end > offset ? end : 0,
  };
}

function handlePtyHeader(rec, text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  if (msg.size) {
    // A size holds from its place in the stream on: after the output before it.
    const size = { cols: msg.size.cols, rows: msg.size.rows };
    feedTerminal(rec, { size });
    return;
  }
  if (!('epoch' in msg)) return;
  if (!msg.resumed) {
    // What was held back is wiped by the reset anyway.
    rec.held = [];
    rec.heldBytes = 0;
    if (rec.term) rec.term.write('\x1bc');
  }
  const next = streamAfterHeader(msg);
  rec.stream = next.stream;
  rec.replayGen += 1;
  rec.replayEnd = next.replayEnd;
  rec.replaying = rec.replayEnd > 0;
}

function handlePtyBinary(rec, bytes) {
  rec.stream.offset += bytes.length;
  rec.stream.fresh = false;
  if (!rec.term) return;
  let replayed = -1;
  if (rec.replayEnd && rec.stream.offset >= rec.replayEnd) {
    rec.replayEnd = 0;
    replayed = rec.replayGen;
  }
  feedTerminal(rec, { bytes, replayed });
}

// Output reaches the terminal only as fast as it draws it: xterm throws away
// what is written beyond its own limit, so a program printing faster than
// that (yes, a flood of short lines) lost its last lines and prompt. Beyond
// TERM_WRITE_AHEAD not yet drawn, output and size marks wait here in order;
// beyond TERM_HOLD_MAX waiting, the window lets the socket go and asks again
// from the last byte it drew, which the server answers from its scrollback.
const TERM_WRITE_AHEAD = 1024 * 1024;
const TERM_HOLD_MAX = 16 * 1024 * 1024;

function feedTerminal(rec, item) {
  if (rec.held.length || rec.parsing >= TERM_WRITE_AHEAD) {
    rec.held.push(item);
    if (item.bytes) rec.heldBytes += item.bytes.length;
    if (rec.heldBytes > TERM_HOLD_MAX) catchUpTerminal(rec);
    return;
  }
  writeTerminal(rec, item);
}

function writeTerminal(rec, item) {
  if (item.size) {
    setPtySize(rec, item.size.cols, item.size.rows);
    return;
  }
  const n = item.bytes.length;
  const gen = item.replayed;
  rec.parsing += n;
  rec.term.write(item.bytes, () => {
    rec.parsing -= n;
    if (gen >= 0 && rec.replayGen === gen) rec.replaying = false;
    drainTerminal(rec);
  });
}

function drainTerminal(rec) {
  while (rec.held.length && rec.parsing < TERM_WRITE_AHEAD && rec.term) {
    const item = rec.held.shift();
    if (item.bytes) rec.heldBytes -= item.bytes.length;
    writeTerminal(rec, item);
  }
}

// Connecting again lets the old socket go.
function catchUpTerminal(rec) {
  rec.stream.offset -= rec.heldBytes;
  rec.held = [];
  rec.heldBytes = 0;
  if (panes.get(rec.id) === rec) connectPTY(rec);
}

// ---- Sizes

function hostShown(rec) {
  return !!(rec.host && rec.host.isConnected && rec.host.offsetParent !== null && rec.host.clientWidth > 0);
}

function scheduleFit(rec) {
  if (resizing) return;
  clearTimeout(rec.fitTimer);
  rec.fitTimer = setTimeout(() => {
    rec.fitTimer = 0;
    doFit(rec);
  }, FIT_DELAY_MS);
}

function boxSize(rec) {
  if (!rec.fit) return null;
  try {
    const d = rec.fit.proposeDimensions();
    return d && d.cols > 0 && d.rows > 0 ? { cols: d.cols, rows: d.rows } : null;
  } catch {
    return null;
  }
}

function doFit(rec) {
  if (!rec.term || !hostShown(rec)) return;
  let size;
  if (rec.ptySize) {
    size = boxSize(rec);
  } else {
    try {
      if (rec.fit) rec.fit.fit();
    } catch {
      return;
    }
    size = { cols: rec.term.cols, rows: rec.term.rows };
  }
  if (!size || !size.cols || !size.rows) return;
  // A box smaller than the least size asks for that size: the instance would
  // ignore the box's own, and the terminal would keep whatever larger size it
  // had, cropped far past the box's edge.
  size = { cols: Math.max(size.cols, PTY_MIN_COLS), rows: Math.max(size.rows, PTY_MIN_ROWS) };
  if (size.cols !== rec.cols || size.rows !== rec.rows) {
    rec.cols = size.cols;
    rec.rows = size.rows;
    ptySend(rec, JSON.stringify({ resize: { cols: size.cols, rows: size.rows } }), true);
  }
  matchPtySize(rec);
  // Keys held while connecting go once the terminal has its size: a program
  // redrawing for a new size may miss a key that came just before.
  if (rec.heldInput && rec.ws && rec.ws.readyState === WebSocket.OPEN) sendHeldInput(rec);
}

function resizeWhenParsed(rec, size) {
  if (!rec.term) return;
  rec.term.write('', () => {
    // A size from the stream holds at its own place: a later one, not yet
    // reached, must not reflow the output written before it.
    const want = size || rec.ptySize;
    if (!want || !rec.term) return;
    if (rec.term.cols !== want.cols || rec.term.rows !== want.rows) rec.term.resize(want.cols, want.rows);
  });
}

function setPtySize(rec, cols, rows) {
  const size = boundedPtySize(Number(cols), Number(rows));
  if (!size) return;
  rec.ptySize = size;
  updateSizeNote(rec);
  resizeWhenParsed(rec, size);
}

function matchPtySize(rec) {
  updateSizeNote(rec);
  resizeWhenParsed(rec);
}

// Whether the pty and this window's box differ, and whether the pty shows
// cropped here.
function sizeFit(pty, box) {
  if (!pty || !box || box.cols < PTY_MIN_COLS || box.rows < PTY_MIN_ROWS) return { differs: false, cropped: false, taller: false };
  const differs = pty.cols !== box.cols || pty.rows !== box.rows;
  const taller = pty.rows > box.rows;
  return { differs, cropped: differs && (pty.cols > box.cols || taller), taller };
}

function updateSizeNote(rec) {
  if (!rec.sizeNote) return;
  const fit = sizeFit(rec.ptySize, hostShown(rec) ? boxSize(rec) : null);
  rec.host.classList.toggle('cropped', fit.differs && fit.taller);
  const words = fit.cropped ? 'Viewing ' + rec.ptySize.cols + '×' + rec.ptySize.rows + ' · fit to this window' : '';
  if (rec.sizeNote.textContent !== words) rec.sizeNote.textContent = words;
  rec.sizeNote.hidden = !fit.cropped;
}

function takeOverSize(rec) {
  if (!rec.sizeNote || rec.sizeNote.hidden) return;
  rec.cols = 0;
  rec.rows = 0;
  doFit(rec);
  sendFocus(rec);
  if (rec.term) rec.term.focus();
}

// ---- WebGL rendering, one context per animation frame, panes on screen only

let webglQueue = [];
let webglPumping = false;

function drawWithWebgl(rec, on, priority) {
  const queued = webglQueue.indexOf(rec);
  if (!!rec.webgl === !!on) {
    if (queued >= 0) webglQueue.splice(queued, 1);
    return;
  }
  if (!on) {
    if (queued >= 0) webglQueue.splice(queued, 1);
    try {
      rec.webgl.dispose();
    } catch {
      // a lost context has nothing left to give back
    }
    rec.webgl = null;
    return;
  }
  if (rec.noWebgl || typeof WebglAddon !== 'object' || !WebglAddon || typeof WebglAddon.WebglAddon !== 'function') return;
  queueWebgl(rec, priority);
}

function queueWebgl(rec, priority) {
  const at = webglQueue.indexOf(rec);
  if (at >= 0) {
    if (!priority) return;
    webglQueue.splice(at, 1);
  }
  if (priority) webglQueue.unshift(rec);
  else webglQueue.push(rec);
  if (!webglPumping) {
    webglPumping = true;
    requestAnimationFrame(() => requestAnimationFrame(pumpWebglQueue));
  }
}

function pumpWebglQueue() {
  const rec = webglQueue.shift();
  if (rec && panes.get(rec.id) === rec && rec.wrap.isConnected && !rec.webgl && rec.term) createWebglContext(rec);
  if (webglQueue.length) requestAnimationFrame(pumpWebglQueue);
  else webglPumping = false;
}

function createWebglContext(rec) {
  try {
    const addon = new WebglAddon.WebglAddon();
    addon.onContextLoss(() => {
      try {
        addon.dispose();
      } catch {
        // already gone
      }
      if (rec.webgl === addon) rec.webgl = null;
    });
    rec.term.loadAddon(addon);
    rec.webgl = addon;
  } catch {
    rec.noWebgl = true;
    rec.webgl = null;
  }
}

// ---- Touch scrolling: one finger drags the terminal's scrollback.

function wheelAt(rec, x, y, deltaY) {
  const screen = rec.host.querySelector('.xterm-screen') || rec.host;
  const ev = new WheelEvent('wheel', { deltaY, deltaMode: 0, clientX: x, clientY: y, bubbles: true, cancelable: true });
  try {
    Object.defineProperty(ev, 'wheelDeltaY', { value: -deltaY });
  } catch {
    // engines without the legacy field scroll from deltaY alone
  }
  screen.dispatchEvent(ev);
}

function fling(rec, speed, x, y) {
  clearTimeout(rec.flingTimer);
  let v = speed;
  const tick = () => {
    if (panes.get(rec.id) !== rec || !rec.host.isConnected) return;
    v *= 0.95 ** (60 / 16);
    if (Math.abs(v) < 0.05) return;
    wheelAt(rec, x, y, -v * 60);
    rec.flingTimer = setTimeout(tick, wheelGapMs);
  };
  rec.flingTimer = setTimeout(tick, wheelGapMs);
}

function watchTouch(rec) {
  let t = null;
  const host = rec.host;
  host.addEventListener('touchstart', (e) => {
    clearTimeout(rec.flingTimer);
    if (e.touches.length !== 1) {
      t = null;
      return;
    }
    const p = e.touches[0];
    t = { x0: p.clientX, y0: p.clientY, x: p.clientX, y: p.clientY, at: e.timeStamp, claimed: false, left: false, dist: 0, sent: 0, speed: 0 };
  }, { passive: true });
  host.addEventListener('touchmove', (e) => {
    if (!t || t.left || e.touches.length !== 1) return;
    const p = e.touches[0];
    if (!t.claimed) {
      const dx = Math.abs(p.clientX - t.x0);
      const dy = Math.abs(p.clientY - t.y0);
      if (dx < 6 && dy < 6) return;
      if (dy < dx) {
        t.left = true;
        return;
      }
      t.claimed = true;
    }
    e.preventDefault();
    e.stopPropagation();
    const dt = Math.max(1, e.timeStamp - t.at);
    const move = p.clientY - t.y;
    t.speed = 0.8 * (move / dt) + 0.2 * t.speed;
    t.dist += move;
    t.x = p.clientX;
    t.y = p.clientY;
    t.at = e.timeStamp;
    if (Math.abs(t.dist) >= wheelNotch && e.timeStamp - t.sent >= wheelGapMs) {
      wheelAt(rec, t.x, t.y, -t.dist);
      t.dist = 0;
      t.sent = e.timeStamp;
    }
  }, { passive: false, capture: true });
  host.addEventListener('touchend', (e) => {
    if (!t || !t.claimed) {
      t = null;
      return;
    }
    if (t.dist) wheelAt(rec, t.x, t.y, -t.dist);
    if (Math.abs(t.speed) >= 0.3 && e.timeStamp - t.at < 100) fling(rec, t.speed, t.x, t.y);
    t = null;
  });
  host.addEventListener('touchcancel', () => {
    t = null;
  });
}

// ---- The console's view of the panes

function describePanes() {
  return [...panes.values()].map((rec) => ({
    id: rec.id,
    term: rec.term ? { cols: rec.term.cols, rows: rec.term.rows } : null,
    pty: rec.ptySize,
    box: boxSize(rec),
    offset: rec.stream.offset,
  }));
}

views.useWebgl = drawWithWebgl;
views.typeInto = sendInput;
views.refit = scheduleFit;
views.ensurePane = ensurePane;
views.chooseCursorStyle = chooseCursorStyle;
views.prefsApplied = (() => {
  const before = views.prefsApplied;
  return (p) => {
    if (typeof before === 'function') before(p);
    applyCursorBlink();
    applyCursorStyle();
    for (const rec of panes.values()) {
      if (rec.term && rec.term.options.fontSize !== fontSize) {
        rec.term.options.fontSize = fontSize;
        scheduleFit(rec);
      }
    }
  };
})();
if (typeof window === 'object' && window) window.quillmoorPanes = describePanes;
if (typeof window === 'object' && window && typeof window.matchMedia === 'function') {
  try {
    window.matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', applyCursorBlink);
  } catch {
    // an engine without change events keeps the blink chosen at start
  }
}
