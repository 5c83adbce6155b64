// Notices: the toasts in the corner. Plain news replaces itself; errors and
// notices with a button stack; the pointer resting on them holds them.

const NOTICE_SHOWN = 3;
const NOTICE_PINNED = 6;
const HOLD_MS = 30000;
const LET_GO_MS = 1500;
const PINNED_OVERFLOW = 'Several baton requests are waiting for an answer; the oldest was put away and its agent will be told it timed out.';

// Each toast: { node, plain, error, pin, id, asked (life asked for), due, timer }
let toasts = [];

function noticeLife(isError, hasAction, life) {
  if (life > 0) return life;
  if (isError) return 12000;
  return hasAction ? 8000 : 4000;
}

function armToast(t, ms) {
  clearTimeout(t.timer);
  t.due = Date.now() + ms;
  t.timer = setTimeout(() => dropToast(t), ms);
}

function dropToast(t) {
  const at = toasts.indexOf(t);
  if (at < 0) return;
  toasts.splice(at, 1);
  clearTimeout(t.timer);
  t.node.remove();
  settleNoticePlace();
}

// The toasts stand above the prompt and find bars while one is open, so
// they never cover Send, Cancel or the find field.
const NOTICE_EDGE = 16;
function liftNoticePlace() {
  const place = $('notice');
  let lift = 0;
  for (const id of ['promptbar', 'searchbar']) {
    const bar = $(id);
    if (bar && !bar.hidden) lift = Math.max(lift, window.innerHeight - bar.getBoundingClientRect().top);
  }
  const bottom = Math.max(0, Math.round(lift)) + NOTICE_EDGE;
  place.style.bottom = bottom + 'px';
  place.style.maxHeight = Math.max(0, window.innerHeight - bottom - NOTICE_EDGE) + 'px';
}

function settleNoticePlace() {
  const place = $('notice');
  liftNoticePlace();
  place.hidden = toasts.length === 0;
  const newest = toasts[toasts.length - 1];
  place.classList.toggle('error', !!(newest && newest.error));
  place.setAttribute('aria-live', newest && newest.error ? 'assertive' : 'polite');
}

function notice(text, isError, opts) {
  const o = opts || {};
  const action = o.action && o.action.label ? o.action : null;
  const plain = !isError && !action;
  if (plain) for (const t of toasts.filter((x) => x.plain)) dropToast(t);

  const node = el('div', isError ? 'toast error' : 'toast');
  const words = el('span', 'toast-text');
  if (o.lead) {
    words.append(el('strong', 'lead', o.lead), document.createTextNode(' '));
  }
  words.append(document.createTextNode(String(text)));
  node.append(words);
  const t = { node, plain, error: !!isError, pin: !!o.pin, id: o.id || '', asked: o.life > 0 ? o.life : 0, timer: 0, due: 0 };
  if (action) {
    const b = el('button', 'chip', action.label);
    b.type = 'button';
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      dropToast(t);
      if (typeof action.run === 'function') action.run();
    });
    node.append(b);
  }
  if (o.close === true || (o.close === undefined && isError)) {
    const x = el('button', 'icon-btn', '×');
    x.type = 'button';
    x.setAttribute('aria-label', 'Dismiss');
    x.addEventListener('click', (e) => {
      e.stopPropagation();
      dropToast(t);
    });
    node.append(x);
  }
  node.addEventListener('click', () => dropToast(t));

  const place = $('notice');
  place.append(node);
  toasts.push(t);
  while (toasts.filter((x) => !x.pin).length > NOTICE_SHOWN) dropToast(toasts.find((x) => !x.pin));
  if (toasts.filter((x) => x.pin).length > NOTICE_PINNED) {
    dropToast(toasts.find((x) => x.pin));
    notice(PINNED_OVERFLOW, true);
  }
  const life = noticeLife(!!isError, !!action, o.life);
  armToast(t, place.matches(':hover') && !t.asked ? HOLD_MS : life);
  settleNoticePlace();
  // A stack taller than the window scrolls: the newest, at its foot, is shown.
  if (node.isConnected) place.scrollTop = place.scrollHeight;
  return node;
}

function withdrawNotice(id) {
  if (!id) return;
  for (const t of toasts.filter((x) => x.id === id)) dropToast(t);
}

// Pointer moving on the place holds the toasts under it; leaving lets them go.
function installNoticePlace() {
  const place = $('notice');
  // A bar opening, closing or growing moves the toasts with it.
  if (typeof ResizeObserver === 'function') {
    const watch = new ResizeObserver(() => liftNoticePlace());
    for (const id of ['promptbar', 'searchbar']) if ($(id)) watch.observe($(id));
  }
  window.addEventListener('resize', liftNoticePlace);
  const rest = (t, fallback) => (t.asked ? Math.max(0, t.due - Date.now()) : fallback);
  place.addEventListener('pointermove', (e) => {
    const over = toasts.find((t) => t.node.contains(e.target));
    for (const t of over ? [over] : toasts) armToast(t, rest(t, HOLD_MS));
  });
  place.addEventListener('pointerleave', () => {
    for (const t of [...toasts]) armToast(t, rest(t, LET_GO_MS));
  });
  place.addEventListener('click', (e) => {
    if (e.target === place) for (const t of [...toasts]) dropToast(t);
  });
}
