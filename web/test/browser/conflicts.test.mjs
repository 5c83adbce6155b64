// The conflict radar's chip and list in chromium against the stand-in: how
// the chip names panes and counts the rest, what its tooltip and list say,
// and when the list closes and where the keyboard then goes.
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

const leaf = (id, pane) => ({ id, pane, weight: 1 });

function stateWith(conflicts, more) {
  const p1 = { id: 'p1', kind: 'shell', name: 'one', status: 'idle', activity: 'idle', detail: '', broadcast: false };
  if (conflicts) p1.conflicts = conflicts;
  if (more) p1.conflictsMore = more;
  return {
    type: 'state', root: '/tmp/p', claudeAvailable: false, activeTab: 't1', broadcast: false, waiting: 0, working: 0,
    projects: [{ root: '/tmp/p', name: 'p', active: true, tabs: 1, waiting: 0, working: 0, panes: 2, members: [] }],
    tabs: [{ id: 't1', title: 'first', focus: 'p1', zoom: false, attention: false,
      root: { id: 'n1', dir: 'h', weight: 1, children: [leaf('n2', 'p1'), leaf('n3', 'p2')] } }],
    panes: {
      p1,
      p2: { id: 'p2', kind: 'shell', name: 'api', status: 'idle', activity: 'idle', detail: '', broadcast: false },
    },
    agents: { items: [], default: '' },
  };
}

async function withPage(first, fn) {
  await withStandinPage(browser, {
    messages: [helloMessage(), first],
    viewport: { width: 1200, height: 700 },
    ready: (page) => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2),
    readyWhat: 'two panes',
  }, fn);
}

const chipOf = (page) => page.locator('.pane[data-pane="p1"] .pane-conflict');

test('one conflict names the pane and its branch; the list shows the files and closes on Escape', async () => {
  const one = [{ id: 'p2', name: 'api', branch: 'feat', paths: ['a.go', 'b.go'] }];
  await withPage(stateWith(one), async (page, server) => {
    const chip = chipOf(page);
    await until(() => chip.isVisible(), 'the chip');
    assert.equal((await chip.textContent()).trim(), '⚠ api');
    const tip = await chip.getAttribute('data-tip');
    assert.ok(tip.startsWith('Conflicts predicted with another pane. api (feat): git reports a conflict in a.go, b.go. Git predicts'), tip);
    assert.equal(await chip.getAttribute('aria-label'), 'Predicted conflicts with 1 pane: api. Press Enter to list the files.');
    assert.equal(await chip.getAttribute('aria-controls'), 'conflict-pop');
    await chip.click();
    const pop = page.locator('#conflict-pop');
    await until(() => pop.isVisible(), 'the list');
    assert.equal(await pop.locator('.cp-name').textContent(), 'api (feat)');
    assert.deepEqual(await pop.locator('.cp-files li').allTextContents(), ['a.go', 'b.go']);
    // A push that redraws the chip keeps the list open and refills it.
    one[0].paths = ['a.go'];
    server.broadcast(stateWith(one));
    await until(async () => (await pop.locator('.cp-files li').count()) === 1, 'the list refilled');
    await page.keyboard.press('Escape');
    await until(async () => (await pop.count()) === 0, 'the list closed');
    assert.equal(await chip.getAttribute('aria-expanded'), 'false');
    assert.ok(await page.evaluate(() => document.activeElement.classList.contains('pane-conflict')));
  });
});

test('five listed panes and two more count six others; names fall back to the branch', async () => {
  const many = [
    { id: 'p2', name: '', branch: 'feat', paths: Array.from({ length: 20 }, (_, i) => 'f' + i), more: 3 },
    ...['b', 'c', 'd', 'e'].map((n) => ({ id: 'x' + n, name: n, paths: ['z'] })),
  ];
  await withPage(stateWith(many, 2), async (page) => {
    const chip = chipOf(page);
    await until(() => chip.isVisible(), 'the chip');
    assert.equal((await chip.textContent()).trim(), '⚠ feat +6');
    const tip = await chip.getAttribute('data-tip');
    assert.ok(tip.startsWith('Conflicts predicted with 7 other panes. feat (feat): git reports a conflict in f0,'), tip);
    assert.ok(tip.includes('f19 and 3 more.'), tip);
    assert.ok(tip.includes('2 more panes are not listed.'), tip);
    await chip.focus();
    await page.keyboard.press('Enter');
    const pop = page.locator('#conflict-pop');
    await until(() => pop.isVisible(), 'the list');
    assert.equal(await pop.locator('.cp-name').first().textContent(), 'feat');
    const first = pop.locator('.cp-item').first().locator('.cp-files li');
    assert.equal(await first.count(), 21);
    assert.equal(await first.last().textContent(), 'and 3 more');
    assert.equal(await pop.locator('.cp-note').first().textContent(), '2 more panes are not listed.');
    // A press elsewhere closes it and leaves the keyboard where it was.
    await page.mouse.click(5, 690);
    await until(async () => (await pop.count()) === 0, 'the list closed');
  });
});

test('conflicts clearing while the list holds the keyboard close it and focus the terminal', async () => {
  const one = [{ id: 'p2', name: 'api', paths: ['a.go'] }];
  await withPage(stateWith(one), async (page, server) => {
    const chip = chipOf(page);
    await until(() => chip.isVisible(), 'the chip');
    await chip.click();
    await until(() => page.locator('#conflict-pop').isVisible(), 'the list');
    server.broadcast(stateWith(null));
    await until(async () => (await page.locator('#conflict-pop').count()) === 0, 'the list closed');
    assert.equal(await chip.isVisible(), false);
    assert.equal(await chip.getAttribute('tabindex'), null);
    assert.equal(await chip.getAttribute('role'), null);
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('.pane[data-pane="p1"]')));
  });
});

test("the chip of a pane without the keyboard opens its list with the keyboard in it, though the press focuses that pane", async () => {
  const one = [{ id: 'p1', name: 'one', branch: 'main', paths: ['a.go'] }];
  const s = stateWith();
  s.panes.p2.conflicts = one;
  await withPage(s, async (page, server) => {
    const chip = page.locator('.pane[data-pane="p2"] .pane-conflict');
    await until(() => chip.isVisible(), 'the chip on the other pane');
    await chip.click();
    await until(() => server.received.some((m) => m.cmd === 'focusPane' && m.id === 'p2'), 'the pane focused');
    const focused = JSON.parse(JSON.stringify(s));
    focused.tabs[0].focus = 'p2';
    server.broadcast(focused);
    await until(() => page.evaluate(() => document.querySelector('.pane[data-pane="p2"]').classList.contains('focused')), 'the state applied');
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('#conflict-pop')), 'the keyboard in the list');
  });
});
