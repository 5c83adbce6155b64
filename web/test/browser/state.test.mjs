// Applying state pushes: which tab is on show, which terminals are refitted,
// where the keyboard goes, and how panes that left every tab are taken down.
// The page is the frame's own sections alone, with test doubles for the tab
// pages and terminals the other sections draw.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, until } from '../support/browser.mjs';
import { helloMessage, startStandin, stateMessage } from '../support/standin.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

function stateWith(tabs, activeTab) {
  return { ...stateMessage(), tabs, activeTab };
}
const leaf = (pane, weight = 1) => ({ id: 'n-' + pane, pane, weight });
const split = (dir, children, weight = 1) => ({ id: 'n-' + children.map((c) => c.pane || 'x').join(), dir, weight, children });

test('a state shows its tab, refits only when the tab comes on or is rebuilt, and takes down gone panes', async () => {
  const server = await startStandin({ expose: true, frameOnly: true });
  server.onConnect = (ws) => ws.send(helloMessage());
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(server.url);
    await until(() => server.sockets.size === 1, 'the control socket');
    await page.evaluate(() => {
      const q = window.__qm;
      window.log = [];
      q.views.refit = (rec) => window.log.push('refit ' + rec.id);
      q.views.layoutTabs = (s) => {
        // Tab pages for every tab, made once; "rebuilt" when a tab is new.
        let rebuilt = false;
        for (const t of s.tabs) {
          if (q.tabPages.has(t.id)) continue;
          const el = document.createElement('div');
          el.className = 'tab-page';
          el.id = 'page-' + t.id;
          document.getElementById('workspace').append(el);
          q.tabPages.set(t.id, el);
          rebuilt = true;
        }
        return rebuilt && s.activeTab === s.tabs[s.tabs.length - 1].id;
      };
      for (const id of ['p1', 'p2', 'p3']) {
        const el = document.createElement('div');
        el.className = 'pane';
        el.id = 'pane-' + id;
        const input = document.createElement('textarea');
        el.append(input);
        document.getElementById('workspace').append(el);
        q.panes.set(id, {
          id, el,
          term: { focus: () => { input.focus(); window.log.push('focus ' + id); }, dispose: () => window.log.push('dispose ' + id) },
          ws: { close: () => window.log.push('close ' + id) },
          observer: { disconnect: () => window.log.push('unobserve ' + id) },
        });
      }
    });
    const take = () => page.evaluate(() => window.log.splice(0));
    // Messages are handled in order: once a notice sent after a state shows,
    // that state has been applied.
    let marks = 0;
    const applied = async () => {
      const text = 'applied ' + ++marks;
      server.broadcast({ type: 'notice', text, lifeMs: 600000 });
      await until(() => page.evaluate((t) => document.getElementById('notice').textContent.includes(t), text), 'the state applied');
    };
    const t1 = (w1 = 1, focus = 'p1') => ({ id: 't1', title: 'one', focus, zoom: false, attention: false, root: split('h', [leaf('p1', w1), leaf('p2', 2 - w1)]) });
    const t2 = { id: 't2', title: 'two', focus: 'p3', zoom: false, attention: false, root: leaf('p3') };

    server.broadcast(stateWith([t1(), t2], 't1'));
    await until(() => page.evaluate(() => document.getElementById('splash').hidden), 'the first state');
    assert.deepEqual(await take(), ['refit p1', 'refit p2', 'focus p1']);
    assert.deepEqual(await page.evaluate(() => ['page-t1', 'page-t2'].map((id) => document.getElementById(id).classList.contains('tab-page-off'))), [false, true]);

    // Only the weights moved: nothing is refitted and the keyboard stays.
    server.broadcast(stateWith([t1(0.4), t2], 't1'));
    await applied();
    assert.deepEqual(await take(), []);

    // The focus moved within the tab: the keyboard follows, nothing refits.
    server.broadcast(stateWith([t1(0.4, 'p2'), t2], 't1'));
    await until(async () => (await page.evaluate(() => window.log.length)) > 0, 'the focus move');
    assert.deepEqual(await take(), ['focus p2']);

    // Another tab comes on.
    server.broadcast(stateWith([t1(0.4, 'p2'), t2], 't2'));
    await until(async () => (await page.evaluate(() => window.log.length)) > 1, 'the switch');
    assert.deepEqual(await take(), ['refit p3', 'focus p3']);

    // While a dialog is open a switch does not take the keyboard.
    await page.evaluate(() => {
      window.__qm.setDialog('agents');
      window.__qm.openOverlay('Agents', null);
    });
    server.broadcast(stateWith([t1(0.4, 'p2'), t2], 't1'));
    await until(async () => (await page.evaluate(() => window.log.length)) > 0, 'the switch back');
    assert.deepEqual(await take(), ['refit p1', 'refit p2']);
    await page.evaluate(() => window.__qm.dismissOverlay());
    await take();

    // p2 leaves every tab: its socket is closed, its terminal disposed, its element gone.
    server.broadcast(stateWith([{ ...t1(1, 'p1'), root: leaf('p1') }, t2], 't1'));
    await until(async () => (await page.evaluate(() => window.log.length)) >= 4, 'the take-down');
    const log = await take();
    assert.deepEqual(log.filter((l) => l.endsWith('p2')), ['close p2', 'unobserve p2', 'dispose p2']);
    assert.deepEqual(await page.evaluate(() => [window.__qm.panes.has('p2'), !!document.getElementById('pane-p2')]), [false, false]);

    // focusNeighbour asks the instance to focus the next pane in layout order, coming round.
    server.broadcast(stateWith([t1(1, 'p2'), t2], 't1'));
    await applied();
    server.received.length = 0;
    await page.evaluate(() => {
      window.__qm.focusNeighbour(1);
      window.__qm.focusNeighbour(-1);
    });
    await until(() => server.received.length === 2, 'two focus commands');
    assert.deepEqual(server.received, [{ cmd: 'focusPane', id: 'p1' }, { cmd: 'focusPane', id: 'p1' }]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});
