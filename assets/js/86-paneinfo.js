// Pane info and Find pane: two dialogs over the instance's answers about
// panes. Pane info lists what names one pane in files, logs and commands;
// Find pane searches every pane of every open project and shows the one
// chosen. Both are desk-only: the instance refuses them to relay windows
// with a notice, which Pane info shows in place of its loading line.

let paneInfoFor = '';
let paneInfoLoading = false;
let findPaneQuery = '';
let findPaneDrawn = null;
// The text Enter was pressed on before the instance's answer to it arrived:
// its first row is taken when that answer is drawn.
let findPaneEnterFor = null;

const PANE_INFO_NOTHING_YET = 'Nothing to show yet. This pane has no recording or export. Start recording or Export transcript makes one.';

function paneDialogShows(name) {
  return dialog === name && !$('overlay').hidden;
}

// ---- Copying

function copyValue(text, what) {
  const failed = () => notice('The clipboard could not be reached, so nothing was copied', true);
  let writing;
  try {
    writing = navigator.clipboard && navigator.clipboard.writeText(String(text));
  } catch {
    writing = null;
  }
  if (!writing || typeof writing.then !== 'function') {
    failed();
    return;
  }
  writing.then(() => notice('Copied ' + what), failed);
}

// One line per field: "Label: value", "not set" for an empty value.
function paneInfoText(fields) {
  return (fields || []).map((f) => (f.label || '') + ': ' + (f.value ? f.value : 'not set')).join('\n');
}

// ---- Pane info

function openPaneInfo(id) {
  if (!id || !state || !state.panes || !Object.prototype.hasOwnProperty.call(state.panes, id)) {
    notice('There is no pane to show info for', true);
    return;
  }
  dialog = 'paneInfo';
  paneInfoFor = id;
  paneInfoLoading = true;
  openOverlay('Pane info', 'panes');
  const status = el('p', 'pi-status', 'Loading…');
  status.id = 'pane-info-status';
  status.setAttribute('role', 'status');
  overlayBody().append(status);
  send({ cmd: 'paneInfo', id });
}

// A notice that arrives while the answer is awaited (the pane closed
// meanwhile, or a relay window was refused) takes the loading line's place.
function paneInfoNotice(text) {
  if (!paneInfoLoading || !paneDialogShows('paneInfo')) return;
  paneInfoLoading = false;
  const status = $('pane-info-status');
  if (status) status.textContent = text;
}

function paneInfoButton(text, cls) {
  const b = el('button', cls || 'chip', text);
  b.type = 'button';
  return b;
}

function paneInfoRow(msg, f) {
  const label = String(f.label || '');
  const value = String(f.value || '');
  const row = el('div', 'pi-row');
  row.dataset.key = label;
  row.setAttribute('role', 'listitem');
  const head = el('div', 'pi-head');
  head.append(el('span', 'pi-label', label));
  const tools = el('span', 'pi-tools');
  let reason = null;
  if (label === 'Transcript file' && !remoteWindow) {
    const show = paneInfoButton('Show in folder');
    describe(show, TIPS.revealTranscript);
    show.setAttribute('aria-label', 'Show the transcript file in your file manager');
    show.disabled = !value;
    show.addEventListener('click', () => send({ cmd: 'revealTranscript', id: msg.id }));
    if (!value) {
      reason = el('div', 'pi-reason', msg.transcriptOff || PANE_INFO_NOTHING_YET);
      reason.id = 'pane-info-reason';
      show.setAttribute('aria-describedby', reason.id);
    }
    tools.append(show);
  }
  if (value) {
    const copy = paneInfoButton('Copy');
    copy.setAttribute('aria-label', 'Copy ' + label.toLowerCase());
    copy.addEventListener('click', () => copyValue(value, label.toLowerCase()));
    tools.append(copy);
  }
  head.append(tools);
  row.append(head);
  row.append(value ? el('div', 'pi-value mono', value) : el('div', 'pi-value unset', 'not set'));
  if (f.note) row.append(el('div', 'pi-note', f.note));
  if (reason) row.append(reason);
  return row;
}

function renderPaneInfo(msg) {
  if (!msg || !paneDialogShows('paneInfo') || msg.id !== paneInfoFor) return;
  paneInfoLoading = false;
  const fields = Array.isArray(msg.fields) ? msg.fields : [];
  const body = overlayBody();
  keepFocus(() => {
    body.replaceChildren();
    const who = msg.name ? '“' + msg.name + '”' : 'this pane';
    body.append(el('p', 'pi-hint', 'What names ' + who + ' in files, logs and commands. Nothing here is a secret, but a path can name your folders.'));
    const list = el('div', 'pi-list');
    list.setAttribute('role', 'list');
    for (const f of fields) list.append(paneInfoRow(msg, f || {}));
    body.append(list);
    const foot = el('div', 'pi-foot');
    const all = paneInfoButton('Copy all');
    all.id = 'pane-info-copy-all';
    all.addEventListener('click', () => copyValue(paneInfoText(fields), 'all pane info'));
    foot.append(all);
    body.append(foot);
  }, '#pane-info-copy-all');
}

// ---- Find pane

function findPaneField() {
  return $('find-pane-input');
}

function findPaneRows() {
  const list = $('find-pane-list');
  return list ? [...list.querySelectorAll('.fp-row')] : [];
}

// Enter's choice: the first row shown, when there is one.
function takeFirstFindPaneRow() {
  const first = findPaneRows()[0];
  if (first) first.click();
}

function openFindPane(query) {
  dialog = 'findPane';
  findPaneQuery = typeof query === 'string' ? query : '';
  findPaneDrawn = null;
  findPaneEnterFor = null;
  openOverlay('Find pane', 'panes');
  const body = overlayBody();
  const field = textField('set-input fp-input', 'find-pane-input', 'text',
    'Name, project, tab, agent, id, conversation, process or peer name', 'Find a pane');
  field.setAttribute('autocapitalize', 'off');
  field.setAttribute('autocorrect', 'off');
  field.setAttribute('data-autofocus', '');
  field.value = findPaneQuery;
  const list = el('div', 'fp-list');
  list.id = 'find-pane-list';
  list.setAttribute('aria-live', 'polite');
  body.append(field, list);

  field.addEventListener('input', () => {
    findPaneQuery = field.value;
    findPaneEnterFor = null;
    send({ cmd: 'findPane', text: field.value });
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      // Only rows that answer the text now in the field are acted on; when
      // the answer is still on its way, Enter waits for it.
      if (findPaneDrawn !== field.value) findPaneEnterFor = field.value;
      else takeFirstFindPaneRow();
    } else if (e.key === 'ArrowDown') {
      const rows = findPaneRows();
      if (rows.length) {
        e.preventDefault();
        rows[0].focus();
      }
    }
  });
  list.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const rows = findPaneRows();
    const at = rows.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    if (e.key === 'ArrowDown') {
      if (at + 1 < rows.length) rows[at + 1].focus();
    } else if (at === 0) {
      field.focus();
    } else {
      rows[at - 1].focus();
    }
  });
  field.focus();
  send({ cmd: 'findPane', text: field.value });
}

// A tab of the project on show is called what the strip calls it, which
// tells same-named tabs apart ("project 2").
function findPaneTab(item) {
  return view('shownTabTitle', item.tabId || '') || item.tab || '';
}

function findPaneRowWords(item) {
  return JSON.stringify([item.name || item.paneId || '', item.project || '', findPaneTab(item)]);
}

function findPaneRow(item, withId) {
  const b = el('button', 'fp-row');
  b.type = 'button';
  b.dataset.key = item.paneId || '';
  b.append(el('span', 'fp-name', item.name || item.paneId || ''));
  const where = [item.project, findPaneTab(item), withId && item.name ? 'pane ' + item.paneId : ''].filter((s) => s).join(' · ');
  if (where) b.append(el('span', 'fp-where', where));
  const matched = Array.isArray(item.matched) ? item.matched : [];
  if (matched.length) {
    const words = matched.map((m) => String(m.label || '').toLowerCase() + ' ' + String(m.value || '')).join(', ');
    b.append(el('span', 'fp-matched', 'Matched ' + words));
  }
  b.addEventListener('click', () => {
    closeOverlay();
    send({ cmd: 'revealPane', root: item.root || '', node: item.tabId || '', id: item.paneId || '' });
  });
  return b;
}

function renderPaneMatches(msg) {
  const field = findPaneField();
  const list = $('find-pane-list');
  if (!msg || !paneDialogShows('findPane') || !field || !list) return;
  // An answer to an earlier text is left unseen.
  if (msg.query !== field.value) return;
  findPaneDrawn = msg.query;
  const items = Array.isArray(msg.items) ? msg.items : [];
  const hadRow = list.contains(document.activeElement);
  list.replaceChildren();
  if (!items.length) {
    const q = String(msg.query || '').trim();
    list.append(el('p', 'fp-none', q ? 'No pane matches “' + q + '”.' : 'No panes open.'));
  }
  // Rows that would read the same (same-named panes in same-named tabs)
  // also show the pane id, the one thing that tells them apart.
  const seen = new Map();
  for (const item of items) {
    const key = findPaneRowWords(item || {});
    seen.set(key, (seen.get(key) || 0) + 1);
  }
  for (const item of items) list.append(findPaneRow(item || {}, seen.get(findPaneRowWords(item || {})) > 1));
  if (hadRow) {
    const first = findPaneRows()[0];
    (first || field).focus();
  }
  if (findPaneEnterFor === msg.query) {
    findPaneEnterFor = null;
    takeFirstFindPaneRow();
  }
}

// ---- Asking again: after a reconnect, and on the way back to either dialog

function refreshPaneInfo() {
  if (!paneInfoFor) return;
  send({ cmd: 'paneInfo', id: paneInfoFor });
}

function refreshFindPane() {
  const field = findPaneField();
  send({ cmd: 'findPane', text: field ? field.value : findPaneQuery });
}

surfaceAgain('paneInfo', () => {
  const id = paneInfoFor;
  return id ? () => openPaneInfo(id) : null;
});
surfaceAgain('findPane', () => {
  const q = findPaneQuery;
  return () => openFindPane(q);
});

messageHandlers.paneInfo = renderPaneInfo;
messageHandlers.paneMatches = renderPaneMatches;

views.openPaneInfo = openPaneInfo;
views.openFindPane = openFindPane;
views.paneInfoNotice = paneInfoNotice;
views.refreshPaneInfo = refreshPaneInfo;
views.refreshFindPane = refreshFindPane;
