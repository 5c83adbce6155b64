// The action table, key dispatch, palette, hints, help dialog and toasts in
// a real browser against the stand-in window server.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { launch, until } from '../support/browser.mjs';
import { helloMessage, stateMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The rows of the instance's default table these tests press.
const KEYS = [
  { id: 'splitRight', keys: 'Ctrl+Shift+D', label: 'Split right (agent)', section: 'Panes', page: 'panes' },
  { id: 'tilePanes', keys: '', label: 'Tile these panes evenly', section: 'Panes', page: 'rearranging' },
  { id: 'zoomPane', keys: 'Ctrl+Shift+Z', label: 'Zoom pane', section: 'Panes', page: 'panes' },
  { id: 'restartPane', keys: '', label: 'Restart pane', section: 'Panes', page: 'panes' },
  { id: 'closePane', keys: 'Ctrl+Shift+W', label: 'Close pane', section: 'Panes', page: 'panes' },
  { id: 'newAgentTab', keys: 'Ctrl+Shift+T', label: 'New agent tab', section: 'Tabs', page: 'panes' },
  { id: 'newShellTab', keys: 'Ctrl+Shift+N', label: 'New shell tab', section: 'Tabs', page: 'panes' },
  { id: 'selectTab', keys: 'Alt+1 … Alt+9', label: 'Select tab by number', section: 'Tabs', noPalette: true },
  { id: 'mergeAllTabs', keys: '', label: 'Merge every tab into this one', section: 'Tabs', page: 'rearranging' },
  { id: 'toggleBroadcast', keys: 'Ctrl+Shift+B', label: 'Toggle broadcast', section: 'Agents', page: 'broadcast' },
  { id: 'closeFinishedPanes', keys: '', label: 'Close finished panes — idle agents and cleanly exited panes, in every open project', section: 'Agents', page: 'status' },
  { id: 'palette', keys: 'Ctrl+Shift+K', label: 'Command palette', section: 'Finding your way', noPalette: true },
  { id: 'help', keys: 'F1', label: 'Help', section: 'Finding your way', page: 'getting-started' },
  { id: 'fontUp', keys: 'Ctrl+=', label: 'Increase font size', section: 'The window' },
  { id: 'fontReset', keys: 'Ctrl+0', label: 'Reset font size', section: 'The window' },
  { id: 'openRecordings', keys: '', label: 'Open recordings folder', section: 'The window', page: 'recording' },
  { id: 'detach', keys: '', label: 'Detach — close the window, leave agents running', section: 'The window', page: 'persistence' },
  { id: 'quit', keys: '', label: 'Quit — stop every agent in every project', section: 'The window', confirm: 'Stop every agent in every open project?' },
];

const HELP = {
  pages: [
    { slug: 'getting-started', title: 'Getting started', summary: 'The first steps.', html: '<h1>Getting started</h1><p>See <a href="#worktrees">worktrees</a> or <a href="https://example.org/x">the site</a>.</p>', text: 'Getting started. See worktrees or the site.' },
    { slug: 'worktrees', title: 'Worktrees', summary: 'A checkout per agent.', html: '<h1>Worktrees</h1><p>Each agent can push its own branch.</p>', text: 'Worktrees. Each agent can push its own branch.' },
    { slug: 'changes', title: 'Changes', summary: 'Review and commit.', html: '<h1>Changes</h1><p>Commit and push.</p>', text: 'Changes. Commit and push.' },
  ],
};

function twoTabs() {
  const s = stateMessage();
  s.tabs.push({ id: 't2', title: 'second', focus: 'p3', zoom: false, attention: false, root: { id: 'm1', pane: 'p3', weight: 1 } });
  return s;
}

async function withPage(opts, fn) {
  await withStandinPage(browser, {
    standin: { routes: opts.routes || { '/help.json': { body: HELP } } },
    messages: [{ ...helloMessage(opts.prefs), keys: opts.keys || KEYS }, opts.state || twoTabs()],
  }, fn);
}

const sent = (server, name) => server.received.filter((c) => c.cmd === name);

// A keydown as another keyboard layout delivers it, aimed at what has the keyboard.
function pressLayout(page, init) {
  return page.evaluate((i) => {
    const target = document.activeElement || document.body;
    let reached = false;
    const spy = () => {
      reached = true;
    };
    target.addEventListener('keydown', spy);
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, composed: true, ...i });
    target.dispatchEvent(e);
    target.removeEventListener('keydown', spy);
    return { claimed: e.defaultPrevented, reached, target: target.className || target.tagName };
  }, init);
}

test('a shortcut typed on a non-Latin layout still runs its action, and the terminal never sees it', async () => {
  await withPage({}, async (page, server) => {
    await until(() => page.evaluate(() => document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')), 'the terminal to have the keyboard');
    // Russian: the D key types "в".
    const r = await pressLayout(page, { key: 'в', code: 'KeyD', ctrlKey: true, shiftKey: true });
    assert.deepEqual(r, { claimed: true, reached: false, target: 'xterm-helper-textarea' });
    await until(() => sent(server, 'splitPane').length === 1, 'splitPane');
    assert.deepEqual(sent(server, 'splitPane')[0], { cmd: 'splitPane', id: 'p1', dir: 'h', kind: 'agent' });
    // AZERTY: Alt+1 types "&" on the digit row and selects the first tab; the keypad never does.
    await pressLayout(page, { key: '&', code: 'Digit1', altKey: true });
    await until(() => sent(server, 'selectTab').length === 1, 'selectTab');
    assert.deepEqual(sent(server, 'selectTab')[0], { cmd: 'selectTab', id: 't1' });
    for (const key of ['0', '2', '3', '3']) await pressLayout(page, { key, code: 'Numpad' + key, altKey: true });
    // The other interface's key is left to the terminal.
    const other = await pressLayout(page, { key: 'U', code: 'KeyU', ctrlKey: true, shiftKey: true });
    assert.equal(other.reached, true);
    // Ctrl+Shift+= types "+": the font grows, and one toast says so.
    await pressLayout(page, { key: '+', code: 'Equal', ctrlKey: true, shiftKey: true });
    await pressLayout(page, { key: '+', code: 'Equal', ctrlKey: true, shiftKey: true });
    await until(() => sent(server, 'fontSize').length === 2, 'fontSize twice');
    assert.deepEqual(sent(server, 'fontSize').map((c) => c.size), [14, 15]);
    assert.deepEqual(await page.$$eval('#notice .toast', (ts) => ts.map((t) => t.textContent)), ['Font size 15px']);
    // The keypad presses came before the font keys, whose commands are in.
    assert.equal(sent(server, 'selectTab').length, 1, 'keypad digits select no tab');
  });
});

test('with a dialog open a shortcut does nothing, but the palette and help keys still work', async () => {
  await withPage({}, async (page, server) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Help' && !document.getElementById('overlay').hidden), 'the help');
    await page.keyboard.press('Control+Shift+W');
    await page.keyboard.press('Control+Shift+K');
    await until(() => page.evaluate(() => !document.getElementById('palette').hidden), 'the palette over the help');
    assert.equal(sent(server, 'closePane').length, 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('palette').hidden), true);
    // F1 again, on the help itself, closes it.
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the help to close');
  });
});

test('the palette finds actions by their initials, runs them, and lists them first under Recent', async () => {
  await withPage({}, async (page, server) => {
    await page.keyboard.press('Control+Shift+K');
    await until(() => page.evaluate(() => document.activeElement && document.activeElement.id === 'palette-input'), 'the palette field');
    const rows = () => page.$$eval('#palette-list .pal-row .pal-name', (ns) => ns.map((n) => n.textContent));
    await page.keyboard.type('rp');
    assert.deepEqual(await rows(), ['Restart pane']);
    assert.match(await page.textContent('#palette-count'), /^1 of \d+ commands$/);
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'restartPane').length === 1, 'restartPane');
    assert.deepEqual(sent(server, 'restartPane')[0], { cmd: 'restartPane', id: 'p1' });
    assert.equal(await page.evaluate(() => document.getElementById('palette').hidden), true);

    // Nothing matching says how to search.
    await page.click('#btn-palette');
    await page.keyboard.type('zq');
    assert.match(await page.textContent('#palette-empty'), /^No command matches “zq”Try fewer letters/);
    await assertAccessible(page, 'the palette with no match', { within: '#palette' });
    await page.fill('#palette-input', '');
    await page.dispatchEvent('#palette-input', 'input');
    const grouped = await page.$$eval('#palette-list > *', (ns) => ns.slice(0, 2).map((n) => n.textContent));
    assert.equal(grouped[0], 'Recent');
    assert.equal(grouped[1], 'Restart pane');
    // Tabs to go to, and a gloss beside a row without keys.
    const names = await rows();
    assert.ok(names.includes('Go to tab: second'));
    assert.ok(names.includes('Close finished panes'));

    // ">" switches to Go to, whose list holds only the surfaces; Backspace goes back.
    await page.keyboard.type('>');
    await until(() => page.evaluate(() => !document.getElementById('palette-tag').hidden), 'Go to mode');
    assert.equal(await page.inputValue('#palette-input'), '');
    assert.deepEqual(await rows(), ['GitHub', 'Help', 'API keys']);
    await page.keyboard.type('zz');
    assert.match(await page.textContent('#palette-empty'), /^No page matches “zz”/);
    await page.fill('#palette-input', '');
    await page.keyboard.press('Backspace');
    assert.equal(await page.evaluate(() => document.getElementById('palette-tag').hidden), true);

    // Arrow keys move the highlight without rebuilding; Escape closes.
    const first = await page.$eval('#palette-list .pal-row.sel', (n) => n.id);
    await page.keyboard.press('ArrowDown');
    const second = await page.$eval('#palette-list .pal-row.sel', (n) => n.id);
    assert.notEqual(first, second);
    assert.equal(await page.getAttribute('#palette-input', 'aria-activedescendant'), second);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('palette').hidden), true);
  });
});

test('an action that asks first sends nothing on No and runs on Yes', async () => {
  await withPage({}, async (page, server) => {
    const asked = [];
    let answer = false;
    page.on('dialog', (d) => {
      asked.push(d.message());
      if (answer) d.accept();
      else d.dismiss();
    });
    const runQuit = async () => {
      await page.keyboard.press('Control+Shift+K');
      await page.keyboard.type('quit');
      await page.keyboard.press('Enter');
    };
    await runQuit();
    await until(() => asked.length === 1, 'the question');
    // The page runs again once the question is answered: what No did is done.
    await page.evaluate(() => true);
    assert.equal(asked[0], 'Stop every agent in every open project?');
    assert.equal(sent(server, 'quit').length, 0);
    answer = true;
    await runQuit();
    await until(() => sent(server, 'quit').length === 1, 'quit');
    assert.equal(asked.length, 2);
  });
});

test('the first start opens the help at its first page and records that it was seen', async () => {
  await withPage({ prefs: { helpSeen: false } }, async (page, server) => {
    await until(() => page.evaluate(() => !!document.querySelector('#help-content h1')), 'the help page');
    assert.equal(await page.textContent('#overlay-title'), 'Help');
    assert.equal(await page.textContent('#help-content h1'), 'Getting started');
    await until(() => sent(server, 'helpSeen').length === 1, 'helpSeen');
    assert.equal(await page.$eval('.help-hit.sel', (n) => n.dataset.slug), 'getting-started');

    // A link to the web opens a window of its own; the page stays.
    const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('#help-content a[href^="https:"]')]);
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();
    assert.equal(page.url(), server.url);
    // A link to another page opens it in place; a search empties on a page asked for by name.
    await page.click('#help-content a[href="#help-page-worktrees"]');
    assert.equal(await page.textContent('#help-content h1'), 'Worktrees');
    await page.fill('#help-search', 'nothing at all');
    assert.equal(await page.textContent('.help-list'), 'Nothing here matches.');
    assert.equal(await page.textContent('#help-content h1'), 'Worktrees');
    await page.fill('#help-search', 'push');
    assert.deepEqual(await page.$$eval('.help-hit', (ns) => ns.map((n) => n.dataset.slug)), ['worktrees', 'changes']);
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.textContent('#help-content h1'), 'Changes');
    // Escape first empties the search, then closes.
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#help-search'), '');
    assert.equal(await page.$$eval('.help-hit', (ns) => ns.length), 3);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), true);
    // Opened again, it keeps its pages: one load for the page's life.
    await page.click('#btn-help');
    await until(() => page.evaluate(() => !!document.querySelector('#help-content h1')), 'the help again');
    assert.equal(await page.textContent('#help-content h1'), 'Changes');
    assert.equal(sent(server, 'helpSeen').length, 1);
  });
});

test('help pages that fail to load say so, and Try again loads them', async () => {
  const routes = { '/help.json': { status: 500, type: 'text/plain', body: 'the help pages could not be rendered' } };
  await withPage({ routes }, async (page, server) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => /could not be loaded/.test(document.getElementById('overlay-body').textContent)), 'the failure');
    assert.equal(await page.textContent('.help-status'), 'The help pages could not be loaded (HTTP 500).');
    server.routes['/help.json'] = { body: HELP };
    await page.click('text=Try again');
    await until(() => page.evaluate(() => !!document.querySelector('#help-content h1')), 'the pages');
  });
});

test('the hints bar shows a waiting pane at once with its key caps, and a dismissal is sent', async () => {
  const s = twoTabs();
  s.panes = { p1: { status: 'waiting', activity: 'waiting', kind: 'agent' }, p2: { status: 'idle', activity: 'idle', kind: 'agent' } };
  await withPage({ state: s }, async (page, server) => {
    await until(() => page.evaluate(() => document.getElementById('hints').dataset.hint === 'waiting'), 'the waiting hint');
    await page.click('#hints .hint-dismiss');
    await until(() => sent(server, 'dismissTip').length === 1, 'dismissTip');
    assert.deepEqual(sent(server, 'dismissTip')[0], { cmd: 'dismissTip', id: 'waiting' });
    // With nothing else on screen to explain, the first tip shows its key cap.
    assert.equal(await page.evaluate(() => document.getElementById('hints').dataset.hint), 'palette');
    assert.deepEqual(await page.$$eval('#hints .hint-text kbd', (ns) => ns.map((n) => n.textContent)), ['Ctrl', 'Shift', 'K']);
    // The palette now offers the hints again.
    await page.keyboard.press('Control+Shift+K');
    await page.keyboard.type('hints again');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'resetTips').length === 1, 'resetTips');
    assert.equal(await page.evaluate(() => document.getElementById('hints').dataset.hint), 'waiting');
  });
});

// A cut hint's whole words as its bubble says them: the key caps' binding
// in words, then the hint.
async function wholeHint(page) {
  return 'Ctrl+Shift+K ' + await page.evaluate(() => document.querySelector('#hints .hint-text').lastChild.textContent);
}

function untilBubbleSays(page, text) {
  return until(() => page.evaluate((t) => {
    const tip = document.querySelector('.tip');
    return tip && !tip.hidden && tip.textContent === t;
  }, text), 'the whole hint in a bubble');
}

test('a hint cut short by a narrow window shows the whole of it under the pointer, and only then', async () => {
  await withStandinPage(browser, {
    standin: { expose: true, routes: { '/help.json': { body: HELP } } },
    messages: [{ ...helloMessage(), keys: KEYS }, twoTabs()],
  }, async (page) => {
    await until(() => page.evaluate(() => document.getElementById('hints').dataset.hint === 'palette'), 'the palette hint');
    const needed = () => page.evaluate(() => window.__qm.tipNeeded(document.querySelector('#hints .hint-text')));
    // Whole on a wide window: nothing to add, so no bubble.
    assert.equal(await needed(), false);
    await page.setViewportSize({ width: 560, height: 760 });
    await until(needed, 'the hint cut short');
    const text = await wholeHint(page);
    await page.hover('#hints .hint-text');
    await untilBubbleSays(page, text);
  });
});

test('on a touch screen a tap on a hint too long for the window shows the whole of it, and the bar keeps one line', async () => {
  await withStandinPage(browser, {
    standin: { routes: { '/help.json': { body: HELP } } },
    messages: [{ ...helloMessage(), keys: KEYS }, twoTabs()],
    viewport: { width: 390, height: 800 },
    touch: true,
  }, async (page) => {
    await until(() => page.evaluate(() => !!document.getElementById('hints').dataset.hint), 'a hint');
    const bar = () => page.evaluate(() => document.getElementById('hints').getBoundingClientRect().height);
    const before = await bar();
    const text = await wholeHint(page);
    await page.tap('#hints .hint-text');
    await untilBubbleSays(page, text);
    assert.equal(await bar(), before);
  });
});

test('the fixed controls are labelled from the key table', async () => {
  await withPage({}, async (page) => {
    assert.equal(await page.getAttribute('#btn-palette', 'data-tip'), 'Command palette (Ctrl+Shift+K) — every action there is, searchable');
    assert.equal(await page.getAttribute('#new-tab', 'data-tip'), 'New agent tab (Ctrl+Shift+T) — or drop a pane here to give it a tab of its own');
    assert.deepEqual(await page.$$eval('#palette-keys kbd', (ns) => ns.map((n) => n.textContent)), ['Ctrl', 'Shift', 'K']);
  });
});

test('detaching in a tab the browser will not let the page close says so', async () => {
  await withPage({}, async (page, server) => {
    const texts = () => page.$$eval('#notice .toast .toast-text', (ns) => ns.map((n) => n.textContent));
    server.broadcast({ type: 'detached' });
    await until(async () => (await texts()).some((t) => t.startsWith('Detached: the agents keep running.')), 'the notice');
    assert.equal(await page.evaluate(() => window.closed), false);
    // Still open, it is a window like any other: a dropped connection shows
    // the panel and comes back.
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the disconnected panel');
    await until(() => page.evaluate(() => document.getElementById('disconnected').hidden), 'the connection back');
  });
});

test('toasts stack: errors to three, requests for an answer to six with a note', async () => {
  await withPage({}, async (page, server) => {
    const texts = () => page.$$eval('#notice .toast .toast-text', (ns) => ns.map((n) => n.textContent));
    for (const n of [1, 2, 3]) server.broadcast({ type: 'notice', text: 'error ' + n, error: true });
    await until(async () => (await texts()).length === 3, 'three errors');
    server.broadcast({ type: 'notice', text: 'news' });
    await until(async () => (await texts()).includes('news'), 'the news');
    assert.deepEqual(await texts(), ['error 2', 'error 3', 'news']);
    for (let n = 1; n <= 7; n++) server.broadcast({ type: 'notice', text: 'ask ' + n, pin: true, action: { label: 'Allow', send: { cmd: 'x' } } });
    await until(async () => (await texts()).includes('ask 7'), 'the seventh request');
    const now = await texts();
    assert.equal(now.filter((t) => t.startsWith('ask ')).length, 6);
    assert.ok(!now.includes('ask 1'));
    assert.ok(now.includes('Several baton requests are waiting for an answer; the oldest was put away and its agent will be told it timed out.'));
    // In a low window the stack stays inside it, and every request can be
    // scrolled to and answered.
    await page.setViewportSize({ width: 1280, height: 360 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const reach = await page.evaluate(() => {
      const place = document.getElementById('notice');
      const box = place.getBoundingClientRect();
      const buttons = [...place.querySelectorAll('.toast button')].filter((b) => b.textContent === 'Allow');
      const hit = buttons.every((b) => {
        b.scrollIntoView({ block: 'nearest' });
        const r = b.getBoundingClientRect();
        return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      return { top: Math.round(box.top), bottom: Math.round(box.bottom), height: innerHeight, buttons: buttons.length, hit };
    });
    assert.ok(reach.top >= 0 && reach.bottom <= reach.height && reach.buttons === 6 && reach.hit, JSON.stringify(reach));
    // A notice that comes now is shown at the foot of the stack, wherever
    // the stack was scrolled to.
    await page.evaluate(() => { document.getElementById('notice').scrollTop = 0; });
    server.broadcast({ type: 'notice', text: 'the newest', error: true });
    // Null until it is there; at once then, as older toasts going away
    // would bring it into sight later.
    const newestInSight = () => page.evaluate(() => {
      const n = [...document.querySelectorAll('#notice .toast-text')].find((t) => t.textContent === 'the newest');
      if (!n) return null;
      const r = n.getBoundingClientRect();
      return n.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    await until(async () => (await newestInSight()) !== null, 'the newest notice');
    assert.equal(await newestInSight(), true, 'the newest notice is out of sight');
  });
});
