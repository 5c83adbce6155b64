// Start-up: wires the frame's fixed controls, then connects. Runs once, last,
// so every section above has filled in its handlers and views.

function wireFrame() {
  drawIcons(document);
  installTips();
  installNoticePlace();
  installFocusParking();

  $('overlay-close').addEventListener('click', () => dismissOverlay());
  $('overlay').addEventListener('pointerdown', (e) => {
    if (e.target === $('overlay')) {
      e.preventDefault();
      dismissOverlay();
    }
  });
  window.addEventListener('resize', () => {
    if (!$('overlay').hidden && overlayNow && overlayNow.present === 'sheet') placeSheet();
  });
  $('retry').addEventListener('click', () => connectControl());

  // Tab stays inside whatever covers the window; Escape puts the top thing
  // away. The full key handler of the action table takes these over when it
  // is part of the page.
  document.addEventListener('keydown', (e) => {
    if (view('keydown', e)) return;
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      trapTab(e);
      return;
    }
    if (e.key === 'Escape') {
      if (!$('disconnected').hidden) return;
      if (!$('overlay').hidden) {
        e.preventDefault();
        dismissOverlay();
      }
    }
  });

  window.addEventListener('beforeunload', () => send({ cmd: 'save' }));
}

wireFrame();
connectControl();
