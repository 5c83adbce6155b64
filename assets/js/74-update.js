// Self-update as the window shows it: the update chip in the top bar, the
// update dialog with the release notes, the picker that installs a recent
// release forward or back, and the banner that says the running version was
// recalled. Checking, listing, staging and applying are the desk's; none of
// this is offered in a window reached through the relay.

let updateShown = null;
let recallShown = null;
let versions = null;
let versionInstalling = false;
let versionsOpen = false;

// ---- Release notes

// The shapes release notes use, as blocks of spans: headings (a level two
// below their hashes, at most 6), lists and paragraphs; spans are plain,
// bold or code. Never a general Markdown engine, never markup.
function notesBlocks(text) {
  const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
  const heading = /^(#{1,6})\s+(.+)$/;
  const item = /^[-*]\s+(.*)$/;
  const blank = (l) => l.trim() === '';
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (blank(line)) {
      i++;
      continue;
    }
    const h = heading.exec(line);
    if (h) {
      blocks.push({ kind: 'h', level: Math.min(h[1].length + 2, 6), spans: notesSpans(h[2].trim()) });
      i++;
      continue;
    }
    if (item.test(line)) {
      const items = [];
      while (i < lines.length && item.test(lines[i])) {
        items.push(notesSpans(item.exec(lines[i])[1].trim()));
        i++;
      }
      blocks.push({ kind: 'ul', items });
      continue;
    }
    // The first line is always taken, so a line that looks like a heading
    // but did not match still moves the reading on.
    const parts = [line.trim()];
    i++;
    while (i < lines.length && !blank(lines[i]) && !item.test(lines[i]) && !heading.test(lines[i])) {
      parts.push(lines[i].trim());
      i++;
    }
    blocks.push({ kind: 'p', spans: notesSpans(parts.join(' ')) });
  }
  return blocks;
}

// Text between double asterisks is bold, between backquotes code (each the
// shortest match with at least one character inside).
function notesSpans(text) {
  const spans = [];
  const re = /\*\*(.+?)\*\*|`([^`]+?)`/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) spans.push({ text: text.slice(last, m.index) });
    if (m[1] !== undefined) spans.push({ text: m[1], bold: true });
    else spans.push({ text: m[2], code: true });
    last = re.lastIndex;
  }
  if (last < text.length) spans.push({ text: text.slice(last) });
  return spans;
}

function renderNotes(text) {
  const frag = document.createDocumentFragment();
  const fill = (node, spans) => {
    for (const s of spans) node.append(s.bold ? el('strong', null, s.text) : s.code ? el('code', null, s.text) : document.createTextNode(s.text));
    return node;
  };
  for (const b of notesBlocks(text)) {
    if (b.kind === 'h') frag.append(fill(el('h' + b.level, 'notes-heading'), b.spans));
    else if (b.kind === 'p') frag.append(fill(el('p'), b.spans));
    else {
      const list = el('ul');
      for (const spans of b.items) list.append(fill(el('li'), spans));
      frag.append(list);
    }
  }
  return frag;
}

// ---- The chip and the dialog

function currentUpdate() {
  if (remoteWindow) return null;
  const u = state && state.update;
  return u && u.version ? u : null;
}

function renderUpdate() {
  const u = currentUpdate();
  const key = u ? u.version : '';
  if (key === updateShown) return;
  updateShown = key;
  view('settingsChanged');
  const chip = $('btn-update');
  if (!chip) return;
  if (!u) {
    chip.hidden = true;
    return;
  }
  chip.replaceChildren(iconEl('update', 14), document.createTextNode('Update ' + u.version));
  describe(chip, 'Version ' + u.version + ' has been downloaded and is ready to install');
  chip.hidden = false;
}

function openUpdate() {
  const u = currentUpdate();
  if (!u) return;
  dialog = 'update';
  openOverlay('Update to ' + u.version, 'cli');
  const body = overlayBody();
  body.append(el('p', 'update-text', 'This version has been downloaded and checked against its published checksum. Installing it saves and reopens your layout, but the agents running in panes are stopped.'));
  if (u.notes) {
    const notes = el('div', 'update-notes');
    notes.id = 'update-notes';
    notes.tabIndex = 0;
    notes.setAttribute('role', 'region');
    notes.setAttribute('aria-label', 'Release notes');
    notes.append(renderNotes(u.notes));
    body.append(notes);
  }
  if (u.url) {
    const link = el('a', 'update-link', 'Release notes on GitHub');
    link.href = u.url;
    link.target = '_blank';
    link.rel = 'noreferrer noopener';
    body.append(link);
  }
  const foot = el('div', 'overlay-footer');
  foot.append(el('span', 'spacer'));
  const later = el('button', 'chip', 'Later');
  later.type = 'button';
  later.id = 'update-later';
  const now = el('button', 'chip primary', 'Restart now');
  now.type = 'button';
  now.id = 'update-restart';
  later.addEventListener('click', () => dismissOverlay());
  now.addEventListener('click', () => {
    closeOverlay();
    send({ cmd: 'restart' });
  });
  foot.append(later, now);
  body.append(foot);
  body.classList.add('has-footer');
  // An Enter typed by mistake stops nothing.
  later.setAttribute('data-autofocus', '');
  overlaySettling = false;
  later.focus();
}

// ---- The version picker

function openVersions() {
  if (remoteWindow) return;
  versions = null;
  versionInstalling = false;
  dialog = 'versions';
  openOverlay('Install a specific version', 'cli');
  versionsOpen = true;
  drawVersions();
  send({ cmd: 'listVersions' });
}

function versionsOnShow() {
  return versionsOpen && overlayNow && overlayNow.name === 'versions' && !$('overlay').hidden;
}

function renderVersions(msg) {
  if (msg) versions = msg;
  if (!versionsOnShow()) return;
  keepFocus(drawVersions);
}

function versionButtonLabel(relation) {
  if (relation === 'newer') return 'Update to…';
  if (relation === 'older') return 'Roll back to…';
  return 'Reinstall';
}

function drawVersions() {
  const body = overlayBody();
  body.replaceChildren();
  body.append(el('p', 'setting-desc', 'Downloads and checks a release against its signed checksum, the same as an ordinary update. ' +
    'Restarting to put it in place is a separate step, asked for the same way.'));
  if (!versions) {
    body.append(el('p', 'versions-loading', 'Loading…'));
    return;
  }
  if (versions.error) {
    body.append(el('p', 'versions-error', versions.error));
    return;
  }
  const items = versions.items || [];
  if (!items.length) {
    body.append(el('p', 'versions-empty', 'No recent releases could be listed.'));
    return;
  }
  body.append(el('h3', 'versions-count', items.length === 1 ? '1 release' : items.length + ' releases'));
  const list = el('div', 'versions-list');
  for (const it of items) {
    const row = el('div', 'version-row');
    const head = el('div', 'version-head');
    head.append(el('span', 'version-name', it.version));
    if (it.relation === 'current') head.append(el('span', 'version-flag', 'running now'));
    row.append(head);
    const parts = [];
    if (it.published) {
      const d = new Date(it.published);
      if (!Number.isNaN(d.getTime())) parts.push(d.toLocaleDateString());
    }
    if (it.notes) {
      const first = String(it.notes).split(/\r?\n/).map((l) => l.trim()).find((l) => l);
      if (first) parts.push(first);
    }
    if (parts.length) row.append(el('div', 'version-line', parts.join(' — ')));
    const button = el('button', 'chip', versionInstalling ? 'Downloading…' : versionButtonLabel(it.relation));
    button.type = 'button';
    button.id = 'version-install-' + encodeURIComponent(it.version);
    button.disabled = versionInstalling;
    button.addEventListener('click', () => {
      if (versionInstalling) return;
      versionInstalling = true;
      button.textContent = 'Downloading…';
      for (const b of list.querySelectorAll('button')) b.disabled = true;
      send({ cmd: 'installVersion', text: it.version });
    });
    row.append(button);
    list.append(row);
  }
  body.append(list);
}

// ---- The recall banner

function renderRecall() {
  const banner = $('recall-banner');
  if (!banner) return;
  const r = !remoteWindow && state && state.recall;
  const u = currentUpdate();
  const key = r ? [r.version, r.reason, u ? u.version : '', updateChecking].join('\u0000') : '';
  if (key === recallShown) return;
  recallShown = key;
  if (!r) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  banner.replaceChildren(el('strong', null, r.version), document.createTextNode(' has been recalled: ' + (r.reason || '')));
  if (u) {
    const install = el('button', 'chip primary', 'Install ' + u.version + '…');
    install.type = 'button';
    install.addEventListener('click', () => openUpdate());
    banner.append(install);
  } else {
    const check = el('button', 'chip', updateChecking ? 'Checking…' : 'Check for updates');
    check.type = 'button';
    check.id = 'recall-check-update';
    check.disabled = updateChecking;
    check.addEventListener('click', () => view('checkForUpdateNow'));
    banner.append(check);
  }
  banner.hidden = false;
}

// ---- Wiring into the page

messageHandlers.versions = (msg) => renderVersions(msg);

views.followState = (() => {
  const before = views.followState;
  return (s) => {
    if (typeof before === 'function') before(s);
    renderUpdate();
    renderRecall();
  };
})();

// Any notice answers an install from the picker; a lost connection or a
// reconnect cannot leave a button waiting.
views.releaseUpdateCheck = (() => {
  const before = views.releaseUpdateCheck;
  return () => {
    if (typeof before === 'function') before();
    if (versionInstalling) {
      versionInstalling = false;
      renderVersions();
    }
  };
})();

messageHandlers.hello = (() => {
  const before = messageHandlers.hello;
  return (msg) => {
    if (typeof before === 'function') before(msg);
    // A relay window shows none of this; a reconnect asks an open picker again.
    updateShown = null;
    recallShown = null;
    if (versionsOnShow() && !remoteWindow) {
      versions = null;
      renderVersions();
      send({ cmd: 'listVersions' });
    }
  };
})();

surfaceLeaveHooks.push(() => {
  if (overlayNow && overlayNow.name === 'versions') versionsOpen = false;
});
surfaceAgain('versions', () => () => openVersions());

views.renderUpdate = renderUpdate;
views.openUpdate = openUpdate;
views.renderNotes = renderNotes;
views.openVersions = openVersions;
views.renderVersions = renderVersions;
views.renderRecall = renderRecall;
