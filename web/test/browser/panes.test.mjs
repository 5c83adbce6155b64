// Tab pages, dividers, the tab strip, the tally, the rail, the exit cover
// and drag and drop, in chromium against the stand-in: it pushes states the
// test writes and records every command the page sends.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../support/browser.mjs';
import { helloMessage, withStandinPage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const leaf = (id, pane, weight = 1) => ({ id, pane, weight });

function twoPaneState(over = {}) {
  return {
    type: 'state', root: '/tmp/my-project', claudeAvailable: false, activeTab: 't1', broadcast: false, waiting: 2, working: 3,
    projects: [
      { root: '/tmp/my-project', name: 'my-project', active: true, tabs: 2, waiting: 0, working: 0, panes: 2, members: [] },
      { root: '/tmp/web', name: 'web', active: false, tabs: 1, waiting: 2, working: 0, activity: 'waiting', panes: 1, members: [] },
      { root: '/tmp/worker', name: 'worker', active: false, tabs: 1, waiting: 0, working: 3, activity: 'working', panes: 1, members: [] },
    ],
    tabs: [
      { id: 't1', title: 'first', focus: 'p1', zoom: false, attention: false,
        root: { id: 'n1', dir: 'h', weight: 1, children: [leaf('n2', 'p1'), leaf('n3', 'p2')] } },
      { id: 't2', title: '', focus: 'p3', zoom: false, attention: true, activity: 'waiting', root: leaf('n4', 'p3') },
    ],
    panes: {
      p1: { id: 'p1', kind: 'shell', name: 'one <b>bold</b>', status: 'idle', activity: 'idle', detail: '', broadcast: false },
      p2: { id: 'p2', kind: 'shell', name: 'two', status: 'exited', activity: 'exited', detail: '', broadcast: false },
      p3: { id: 'p3', kind: 'shell', name: 'three', status: 'idle', activity: 'idle', detail: '', broadcast: false },
    },
    agents: { items: [], default: '' },
    ...over,
  };
}

// The two-pane page; viewport, touch and standin as withStandinPage takes them.
async function withPage(fn, { viewport = { width: 1200, height: 700 }, touch, standin } = {}) {
  await withStandinPage(browser, {
    standin,
    messages: [helloMessage(), twoPaneState()],
    viewport,
    touch,
    ready: (page) => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2),
    readyWhat: 'two panes',
  }, fn);
}

const sent = (server, cmd) => server.received.filter((m) => m.cmd === cmd);

// The pane whose terminal has the keyboard, else the focused element's tag.
const paneWithKeyboard = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a && a.classList.contains('xterm-helper-textarea') ? a.closest('.pane').dataset.pane : a && a.tagName;
});

test('a split draws two panes and a separator whose keys stop at 10 and 90 and send the weights', async () => {
  await withPage(async (page, server) => {
    const sep = page.locator('#page-t1 .divider');
    assert.equal(await sep.count(), 1);
    assert.equal(await sep.getAttribute('role'), 'separator');
    assert.equal(await sep.getAttribute('aria-orientation'), 'vertical');
    assert.equal(await sep.getAttribute('aria-valuenow'), '50');
    assert.match(await sep.getAttribute('aria-label'), /^Sets how the width is shared/);
    await sep.focus();
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
    assert.equal(await sep.getAttribute('aria-valuenow'), '90');
    const weights = sent(server, 'setWeights');
    assert.equal(weights.length, 20);
    assert.equal(weights[0].node, 'n1');
    const last = weights[weights.length - 1].weights;
    assert.ok(Math.abs(last[0] / (last[0] + last[1]) - 0.9) < 1e-6, String(last));
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowLeft');
    assert.equal(await sep.getAttribute('aria-valuenow'), '10');
    await page.keyboard.press('Home');
    assert.equal(await sep.getAttribute('aria-valuenow'), '50');
    // The key goes no further than the divider: the layout was not rebuilt.
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('divider')), true);
  });
});

test('the strip, the tally, the title and the rail are drawn from the state, names as text', async () => {
  await withPage(async (page) => {
    await until(async () => (await page.title()) === '▲ 2 waiting · Quillmoor', 'the title tally');
    const labels = await page.locator('#tabs .tab-label').allTextContents();
    assert.deepEqual(labels, ['first', 'tab 2']);
    assert.equal(await page.getAttribute('#tab-t2', 'aria-label'), 'tab 2, an agent here is waiting on you');
    assert.equal(await page.locator('#tab-t2 .tab-attn').textContent(), '▲');
    assert.equal(await page.getAttribute('#tab-t1', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#page-t1', 'role'), 'tabpanel');
    assert.equal(await page.getAttribute('#page-t1', 'aria-labelledby'), 'tab-t1');
    assert.deepEqual(await page.locator('#rail-projects .rail-mono').evaluateAll((ns) => ns.map((n) => n.dataset.mono)), ['MP', 'WE', 'WO']);
    assert.equal(await page.locator('.rail-tile.current').getAttribute('aria-current'), 'true');
    assert.match(await page.getAttribute('#favicon', 'href'), /favicon-waiting\.svg$/);
    assert.match(await page.locator('#summary').textContent(), /2 waiting.*3 working/);
    // A name with markup in it shows as written.
    assert.equal(await page.locator('.pane[data-pane="p1"] .pane-name').textContent(), 'one <b>bold</b>');
    assert.equal(await page.locator('.pane[data-pane="p1"] .pane-name b').count(), 0);
  });
});

test('clicking another tab selects it; arrowing along the strip does not', async () => {
  await withPage(async (page, server) => {
    await page.focus('#tab-t1');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-t2');
    assert.equal(sent(server, 'selectTab').length, 0);
    await page.click('#tab-t2');
    await until(() => sent(server, 'selectTab').length === 1, 'selectTab');
    assert.deepEqual(sent(server, 'selectTab')[0], { cmd: 'selectTab', id: 't2' });
  });
});

test('a tab chosen by key takes the keyboard into its focused pane, and back again', async () => {
  await withPage(async (page, server) => {
    const focusedPane = () => paneWithKeyboard(page);
    await page.click('.pane[data-pane="p1"] .xterm-screen');
    await until(async () => (await focusedPane()) === 'p1', 'the first pane to have the keyboard');
    await page.keyboard.press('Alt+2');
    await until(() => sent(server, 'selectTab').length === 1, 'selectTab');
    server.broadcast(twoPaneState({ activeTab: 't2' }));
    await until(async () => (await focusedPane()) === 'p3', 'the second tab\'s pane to have the keyboard');
    server.broadcast(twoPaneState({ activeTab: 't1' }));
    await until(async () => (await focusedPane()) === 'p1', 'the first tab\'s pane to have it again');
  });
});

test('tabs reordered around the one being typed in leave the keyboard in its terminal', async () => {
  await withPage(async (page, server) => {
    const focusedPane = () => paneWithKeyboard(page);
    const third = { id: 't3', title: 'third', focus: 'p4', zoom: false, attention: false, root: leaf('n5', 'p4') };
    const panes = { ...twoPaneState().panes, p4: { id: 'p4', kind: 'shell', name: 'four', status: 'idle', activity: 'idle', detail: '', broadcast: false } };
    const [t1, t2] = twoPaneState().tabs;
    const order = (...tabs) => twoPaneState({ activeTab: 't2', tabs, panes });
    server.broadcast(order(t1, t2, third));
    await until(() => page.evaluate(() => !document.getElementById('page-t2').hidden), 'the second tab on show');
    await page.click('.pane[data-pane="p3"] .xterm-screen');
    await until(async () => (await focusedPane()) === 'p3', 'the keyboard in the second tab');
    const pageOrder = () => page.$$eval('#workspace > .tab-page', (ns) => ns.map((n) => n.id).join(' '));
    // The active tab moved left, then a tab moved from before it to the end,
    // then one from after it to the front.
    for (const tabs of [[t2, t1, third], [t2, third, t1], [t1, t2, third]]) {
      server.broadcast(order(...tabs));
      const ids = tabs.map((t) => 'page-' + t.id).join(' ');
      await until(async () => (await pageOrder()) === ids, ids);
      assert.equal(await focusedPane(), 'p3');
    }
  });
});

test('on a touch screen only the tab on show has its close button', async () => {
  await withPage(async (page) => {
    const shown = () => page.$$eval('.tab', (ts) => ts.map((t) => {
      const r = t.querySelector('.tab-close').getBoundingClientRect();
      return r.width >= 44 && r.height >= 44;
    }));
    assert.deepEqual(await shown(), [true, false]);
  }, { touch: true });
});

test('in a narrow window the find bar keeps the words of its label and fits', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => window.__qm.views.openSearch());
    await until(() => page.evaluate(() => !document.getElementById('searchbar').hidden), 'the find bar');
    const fit = await page.evaluate(() => {
      const bar = document.getElementById('searchbar');
      const label = bar.querySelector('label');
      return { label: label.getBoundingClientRect().width, text: label.textContent, over: bar.scrollWidth - bar.clientWidth };
    });
    assert.match(fit.text, /^Find in /);
    assert.ok(fit.label >= 40, `the label is ${fit.label}px wide`);
    assert.ok(fit.over <= 0, `the bar overflows by ${fit.over}px`);
  }, { viewport: { width: 400, height: 700 }, standin: { expose: true } });
});

test('an ended pane shows the exit cover; Restart sends restartPane and the cover goes when it runs', async () => {
  await withPage(async (page, server) => {
    const cover = page.locator('.pane[data-pane="p2"] .pane-cover');
    await until(async () => (await cover.count()) === 1, 'the cover');
    assert.equal(await cover.getAttribute('role'), 'alert');
    assert.equal(await cover.locator('.pane-cover-text').textContent(), 'The process exited.');
    assert.equal(await page.locator('.pane[data-pane="p1"] .pane-cover').count(), 0);
    await cover.locator('button.restart').click();
    await until(() => sent(server, 'restartPane').length === 1, 'restartPane');
    assert.deepEqual(sent(server, 'restartPane')[0], { cmd: 'restartPane', id: 'p2' });
    const running = twoPaneState();
    running.panes.p2 = { ...running.panes.p2, status: 'idle', activity: 'idle' };
    server.broadcast(running);
    await until(async () => (await cover.count()) === 0, 'the cover to go');
    // A failed start shows its error instead.
    const failed = twoPaneState();
    failed.panes.p2 = { ...failed.panes.p2, status: 'exited', failed: true, err: 'The process ended: exit status 1.' };
    server.broadcast(failed);
    await until(async () => (await cover.count()) === 1, 'the cover again');
    assert.equal(await cover.locator('.pane-cover-text').textContent(), 'The process ended: exit status 1.');
    assert.equal(await cover.locator('.pane-cover-text.error').count(), 1);
  });
});

test('a pane dropped in the middle of another swaps them; near an edge it moves there', async () => {
  await withPage(async (page, server) => {
    const drop = async (fx, fy) => {
      const h = await page.locator('.pane[data-pane="p1"] .pane-name').boundingBox();
      const box = await page.locator('.pane[data-pane="p2"]').boundingBox();
      await page.mouse.move(h.x + 4, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move(h.x + 30, h.y + 30, { steps: 5 });
      await page.mouse.move(box.x + box.width * fx, box.y + box.height * fy, { steps: 10 });
      await page.mouse.up();
    };
    await drop(0.5, 0.5);
    await until(() => sent(server, 'swapPanes').length === 1, 'swapPanes');
    assert.deepEqual(sent(server, 'swapPanes')[0], { cmd: 'swapPanes', id: 'p1', target: 'p2' });
    await drop(0.95, 0.5);
    await until(() => sent(server, 'movePane').length === 1, 'movePane');
    assert.deepEqual(sent(server, 'movePane')[0], { cmd: 'movePane', id: 'p1', target: 'p2', edge: 'right' });
    assert.equal(await page.locator('.dragging').count(), 0);
    assert.equal(await page.locator('.pane-drop-mark:not([hidden])').count(), 0);
  });
});

test('a drag held over another tab for longer than the safety net waits still lands', async () => {
  await withPage(async (page, server) => {
    // The page's timers run on the test's clock from here on.
    await page.clock.install();
    const h = await page.locator('.pane[data-pane="p1"] .pane-name').boundingBox();
    const t2 = await page.locator('.tab[data-tab="t2"]').boundingBox();
    const x = t2.x + t2.width / 2;
    const y = t2.y + t2.height / 2;
    await page.mouse.move(h.x + 4, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(h.x + 30, h.y + 30, { steps: 5 });
    await page.mouse.move(x, y, { steps: 10 });
    // Twelve seconds over the tab, the pointer still moving: not a drag that
    // went quiet.
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(3000);
      await page.mouse.move(x + (i % 2 ? 0 : 2), y, { steps: 2 });
    }
    await page.mouse.up();
    await until(() => sent(server, 'movePaneToTab').length === 1, 'movePaneToTab');
    assert.deepEqual(sent(server, 'movePaneToTab')[0], { cmd: 'movePaneToTab', id: 'p1', target: 't2' });
  });
});

test('a pane dropped on another tab moves there; a tab dropped on the middle of another merges', async () => {
  await withPage(async (page, server) => {
    const h = await page.locator('.pane[data-pane="p1"] .pane-name').boundingBox();
    const t2 = await page.locator('.tab[data-tab="t2"]').boundingBox();
    await page.mouse.move(h.x + 4, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(h.x + 30, h.y + 30, { steps: 5 });
    await page.mouse.move(t2.x + t2.width / 2, t2.y + t2.height / 2, { steps: 10 });
    await page.mouse.up();
    await until(() => sent(server, 'movePaneToTab').length === 1, 'movePaneToTab');
    assert.deepEqual(sent(server, 'movePaneToTab')[0], { cmd: 'movePaneToTab', id: 'p1', target: 't2' });

    const t1 = await page.locator('.tab[data-tab="t1"]').boundingBox();
    await page.mouse.move(t1.x + t1.width / 2, t1.y + t1.height / 2);
    await page.mouse.down();
    await page.mouse.move(t1.x + t1.width / 2 + 10, t1.y + 4, { steps: 3 });
    await page.mouse.move(t2.x + t2.width / 2, t2.y + t2.height / 2, { steps: 10 });
    await page.mouse.up();
    await until(() => sent(server, 'mergeTab').length === 1, 'mergeTab');
    assert.deepEqual(sent(server, 'mergeTab')[0], { cmd: 'mergeTab', id: 't1', target: 't2', dir: 'h' });
    assert.equal(sent(server, 'selectTab').length, 0);
  });
});

test('a tab dragged to a new place gives the keyboard back to the terminal', async () => {
  await withPage(async (page, server) => {
    const focusedPane = () => paneWithKeyboard(page);
    await page.click('.pane[data-pane="p1"] .xterm-screen');
    await until(async () => (await focusedPane()) === 'p1', 'the keyboard in the terminal');
    // The tab on show dragged to the end of the strip, past the other.
    const t1 = await page.locator('.tab[data-tab="t1"]').boundingBox();
    const t2 = await page.locator('.tab[data-tab="t2"]').boundingBox();
    await page.mouse.move(t1.x + t1.width / 2, t1.y + t1.height / 2);
    await page.mouse.down();
    await page.mouse.move(t1.x + t1.width / 2 + 10, t1.y + 4, { steps: 3 });
    await page.mouse.move(t2.x + t2.width - 3, t2.y + t2.height / 2, { steps: 10 });
    await page.mouse.up();
    await until(() => sent(server, 'moveTab').length === 1, 'moveTab');
    const [t1tab, t2tab] = twoPaneState().tabs;
    server.broadcast(twoPaneState({ tabs: [t2tab, t1tab] }));
    await until(() => page.evaluate(() => document.querySelector('.tab').dataset.tab === 't2'), 'the new order');
    await until(async () => (await focusedPane()) === 'p1', 'the keyboard back in the terminal');
  });
});

test("a press on the focused pane's header, or a drag of it that moves nothing, leaves the keyboard in its terminal", async () => {
  await withPage(async (page) => {
    await page.click('.pane[data-pane="p1"] .xterm');
    await until(async () => (await paneWithKeyboard(page)) === 'p1', 'the terminal');
    await page.click('.pane[data-pane="p1"] .pane-name');
    await until(async () => (await paneWithKeyboard(page)) === 'p1', 'the keyboard back in the terminal after the press');
    // Dragged and dropped back on itself: nothing moves.
    const h = await page.locator('.pane[data-pane="p1"] .pane-name').boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.mouse.move(h.x + h.width / 2 + 40, h.y + 60, { steps: 5 });
    await page.mouse.up();
    await until(async () => (await paneWithKeyboard(page)) === 'p1', 'the keyboard back in the terminal after the drag');
  });
});

test('with no tabs the empty page offers a new agent tab, focused', async () => {
  await withPage(async (page, server) => {
    server.broadcast(twoPaneState({ tabs: [], panes: {}, activeTab: '' }));
    await until(() => page.evaluate(() => document.body.innerText.includes('No tabs open.')), 'the empty page');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'New agent tab');
    assert.equal(await page.locator('.pane').count(), 0);
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'newTab').length === 1, 'newTab');
    assert.deepEqual(sent(server, 'newTab')[0], { cmd: 'newTab', kind: 'agent' });
  });
});

test('weights are applied per tab even when two tabs use the same node ids, without rebuilding', async () => {
  await withPage(async (page, server) => {
    const s = twoPaneState();
    s.tabs[1].root = { id: 'n1', dir: 'v', weight: 1, children: [leaf('n2', 'p3', 3), leaf('n3', 'p4', 1)] };
    s.panes.p4 = { id: 'p4', kind: 'shell', name: 'four', status: 'idle', activity: 'idle', detail: '', broadcast: false };
    server.broadcast(s);
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t2 .pane').length === 2), 'the second tab split');
    const grow = (id) => page.evaluate((p) => document.querySelector(`.pane[data-pane="${p}"]`).style.flexGrow, id);
    assert.equal(await grow('p3'), '3');
    assert.equal(await grow('p1'), '1');
    assert.equal(await page.getAttribute('#page-t2 .divider', 'aria-orientation'), 'horizontal');
    assert.equal(await page.getAttribute('#page-t2 .divider', 'aria-valuenow'), '75');
    // A push with new weights only is written in place: same elements.
    await page.evaluate(() => {
      window.keep = document.querySelector('#page-t1');
    });
    const w = JSON.parse(JSON.stringify(s));
    w.tabs[0].root.children[0].weight = 2.5;
    server.broadcast(w);
    await until(async () => (await grow('p1')) === '2.5', 'the new weight');
    assert.equal(await page.evaluate(() => window.keep === document.querySelector('#page-t1')), true);
  });
});

test('panes fill their tab whatever their weights add up to, and a zoomed pane fills it alone', async () => {
  await withPage(async (page, server) => {
    // Weights left by closing the third of 0.2, 0.3 and 0.5.
    const s = twoPaneState();
    s.tabs[0].root.children = [leaf('n2', 'p1', 0.2), leaf('n3', 'p2', 0.3)];
    server.broadcast(s);
    const widths = () => page.evaluate(() => {
      const w = (sel) => document.querySelector(sel).getBoundingClientRect().width;
      return { page: w('#page-t1'), p1: w('.pane[data-pane="p1"]'), p2: w('.pane[data-pane="p2"]'), divider: w('#page-t1 .divider') };
    });
    await until(async () => {
      const w = await widths();
      return w.p1 + w.p2 + w.divider >= 0.97 * w.page && Math.abs(w.p2 / w.p1 - 1.5) < 0.05;
    }, 'two panes sharing the whole width 2 to 3');
    const z = JSON.parse(JSON.stringify(s));
    z.tabs[0] = { ...z.tabs[0], zoom: true, focus: 'p1' };
    server.broadcast(z);
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 1), 'the zoomed page');
    await until(() => page.evaluate(() => {
      const w = (sel) => document.querySelector(sel).getBoundingClientRect().width;
      return w('.pane[data-pane="p1"]') >= 0.97 * w('#page-t1');
    }), 'the zoomed pane as wide as its page');
  });
});

test('a zoomed tab shows only its focused pane and unzooming brings back the same terminals', async () => {
  await withPage(async (page, server) => {
    await page.evaluate(() => {
      window.wraps = [...document.querySelectorAll('#page-t1 .pane')];
    });
    const z = twoPaneState();
    z.tabs[0] = { ...z.tabs[0], zoom: true, focus: 'p2' };
    server.broadcast(z);
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 1), 'the zoomed page');
    assert.equal(await page.evaluate(() => document.querySelector('#page-t1 .pane').dataset.pane), 'p2');
    assert.equal(await page.getAttribute('.pane[data-pane="p2"] .zoom-btn', 'aria-pressed'), 'true');
    assert.match(await page.getAttribute('.pane[data-pane="p2"] .zoom-btn', 'aria-label'), /^Zoomed: 1 other pane is hidden/);
    server.broadcast(twoPaneState());
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2), 'the grid again');
    assert.equal(await page.evaluate(() => window.wraps.every((w) => w.isConnected && w.querySelector('.xterm'))), true);
  });
});

test('a quiet fan-out collapses into a card; Back to grid shows the chip, which brings the card back', async () => {
  await withPage(async (page, server) => {
    const s = twoPaneState();
    s.tabs[0] = { ...s.tabs[0], delegated: true, title: 'Port the parser' };
    s.panes.p1 = { ...s.panes.p1, kind: 'agent', status: 'waiting', activity: 'waiting', permission: { tool: 'Bash' }, name: 'alpha', branch: 'qm/alpha' };
    s.panes.p2 = { ...s.panes.p2, kind: 'agent', status: 'idle', activity: 'idle', name: 'beta', last: { text: 'Done: 12 files' } };
    server.broadcast(s);
    await until(() => page.evaluate(() => !!document.querySelector('#page-t1 .summary-card')), 'the card');
    assert.equal(await page.textContent('#page-t1 .summary-title'), 'Port the parser finished');
    assert.equal(await page.textContent('#page-t1 .summary-counts'), '1 needs input, 1 done — 2 agents');
    assert.deepEqual(await page.locator('#page-t1 .summary-text').allTextContents(), ['Wants a command to run.', 'Done: 12 files']);
    assert.equal(await page.textContent('#page-t1 .summary-branch'), '⎇ qm/alpha');
    await page.locator('#page-t1 .summary-row').nth(1).click();
    await until(() => sent(server, 'toggleZoom').length === 1, 'toggleZoom');
    assert.deepEqual(sent(server, 'toggleZoom')[0], { cmd: 'toggleZoom', id: 'p2' });
    await page.click('text=Back to grid');
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2), 'the grid');
    assert.equal(await page.locator('#page-t1 .show-summary').count(), 1);
    await page.click('#page-t1 .show-summary');
    await until(() => page.evaluate(() => !!document.querySelector('#page-t1 .summary-card')), 'the card again');
  });
});

test('renaming a tab, closing by the middle button, locked close marks and status announcements', async () => {
  await withPage(async (page, server) => {
    await page.dblclick('#tab-t1');
    await until(() => page.evaluate(() => !!document.getElementById('tab-name')), 'the rename field');
    assert.equal(await page.textContent('#overlay-title'), 'Rename tab');
    assert.equal(await page.inputValue('#tab-name'), 'first');
    await page.keyboard.type('Parser work');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'renameTab').length === 1, 'renameTab');
    assert.deepEqual(sent(server, 'renameTab')[0], { cmd: 'renameTab', id: 't1', text: 'Parser work' });

    await page.click('.tab[data-tab="t2"]', { button: 'middle' });
    await until(() => sent(server, 'closeTab').length === 1, 'closeTab');
    assert.deepEqual(sent(server, 'closeTab')[0], { cmd: 'closeTab', id: 't2' });

    const s = twoPaneState();
    s.panes.p1 = { ...s.panes.p1, locked: true };
    s.panes.p2 = { ...s.panes.p2, locked: true };
    s.panes.p3 = { ...s.panes.p3, status: 'waiting', activity: 'waiting', name: 'three' };
    server.broadcast(s);
    const close = page.locator('.tab[data-tab="t1"] .tab-close');
    await until(async () => (await close.getAttribute('aria-disabled')) === 'true', 'the locked close');
    assert.equal(await close.getAttribute('aria-label'), "This tab can't be closed: 2 panes in it are locked. Unlock them first.");
    await until(() => page.evaluate(() => document.getElementById('announcer').textContent === 'three is waiting on you'), 'the announcement');
    server.broadcast(s);
    await page.waitForFunction(() => document.getElementById('announcer').children.length === 1);
    assert.equal(await page.locator('.pane[data-pane="p1"] .pane-lock-mark').textContent(), 'Locked');
  });
});

test('Find pane: Enter pressed before the answer to the typed text takes that answer\'s first row, not an older one', async () => {
  await withPage(async (page, server) => {
    await page.evaluate(() => window.__qm.views.openFindPane());
    await until(() => page.evaluate(() => document.activeElement?.id === 'find-pane-input'), 'the Find pane field');
    await page.keyboard.type('thr');
    await until(() => sent(server, 'findPane').some((c) => c.text === 'thr'), 'the text sent');
    await page.keyboard.press('Enter');
    const row = (paneId, name, tabId) => ({ paneId, name, root: '/tmp/my-project', tabId, project: 'my-project', tab: '' });
    // The answer to a shorter text comes first and is not acted on.
    server.broadcast({ type: 'paneMatches', query: 'th', items: [row('p1', 'one', 't1')] });
    server.broadcast({ type: 'paneMatches', query: 'thr', items: [row('p3', 'three', 't2')] });
    await until(() => sent(server, 'revealPane').length === 1, 'the pane revealed');
    assert.deepEqual(sent(server, 'revealPane'), [{ cmd: 'revealPane', root: '/tmp/my-project', node: 't2', id: 'p3' }]);
    await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'the dialog closed');
  }, { standin: { expose: true } });
});

test("a pane header's git marks follow the counts, say what they mean, and go quiet when clean", async () => {
  await withPage(async (page, server) => {
    const gitOf = () => page.evaluate(() => {
      const node = [...document.querySelectorAll('#page-t1 .pane-git')].find((n) => !n.hidden);
      return node ? { text: node.textContent, label: node.getAttribute('aria-label'), tip: node.dataset.tip, role: node.getAttribute('role') } : null;
    });
    const s = twoPaneState();
    s.panes.p1 = { ...s.panes.p1, cwd: '/tmp/my-project', dirty: 2, untracked: 1, ahead: 3, behind: 0 };
    server.broadcast(s);
    await until(async () => (await gitOf())?.text === '●3↑3', 'the counts');
    const shown = await gitOf();
    assert.equal(shown.role, 'button');
    assert.equal(shown.label, '2 changed. Tracked files with edits that have not been committed yet. ' +
      '1 untracked. New files git is not tracking yet - they are in no commit, and a push leaves them behind. ' +
      '3 ahead of upstream. Commits made here that the upstream branch does not have. Push to send them.');
    assert.equal(shown.tip, shown.label + ' Click to review them.');

    server.broadcast({ ...s, panes: { ...s.panes, p1: { ...s.panes.p1, gitTimedOut: true } } });
    await until(async () => (await gitOf())?.text === 'git timed out', 'the timed-out word');
    assert.equal((await gitOf()).label, 'Git status timed out.');
    assert.match((await gitOf()).tip, /^Git did not finish reading this checkout in time.* Click to review the checkout\.$/);

    server.broadcast({ ...s, panes: { ...s.panes, p1: { ...s.panes.p1, dirty: 0, untracked: 0, ahead: 0, behind: 0 } } });
    await until(async () => (await gitOf()) === null, 'no marks');
    const quiet = await page.evaluate(() => [...document.querySelectorAll('#page-t1 .pane-git')].map((n) =>
      [n.getAttribute('role'), n.getAttribute('aria-label'), n.dataset.tip ?? null]));
    assert.ok(quiet.every((q) => q.every((x) => x === null)), JSON.stringify(quiet));
  });
});

// Where each pane's buttons lie against its header: inside it (the close
// button, and all of them), each reached by a click at its middle, and
// whether the header gave them a row of their own.
const buttonsInReach = (page) => page.evaluate(() => [...document.querySelectorAll('#page-t1 .pane')].map((p) => {
  const header = p.querySelector('.pane-header');
  const h = header.getBoundingClientRect();
  const b = p.querySelector('.close-btn').getBoundingClientRect();
  const shown = [...p.querySelectorAll('.pane-actions .pane-btn')].filter((n) => !n.hidden);
  const all = shown.length > 0 && shown.every((n) => {
    const r = n.getBoundingClientRect();
    return r.width > 0 && r.left >= h.left && r.right <= h.right + 0.5 && r.top >= h.top && r.bottom <= h.bottom + 0.5;
  });
  const hit = shown.every((n) => {
    const r = n.getBoundingClientRect();
    return n.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  return {
    width: Math.round(h.width), height: Math.round(h.height), inside: b.left >= h.left && b.right <= h.right + 0.5, all, hit,
    stacked: header.classList.contains('stacked'),
  };
}));

test("a narrow pane's header keeps every button in reach on a row of its own, and a wide one keeps one row", async () => {
  await withPage(async (page, server) => {
    const s = twoPaneState();
    const ids = ['p1', 'p2', 'p4', 'p5', 'p6', 'p7'];
    s.tabs[0].root = { id: 'n1', dir: 'h', weight: 1, children: ids.map((p, i) => leaf('m' + i, p)) };
    for (const id of ids.slice(2)) s.panes[id] = { id, kind: 'agent', name: 'a long pane name ' + id, role: 'worker', branch: 'feature/long-branch-name', agent: 'claude', status: 'idle', activity: 'idle', detail: '' };
    s.panes.p1 = { ...s.panes.p1, kind: 'agent', role: 'worker', branch: 'feature/long-branch-name', agent: 'claude' };
    server.broadcast(s);
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 6), 'six panes');
    const reach = () => buttonsInReach(page);
    const narrow = await reach();
    assert.ok(narrow.every((p) => p.width < 220), JSON.stringify(narrow));
    assert.ok(narrow.every((p) => p.inside && p.all && p.hit), JSON.stringify(narrow));
    assert.ok(narrow.every((p) => p.height <= 90), JSON.stringify(narrow));
    // Three panes wide enough for their names, but with every mark that does
    // not shrink (git counts, the set, the lock, a role): still every button.
    const marked = twoPaneState({ broadcast: true });
    const three = ['p1', 'p4', 'p5'];
    marked.tabs[0].root = { id: 'n1', dir: 'h', weight: 1, children: three.map((p, i) => leaf('k' + i, p)) };
    for (const id of three) {
      marked.panes[id] = { id, kind: 'agent', name: 'pane ' + id, role: 'worker', branch: 'feature/x', agent: 'claude', status: 'idle', activity: 'idle',
        detail: '', broadcast: true, locked: true, dirty: 12, untracked: 3, ahead: 2, behind: 1 };
    }
    server.broadcast(marked);
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 3), 'three panes');
    await until(async () => (await reach()).every((p) => p.inside && p.all && p.hit), 'every marked header holding its buttons');
    const wider = await reach();
    assert.ok(wider.every((p) => p.width > 360), JSON.stringify(wider));
    // Two panes in the same window: every button of each fits.
    server.broadcast(twoPaneState());
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2), 'two panes');
    const wide = await reach();
    assert.ok(wide.every((p) => p.inside && p.all && p.hit && p.height <= 32), JSON.stringify(wide));
    // A name longer than the header gives way to the buttons too.
    const long = twoPaneState();
    long.panes.p1 = { ...long.panes.p1, name: 'feature-' + 'x'.repeat(300) };
    server.broadcast(long);
    await until(async () => (await reach()).every((p) => p.inside && p.all), 'every button of the long-named pane in reach');
  });
});

test("marks another section draws (unread mail, viewers, recording) give the buttons a row of their own when the header's row cannot hold them", async () => {
  await withPage(async (page, server) => {
    const three = ['p1', 'p4', 'p5'];
    const withMarks = (marks) => {
      const s = twoPaneState();
      s.tabs[0].root = { id: 'n1', dir: 'h', weight: 1, children: three.map((p, i) => leaf('k' + i, p)) };
      for (const id of three) {
        s.panes[id] = { id, kind: 'agent', name: 'pane ' + id, role: 'worker', branch: 'feature/x', agent: 'claude', status: 'idle',
          activity: 'idle', detail: '', broadcast: false, dirty: 2, ...marks };
      }
      return s;
    };
    server.broadcast(withMarks({}));
    await until(() => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 3), 'three panes');
    await until(async () => (await buttonsInReach(page)).every((p) => p.all && p.hit), 'every button in reach');
    const before = await buttonsInReach(page);
    assert.ok(before.every((p) => !p.stacked), 'the headers start on one row: ' + JSON.stringify(before));
    server.broadcast(withMarks({ unread: 12345, recording: true, remoteViewers: ['a phone', 'a tablet'] }));
    await until(() => page.evaluate(() => [...document.querySelectorAll('#page-t1 .pane-recording')].every((n) => !n.hidden && n.textContent)), 'the marks');
    await until(async () => (await buttonsInReach(page)).every((p) => p.stacked && p.all && p.hit), 'every button in reach on its own row');
  }, { viewport: { width: 1560, height: 700 } });
});

test('a searched pane closed elsewhere closes the find bar without taking the keyboard out of an open dialog', async () => {
  await withPage(async (page, server) => {
    await page.evaluate(() => window.__qm.views.openSearch());
    await until(() => page.evaluate(() => !document.getElementById('searchbar').hidden), 'the find bar');
    const searched = await page.evaluate(() => document.querySelector('.pane.focused').dataset.pane);
    await page.evaluate(() => window.__qm.views.openSettings());
    await until(() => page.evaluate(() => document.getElementById('overlay').contains(document.activeElement)), 'the keyboard in Settings');
    const gone = twoPaneState();
    const other = searched === 'p1' ? 'p2' : 'p1';
    gone.tabs[0] = { ...gone.tabs[0], focus: other, root: leaf('n3', other) };
    delete gone.panes[searched];
    server.broadcast(gone);
    await until(() => page.evaluate(() => document.getElementById('searchbar').hidden), 'the bar to close');
    assert.ok(await page.evaluate(() => document.getElementById('overlay').contains(document.activeElement)), 'the keyboard left the dialog');
  }, { standin: { expose: true } });
});
