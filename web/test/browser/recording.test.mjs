// The pane header's recording controls against the stand-in: which buttons a
// shell, an agent and a relay window get, the mark and pressed state that
// follow the recording flag, the two consent questions with what each
// answer sends, and what the agent-only actions say on a shell pane.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until, untilNotice } from '../support/browser.mjs';
import { helloMessage, stateMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

function state(recording = false, focus = 'p1') {
  const s = stateMessage();
  s.tabs[0].focus = focus;
  s.panes = {
    p1: { id: 'p1', kind: 'agent', agent: 'claude', name: 'agent', status: 'idle', activity: 'idle', detail: '', recording },
    p2: { id: 'p2', kind: 'shell', name: 'shell', status: 'idle', activity: 'idle', detail: '' },
  };
  return s;
}

async function withPage(hello, fn, focus) {
  await withStandinPage(browser, {
    messages: [hello, state(false, focus)],
    ready: (page) => page.evaluate(() => document.querySelectorAll('.pane-header').length === 2),
    readyWhat: 'two pane headers',
  }, fn);
}

// The header controls of each pane, in pane order.
const controls = (page) => page.$$eval('.pane-header', (hs) => hs.map((h) => ({
  name: h.querySelector('.pane-name').textContent,
  record: !h.querySelector('.record-btn').hidden,
  export: !h.querySelector('.export-btn').hidden,
  mark: h.querySelector('.pane-recording').hidden ? '' : h.querySelector('.pane-recording').textContent,
  pressed: h.querySelector('.record-btn').getAttribute('aria-pressed'),
  tip: h.querySelector('.record-btn').dataset.tip,
})).sort((a, b) => a.name.localeCompare(b.name)));

const sent = (server, cmd) => server.received.filter((m) => m.cmd === cmd);

test('an agent pane gets the toggle, the export button and the mark; a shell none', async () => {
  await withPage(helloMessage(), async (page, server) => {
    let c = await controls(page);
    assert.deepEqual(c.map((x) => [x.name, x.record, x.export, x.mark]), [['agent', true, true, ''], ['shell', false, false, '']]);
    assert.equal(c[0].pressed, 'false');
    assert.match(c[0].tip, /^Records this pane's agent interaction/);
    server.broadcast(state(true));
    await until(async () => (await controls(page))[0].mark === '● Recording', 'the mark');
    c = await controls(page);
    assert.equal(c[0].pressed, 'true');
    assert.equal(c[0].tip, 'Stop recording this pane. The transcript so far is kept.');
    assert.equal(await page.$eval('.pane-recording:not([hidden])', (n) => n.dataset.tip),
      "Recording - this pane's agent interaction is being saved as a transcript on this machine. Secrets are removed on a best-effort basis only.");

    // Turning off goes at once.
    await page.click('.pane-header .record-btn:not([hidden])');
    await until(() => sent(server, 'recordPane').length === 1, 'recordPane off');
    assert.deepEqual(sent(server, 'recordPane')[0], { cmd: 'recordPane', id: 'p1', recording: false });
  });
});

test('a relay window records but does not export', async () => {
  await withPage({ ...helloMessage(), remote: true }, async (page) => {
    const c = await controls(page);
    assert.deepEqual(c.map((x) => [x.name, x.record, x.export]), [['agent', true, false], ['shell', false, false]]);
  });
});

test('recording asks once for consent and exporting asks every time', async () => {
  await withPage(helloMessage(), async (page, server) => {
    const toggle = '.pane-header .record-btn:not([hidden])';
    await page.click(toggle);
    await until(async () => (await page.textContent('#overlay-title')) === "Record this pane's agent interaction?", 'the question');
    assert.equal(await page.textContent('#ask-ok'), 'Start recording');
    assert.match(await page.textContent('#ask-body'), /^Quillmoor will write a transcript of this pane's conversation.*256 MiB\.$/s);
    await page.click('#ask-cancel');
    assert.equal(sent(server, 'recordPane').length, 0);
    await page.click(toggle);
    await until(async () => (await page.textContent('#overlay-title')) === "Record this pane's agent interaction?", 'the question again');
    await page.click('#ask-ok');
    await until(() => sent(server, 'recordPane').length === 1, 'recordPane');
    assert.deepEqual(sent(server, 'recordPane')[0], { cmd: 'recordPane', id: 'p1', recording: true, confirmed: true });
    // The window's copy of the preferences now holds the consent: no question.
    await page.click(toggle);
    await until(() => sent(server, 'recordPane').length === 2, 'recordPane again');
    assert.deepEqual(sent(server, 'recordPane')[1], { cmd: 'recordPane', id: 'p1', recording: true });

    for (let i = 0; i < 2; i++) {
      await page.click('.pane-header .export-btn:not([hidden])');
      await until(async () => (await page.textContent('#overlay-title')) === "Export this pane's transcript?", 'the export question');
      assert.equal(await page.textContent('#ask-ok'), 'Export transcript');
      await page.click('#ask-ok');
      await until(() => sent(server, 'exportTranscript').length === i + 1, 'exportTranscript');
    }
    assert.deepEqual(sent(server, 'exportTranscript')[1], { cmd: 'exportTranscript', id: 'p1', confirmed: true });
  });
});

test('on a shell pane the agent-only actions say why they do nothing', async () => {
  const keys = [
    { id: 'palette', keys: 'Ctrl+Shift+K', label: 'Command palette', section: 'Finding your way', noPalette: true },
    { id: 'recordPane', keys: '', label: 'Start recording', section: 'Panes' },
    { id: 'exportTranscript', keys: '', label: 'Export transcript', section: 'Panes' },
    { id: 'revealTranscript', keys: '', label: 'Reveal transcript', section: 'Panes' },
    { id: 'makeBaton', keys: '', label: 'Make baton: hand this pane\'s work to another agent', short: 'Make baton', section: 'Agents' },
  ];
  await withPage({ ...helloMessage(), keys }, async (page, server) => {
    const toasts = () => page.$$eval('#notice .toast .toast-text', (ns) => ns.map((n) => n.textContent));
    const cases = [
      ['Start recording', 'A shell pane reports no events to record: recording is for an agent\'s pane.'],
      ['Export transcript', 'A shell pane keeps no transcript: export one from an agent\'s pane.'],
      ['Reveal transcript', 'A shell pane keeps no transcript: reveal one from an agent\'s pane.'],
      ['Make baton', 'A shell pane holds no agent\'s work to hand on: make a baton from an agent\'s pane.'],
    ];
    for (const [label, words] of cases) {
      await page.keyboard.press('Control+Shift+K');
      await until(() => page.evaluate(() => !document.getElementById('palette').hidden), 'the palette');
      await page.keyboard.type(label);
      await page.keyboard.press('Enter');
      await until(async () => (await toasts()).includes(words), label);
    }
    assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), true);
    assert.deepEqual(server.received.filter((c) => ['recordPane', 'exportTranscript', 'revealTranscript'].includes(c.cmd)), []);
  }, 'p2');
});

test('a baton draft that comes after its dialog was closed leaves no command out', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), state()] }, async (page, server) => {
    await page.evaluate(() => window.__qm.views.openBaton('p1'));
    await until(() => server.received.some((c) => c.cmd === 'makeBaton'), 'makeBaton');
    const req = server.received.find((c) => c.cmd === 'makeBaton').req;
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the dialog closed');
    server.broadcast({ type: 'batonDraft', req, paneId: 'p1', title: 't', text: 'x' });
    // The draft is in: a probe sent after it comes back, then the connection drops.
    server.broadcast({ type: 'notice', text: 'probe after the draft' });
    await untilNotice(page, 'probe after the draft', 'the probe');
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the drop seen');
    const toasts = await page.$$eval('#notice .toast .toast-text', (ns) => ns.map((n) => n.textContent));
    assert.ok(!toasts.some((t) => t.includes('baton command was out')), JSON.stringify(toasts));
  });
});
