// The Resume sheet: the conversations the agents have stored for the project
// on show, newest first, each resumable into a new tab. A conversation a pane
// already shows is marked open and offered no action, since two panes on one
// transcript would both write to it. The sheet draws the last `conversations`
// answer; the narrowing text survives redraws until the sheet opens again.

const historyView = {
  msg: null,      // the last `conversations` answer
  narrow: '',     // the narrowing field's text
};

function historyOnShow() {
  return dialog === 'history' && !$('overlay').hidden;
}

function openHistory() {
  dialog = 'history';
  historyView.narrow = '';
  historyView.msg = null;
  openOverlay('Resume', 'history');
  renderHistory();
  send({ cmd: 'conversations' });
}

// The words of the narrowing text; a row stays when each is in its summary
// or id.
function historyWords() {
  return historyView.narrow.trim().toLowerCase().split(/\s+/).filter(Boolean);
}

function historyRowMatches(item, words) {
  const hay = ((item.summary || '') + ' ' + (item.id || '')).toLowerCase();
  return words.every((w) => hay.includes(w));
}

function historyResume(msg, item) {
  const cmd = { cmd: 'resumeConversation', id: item.id, path: msg.cwd || '', text: item.summary || '' };
  if (item.agent) cmd.agent = item.agent;
  send(cmd);
  closeOverlay();
}

function renderHistory() {
  if (!historyOnShow()) return;
  const body = overlayBody();
  body.replaceChildren();
  const root = el('div', 'hs');
  const msg = historyView.msg;
  if (!msg) {
    root.append(el('p', 'hs-note', 'Reading conversations…'));
    body.append(root);
    return;
  }
  if (msg.error) {
    root.append(el('p', 'hs-note', msg.error));
    body.append(root);
    return;
  }
  const items = msg.items || [];
  if (!items.length) {
    root.append(el('p', 'hs-note', 'No stored conversations for this project yet.'));
    body.append(root);
    return;
  }
  const field = el('input', 'set-input hs-filter');
  field.id = 'history-filter';
  field.type = 'text';
  field.placeholder = 'Type to narrow the list…';
  field.setAttribute('aria-label', 'Find a conversation');
  field.autocomplete = 'off';
  field.spellcheck = false;
  field.value = historyView.narrow;
  root.append(field);

  const sec = el('section', 'pj-section hs-section');
  sec.setAttribute('aria-labelledby', 'hs-head');
  const head = el('h3', 'pj-head', 'Resume a conversation');
  head.id = 'hs-head';
  sec.append(head);
  const rows = el('div', 'pj-rows hs-rows');
  for (const item of items) rows.append(historyRow(msg, item));
  sec.append(rows);
  wireListKeys(rows);
  root.append(sec);

  const none = el('p', 'hs-note hs-none', 'No conversation matches that.');
  root.append(none);

  const tools = el('div', 'hs-tools');
  const refresh = el('button', 'chip', 'Refresh');
  refresh.type = 'button';
  refresh.addEventListener('click', () => send({ cmd: 'conversations' }));
  const where = el('span', 'hs-root', msg.cwd || '');
  describe(where, msg.cwd || '');
  tools.append(refresh, where);
  root.append(tools);

  field.addEventListener('input', () => {
    historyView.narrow = field.value;
    applyHistoryNarrowing();
  });
  // Escape with text in the field empties it (the page's Escape handling
  // knows this field); the down arrow goes to the first row shown.
  field.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      const first = [...rows.querySelectorAll('.pj-nav')].find((n) => isShown(n));
      if (first) {
        e.preventDefault();
        first.focus();
      }
    }
  });
  body.append(root);
  applyHistoryNarrowing();
}

function historyRow(msg, item) {
  const row = el('div', 'pj-row hs-row');
  row.dataset.key = item.id || '';
  const main = el('div', 'pj-main hs-main');
  const summary = el('div', 'hs-summary', item.summary || '');
  describe(summary, item.summary || '');
  const meta = [item.ago || '', (item.messages || 0) + ' entries'];
  if (item.kb) meta.push(item.kb + ' KB');
  meta.push((item.id || '').slice(0, 8));
  if (item.open) meta.push('already open');
  main.append(summary, el('div', 'hs-meta', meta.join(' · ')));
  row.append(main);
  row.dataset.name = (item.summary || '').toLowerCase();
  row._item = item;
  if (item.open) {
    main.classList.add('plain');
    row.classList.add('hs-open');
    return row;
  }
  row.classList.add('pj-nav');
  row.tabIndex = 0;
  // The row is the button, named by what it shows; its "Resume" is only the
  // mark of that: screen readers lose a button inside a button.
  row.setAttribute('role', 'button');
  row.append(el('span', 'chip hs-go', 'Resume'));
  row.addEventListener('click', () => historyResume(msg, item));
  row.addEventListener('keydown', (e) => {
    if (e.target !== row) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      historyResume(msg, item);
    }
  });
  return row;
}

// Hides and shows rows in place, so the field keeps its caret.
function applyHistoryNarrowing() {
  const body = overlayBody();
  const words = historyWords();
  let shown = 0;
  for (const row of body.querySelectorAll('.hs-row')) {
    const keep = historyRowMatches(row._item || {}, words);
    row.hidden = !keep;
    if (keep) shown++;
  }
  const none = body.querySelector('.hs-none');
  if (none) none.hidden = shown > 0;
}

messageHandlers.conversations = (msg) => {
  historyView.msg = msg;
  if (historyOnShow()) keepFocus(renderHistory, null);
};

views.openHistory = openHistory;

// Back from a surface stacked on it (its Help, say): the sheet afresh.
surfaceAgain('history', () => () => openHistory());
