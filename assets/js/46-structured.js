// Structured panes: a pane whose agent speaks the Agent Client Protocol has
// no terminal. In its place the page draws the pane's drawer, which the
// window server pushes while the page watches the pane: the conversation
// entries, the agent's plan, its context usage, the permission card it waits
// on (answered with its own buttons) and a prompt box with a Stop button.

const structuredDrawers = new Map(); // pane id -> { root, list, plan, usage, card, status, watched }

function structuredLine(text, n) {
  const s = String(text == null ? '' : text);
  return s.length > n ? s.slice(0, n) + '…' : s;
}

function structuredEntryNode(e) {
  const row = el('div', 'structured-entry structured-' + (e.kind || 'entry'));
  row.dataset.entry = e.id || '';
  switch (e.kind) {
    case 'prompt':
      row.append(el('div', 'structured-who', 'You'), el('div', 'structured-text', e.text || ''));
      break;
    case 'reply':
      row.append(el('div', 'structured-text', e.markdown || ''));
      break;
    case 'thinking':
      row.append(el('div', 'structured-who', 'Thinking · ' + (e.chars || 0) + ' characters'));
      break;
    case 'tool': {
      const head = el('div', 'structured-tool');
      head.append(el('span', 'structured-tool-name', e.name || 'tool'),
        el('span', 'structured-tool-label', e.label || ''),
        el('span', 'structured-tool-status structured-status-' + (e.status || ''), e.status || ''));
      row.append(head);
      if (e.summary) row.append(el('div', 'structured-summary', e.summary));
      break;
    }
    default:
      row.append(el('div', 'structured-notice', e.text || e.markdown || e.kind || ''));
  }
  return row;
}

function structuredAnswer(id, card, option) {
  send({ cmd: 'permissionAnswer', id, cardSeq: card.seq, requestId: card.requestId, optionId: option.id });
}

function drawStructured(d, msg) {
  const id = msg.id;
  d.status.textContent = msg.gone ? 'This pane has ended.' : [
    msg.phase || '',
    msg.status || '',
    msg.activity || '',
    msg.queued ? msg.queued + ' waiting' : '',
  ].filter(Boolean).join(' · ');
  d.err.textContent = msg.err || (msg.setup ? [msg.setup.message, msg.setup.fix].filter(Boolean).join(' ') : '');
  d.err.hidden = !d.err.textContent;

  const near = d.list.scrollHeight - d.list.scrollTop - d.list.clientHeight < 40;
  d.list.replaceChildren();
  if (msg.older) d.list.append(el('div', 'structured-older', msg.older + ' earlier entries are not shown'));
  for (const e of Array.isArray(msg.entries) ? msg.entries : []) d.list.append(structuredEntryNode(e));
  if (near) d.list.scrollTop = d.list.scrollHeight;

  d.plan.replaceChildren();
  for (const r of Array.isArray(msg.plan) ? msg.plan : []) {
    d.plan.append(el('li', 'structured-plan-' + (r.status || 'pending'), structuredLine(r.content, 200)));
  }
  d.plan.hidden = !d.plan.childElementCount;

  const u = msg.usage || {};
  d.usage.textContent = u.size ? 'Context ' + (u.used || 0) + ' of ' + u.size +
    (u.cost ? ' · ' + u.cost + ' ' + (u.currency || '') : '') : '';

  d.card.replaceChildren();
  d.card.hidden = !msg.card;
  if (msg.card) {
    const c = msg.card;
    d.card.append(el('div', 'structured-card-title', 'The agent asks: ' + (c.summary || c.tool || 'permission')));
    if (c.command) d.card.append(el('pre', 'structured-card-command', c.command));
    if (c.file) d.card.append(el('div', 'structured-card-file', c.file));
    const choices = el('div', 'structured-card-options');
    for (const o of Array.isArray(c.options) ? c.options : []) {
      const b = el('button', 'btn structured-option structured-option-' + (o.kind || ''), o.name || o.id);
      b.type = 'button';
      b.dataset.option = o.id;
      b.addEventListener('click', () => {
        for (const x of choices.querySelectorAll('button')) x.disabled = true;
        structuredAnswer(id, c, o);
      });
      choices.append(b);
    }
    d.card.append(choices);
  }
}

function structuredDrawer(rec) {
  let d = structuredDrawers.get(rec.id);
  if (d) return d;
  const root = el('div', 'structured-drawer');
  const status = el('div', 'structured-state');
  const err = el('div', 'structured-err');
  err.hidden = true;
  const list = el('div', 'structured-entries');
  list.setAttribute('role', 'log');
  const plan = el('ol', 'structured-plan');
  plan.hidden = true;
  const usage = el('div', 'structured-usage');
  const card = el('div', 'structured-card');
  card.setAttribute('role', 'alertdialog');
  card.hidden = true;
  const form = el('form', 'structured-prompt');
  const box = el('textarea', 'structured-input');
  box.rows = 2;
  box.placeholder = 'Prompt the agent';
  box.setAttribute('aria-label', 'Prompt the agent');
  const go = el('button', 'btn structured-send', 'Send');
  go.type = 'submit';
  const stop = el('button', 'btn structured-stop', 'Stop');
  stop.type = 'button';
  describe(stop, 'Stop the agent\'s current turn');
  stop.addEventListener('click', () => send({ cmd: 'structuredCancel', id: rec.id }));
  form.append(box, go, stop);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = box.value;
    if (!text.trim()) return;
    send({ cmd: 'paneSend', id: rec.id, text });
    box.value = '';
  });
  box.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      form.requestSubmit();
    }
  });
  root.append(status, err, list, plan, usage, card, form);
  d = { root, status, err, list, plan, usage, card, watched: false };
  structuredDrawers.set(rec.id, d);
  return d;
}

// Shows the drawer in place of the pane's terminal and watches the pane.
views.showStructured = (rec) => {
  const d = structuredDrawer(rec);
  if (rec.host) rec.host.hidden = true;
  if (!d.root.isConnected && rec.body) rec.body.prepend(d.root);
  if (!d.watched) {
    d.watched = true;
    send({ cmd: 'structuredWatch', id: rec.id });
  }
};

// A pane that went away takes its drawer and its watch with it.
views.dropStructured = (id) => {
  const d = structuredDrawers.get(id);
  if (!d) return;
  structuredDrawers.delete(id);
  d.root.remove();
  send({ cmd: 'structuredUnwatch', id });
};

messageHandlers.structured = (msg) => {
  const d = structuredDrawers.get(msg.id);
  if (d) drawStructured(d, msg);
};

messageHandlers.permissionAnswer = (msg) => {
  if (!msg.ok && msg.error) notice(msg.error, true);
};
