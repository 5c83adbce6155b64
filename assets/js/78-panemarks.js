// The pane header's marks of team and spend facts: unread mail, the peer
// name the pane's agent reported, the relay devices that have the pane open,
// what the agent has spent in its conversation and how near it is to the
// usage limit it runs under. Each mark is drawn again only when the facts it
// shows changed, so a tooltip anchored to it survives the frequent pushes.

const LIMIT_WINDOWS = {
  five_hour: { short: '5h', words: 'five-hour limit' },
  seven_day: { short: '7d', words: 'weekly limit' },
  seven_day_opus: { short: '7d Opus', words: 'weekly Opus limit' },
  seven_day_sonnet: { short: '7d Sonnet', words: 'weekly Sonnet limit' },
};
const LIMIT_SHARED = 'Every pane on the same login shares these limits, and so does use elsewhere on it.';
const WEEKDAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTH_SHORT = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
// A reading older than this says when it was taken.
const LIMIT_STALE_SECS = 600;

// ---- Figures

// "~$" and the amount, with as many places as the figure needs to say
// something: chosen by the figure as written, so 0.9999 reads ~$1.00.
// Halves round away from zero on the decimal digits as written (2.675 is
// 2.68), which binary fractions and toFixed alone do not always do.
function moneyFigure(usd) {
  const n = Math.abs(Number(usd) || 0);
  const sign = Number(usd) < 0 ? '-' : '';
  const at = (places) => String(n).includes('e')
    ? Math.round(n * 10 ** places) / 10 ** places
    : Number(Math.round(Number(n + 'e' + places)) + 'e-' + places);
  for (const [places, least] of [[2, 1], [3, 0.01]]) {
    const r = at(places);
    if (r >= least) return '~$' + sign + r.toFixed(places);
  }
  return '~$' + sign + at(4).toFixed(4);
}

// Counts cut (never rounded up): 9,999 is 9.9k and 10,001 is 10k.
function tokenFigure(count) {
  const n = Math.max(0, Math.floor(Number(count) || 0));
  if (n >= 1000000) return (Math.floor(n / 100000) / 10).toFixed(1) + 'M';
  if (n >= 10000) return Math.floor(n / 1000) + 'k';
  if (n >= 1000) return (Math.floor(n / 100) / 10).toFixed(1) + 'k';
  return String(n);
}

function withCommas(n) {
  return Math.round(Number(n) || 0).toLocaleString('en-US');
}

function clockOf(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "at 14:05" today, else "on Friday at 14:05"; lead false leaves "at"/"on" out.
function limitTime(unixSecs, now, lead) {
  const d = new Date(unixSecs * 1000);
  if (sameDay(d, now)) return (lead ? 'at ' : '') + clockOf(d);
  return (lead ? 'on ' : '') + WEEKDAY_NAMES[d.getDay()] + ' at ' + clockOf(d);
}

// A price table date as "4 Mar 2026"; one not in year-month-day form as it is.
function checkedWords(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return String(text || '');
  return Number(m[3]) + ' ' + MONTH_SHORT[Number(m[2]) - 1] + ' ' + m[1];
}

function limitPct(w) {
  return Math.min(100, Math.max(0, Math.round(Number(w && w.pct) || 0)));
}

function limitWords(w, now) {
  const known = LIMIT_WINDOWS[w.name];
  const words = known ? known.words : String(w.name || '').replace(/_/g, ' ') + ' limit';
  let s = 'The ' + words + ' is ' + limitPct(w) + '% used';
  if (w.resetsAt) s += ', and resets ' + limitTime(w.resetsAt, now, true);
  if (w.asOf && now.getTime() / 1000 - w.asOf > LIMIT_STALE_SECS) s += ' (as of ' + limitTime(w.asOf, now, false) + ')';
  return s + '.';
}

function agentNameForMoney(agentId) {
  if (agentId === 'claude') return 'Claude Code';
  return agentId || 'The agent';
}

function moneyWords(sp, agentId, subscription, figure) {
  let s;
  if (sp.source === 'agent') {
    const name = agentNameForMoney(agentId);
    s = name + ' puts this session at ' + figure + ': ' + name + "'s own estimate, at list price";
  } else {
    s = figure + (sp.checked ? ' at prices checked ' + checkedWords(sp.checked) : ' at published prices');
  }
  if (subscription) s += ', which is what these tokens would cost on the API, not what your plan charges';
  s += '.';
  if (sp.unpriced) {
    s += sp.unpricedWhy === 'gateway'
      ? ' Some tokens went through an address of your own, which charges its own prices, so this is a floor.'
      : ' Some tokens were used by a model with no price here, so this is a floor.';
  }
  return s + ' An estimate at published prices, not your bill.';
}

// What the two marks show for a pane's spend view: { spend: {text, tip,
// label}, limit: {text, pct, level, tip} }, each null when it stays empty.
function spendMarks(sp, agentId, now) {
  const out = { spend: null, limit: null };
  if (!sp || typeof sp !== 'object') return out;
  const at = now || new Date();
  const tokens = Number(sp.tokens) || 0;
  const usd = Number(sp.usd) || 0;
  const tokenText = tokens > 0 ? tokenFigure(tokens) + ' tok' : '';
  const money = usd > 0 ? moneyFigure(usd) + (sp.unpriced ? '+' : '') : '';
  const windows = Array.isArray(sp.windows) ? sp.windows : [];
  const subscription = windows.length > 0;
  const words = money ? moneyWords(sp, agentId, subscription, money) : '';

  if (subscription) {
    const first = windows[0];
    const known = LIMIT_WINDOWS[first.name];
    const tip = [...windows.map((w) => limitWords(w, at)), LIMIT_SHARED];
    if (!tokenText && words) tip.push(words);
    out.limit = {
      text: (known ? known.short : String(first.name || '')) + ' ' + limitPct(first) + '%',
      pct: limitPct(first),
      level: first.level === 'warn' || first.level === 'full' ? first.level : '',
      tip: tip.join(' '),
    };
  }

  const shown = subscription ? tokenText : money || tokenText;
  if (!shown) return out;
  const parts = [];
  if (sp.in || sp.out) {
    let t = 'Tokens in this conversation: ' + withCommas(sp.in || 0) + ' in';
    if (sp.cacheRead) t += ' (' + withCommas(sp.cacheRead) + ' cached)';
    t += ', ' + withCommas(sp.out || 0) + ' out';
    if (sp.reasoning) t += ', ' + withCommas(sp.reasoning) + ' of them reasoning';
    parts.push(t + '.');
  } else if (tokens) {
    parts.push(withCommas(tokens) + ' tokens in this conversation.');
  }
  if (words) parts.push(words);
  else if (tokens) {
    parts.push(sp.unpricedWhy === 'gateway'
      ? 'This agent talks to an address of your own, which charges its own prices, so it is shown in tokens.'
      : 'There is no price here for this model, so it is shown in tokens.');
  }
  const tip = parts.join(' ');
  const label = shown === money ? 'About ' + money.replace(/^~/, '') + ' spent in this conversation, an estimate. ' + tip : tip;
  out.spend = { text: shown, tip, label };
  return out;
}

// ---- Drawing

function clearMark(node) {
  node.textContent = '';
  node.classList.remove('warn', 'full');
  node.removeAttribute('role');
  node.removeAttribute('aria-label');
  delete node.dataset.tip;
  node.hidden = true;
}

function renderPaneSpend(rec, v) {
  clearMark(rec.spend);
  clearMark(rec.limit);
  const marks = spendMarks(v.spend, v.agent || '');
  if (marks.spend) {
    const s = rec.spend;
    s.hidden = false;
    s.textContent = marks.spend.text;
    s.setAttribute('role', 'img');
    s.setAttribute('aria-label', marks.spend.label);
    s.dataset.tip = marks.spend.tip;
  }
  if (marks.limit) {
    const l = rec.limit;
    l.hidden = false;
    if (marks.limit.level) l.classList.add(marks.limit.level);
    const bar = el('span', 'limit-bar');
    const fill = el('span', 'limit-fill');
    fill.style.width = marks.limit.pct + '%';
    bar.append(fill);
    l.append(el('span', 'limit-text', marks.limit.text), bar);
    l.setAttribute('role', 'img');
    l.setAttribute('aria-label', marks.limit.tip);
    l.dataset.tip = marks.limit.tip;
  }
}

function unreadTip(n) {
  return n + (n === 1 ? ' message waits' : ' messages wait') +
    " in this pane's inbox, unread by its agent. Nothing is typed into the agent's input to tell it: an agent with hooks is told with its next prompt or tool result, any other has to run `quillmoor inbox`. The Team panel lists the messages.";
}

function renderPaneUnread(rec, v) {
  const node = rec.unread;
  const n = Number(v.unread) || 0;
  node.textContent = '';
  delete node.dataset.tip;
  node.hidden = n === 0;
  if (!n) return;
  node.textContent = '✉ ' + n + ' unread';
  node.dataset.tip = unreadTip(n);
}

function renderPanePeerName(rec, v) {
  const node = rec.peer;
  node.textContent = '';
  delete node.dataset.tip;
  node.hidden = !v.peerName;
  if (!v.peerName) return;
  node.textContent = '⇄ ' + v.peerName;
  node.dataset.tip = v.peerName + ' — the name another Claude session would use to message this pane, as its own agent reported it. Quillmoor cannot learn or verify this on its own.';
}

function devicesWords(names) {
  return 'Open on ' + names.map((n) => String(n || '') || 'an unnamed device').join(' and ');
}

function renderPaneRemote(rec, v) {
  const node = rec.remote;
  const names = Array.isArray(v.remoteViewers) ? v.remoteViewers : [];
  node.textContent = '';
  node.removeAttribute('role');
  node.removeAttribute('aria-label');
  delete node.dataset.tip;
  node.hidden = names.length === 0;
  if (!names.length) return;
  const words = devicesWords(names);
  // The page's own drawing of a phone: a desktop without an emoji font
  // would show the emoji as an empty box.
  node.append(iconEl('phone', 12));
  node.setAttribute('role', 'img');
  node.setAttribute('aria-label', words);
  node.dataset.tip = words;
}

views.drawHeaderPieces = (() => {
  const before = views.drawHeaderPieces;
  return (rec, v, s) => {
    if (typeof before === 'function') before(rec, v, s);
    const set = (part, key, draw) => {
      if (headerPieceChanged(rec, part, key)) draw();
    };
    if (rec.unread) set('unread', String(Number(v.unread) || 0), () => renderPaneUnread(rec, v));
    if (rec.peer) set('peer', v.peerName || '', () => renderPanePeerName(rec, v));
    if (rec.remote) set('remote', JSON.stringify(v.remoteViewers || []), () => renderPaneRemote(rec, v));
    if (rec.spend && rec.limit) set('spend', JSON.stringify(v.spend || null) + '|' + (v.agent || ''), () => renderPaneSpend(rec, v));
  };
})();
