// Start-up wiring of the fixed controls to their actions, the page-wide
// link rule, the one-time ask for notification permission, and the window's
// key handler. Runs once, after the frame's own wiring: the control
// connection it opened delivers nothing before the script has finished.

function hideNotice() {
  for (const t of [...toasts]) dropToast(t);
}

// Opens a web address in a window of its own, with no way back to this page.
function openExternal(url) {
  const text = String(url || '');
  if (!/^https?:/i.test(text)) return;
  window.open(text, '_blank', 'noopener,noreferrer');
}

function wireButton(id, fn) {
  const b = $(id);
  if (b) b.addEventListener('click', fn);
}

function wireRail() {
  const rail = $('rail');
  if (!rail) return;
  // The button last pressed is the rail's keyboard stop; a press on any of
  // its buttons closes the rail's menu after it.
  rail.addEventListener('click', (e) => {
    const b = e.target.closest ? e.target.closest('button') : null;
    if (!b) return;
    railStop = b;
    railStopChosen = true;
    placeRailStop();
    if (railMenuIsOpen()) view('closeRailMenu', false);
  });
  wireButton('rail-collapse', () => runAction('toggleRail'));
  // From the rail the sheet opens with the keyboard in the browser's path field.
  wireButton('rail-open', () => (views.openProjects ? view('openProjects', true) : runAction('projects')));
  window.addEventListener('resize', () => {
    if (document.documentElement.clientWidth > 640 && railMenuIsOpen()) view('closeRailMenu', false);
  });
  const toggle = $('rail-toggle');
  if (toggle) describe(toggle, 'Projects, tools and settings');
  wireButton('btn-agents', () => runAction('agents'));
  wireButton('btn-changes', () => runAction('changes'));
  wireButton('btn-worktrees', () => runAction('worktrees'));
  wireButton('btn-team', () => runAction('team'));
  wireButton('btn-history', () => runAction('history'));
  wireButton('btn-recordings', () => view('openRecordingsViewer'));
  wireButton('btn-help', () => openHelp());
  wireButton('btn-settings', () => runAction('settings'));
}

function wireTopBar() {
  wireButton('btn-palette', () => runAction('palette'));
  wireButton('new-tab', () => send({ cmd: 'newTab', kind: 'agent' }));
  const pick = $('new-tab-pick');
  if (pick) {
    describe(pick, TIPS.chooseAgent);
    pick.addEventListener('click', () => runAction('newAgentTabChoose'));
  }
  wireButton('summary', () => runAction('agents'));
  wireButton('btn-update', () => runAction('update'));
  const strip = $('tabs');
  if (strip) {
    strip.addEventListener('wheel', (e) => {
      // A sideways scroll is the strip's own; a vertical wheel scrolls it sideways.
      if (e.deltaX !== 0 || e.deltaY === 0 || strip.scrollWidth <= strip.clientWidth) return;
      e.preventDefault();
      strip.scrollLeft += e.deltaMode === 1 ? e.deltaY * 16 : e.deltaY;
    }, { passive: false });
  }
}

// Links to web addresses open in a window of their own; others are left alone.
function wireLinks() {
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    const href = a.getAttribute('href') || '';
    if (!/^https?:/i.test(href)) return;
    const target = a.getAttribute('target');
    if (target && target !== '_self') return;
    e.preventDefault();
    openExternal(href);
  });
}

// The first press of a pointer or a key asks once for permission to show
// desktop notifications, unless they are turned off or already decided.
function wireNotificationAsk() {
  const ask = () => {
    document.removeEventListener('pointerdown', ask, true);
    document.removeEventListener('keydown', ask, true);
    askForNotifications();
  };
  document.addEventListener('pointerdown', ask, true);
  document.addEventListener('keydown', ask, true);
}

function wirePage() {
  // Before the key handler, so that Escape reaches an open conflict list first.
  wireConflictPop();
  wireRevealKeys();
  wireRail();
  wireTopBar();
  wirePalette();
  wireLinks();
  wireNotificationAsk();
  installKeys();
  scheduleTipRotate();
  loadTerminalFonts();
}

views.openExternal = openExternal;
views.hideNotice = hideNotice;

wirePage();
