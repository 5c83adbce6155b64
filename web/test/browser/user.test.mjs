// Small faults a demanding user finds in the page, against the stand-in:
// tooltips that pop up by themselves after a redraw, a question with no body,
// the waiting mark in the widened rail, project paths in the Projects sheet,
// the "Go to…" placeholder, a held divider key, and the disconnected words.
// One browser for the file, a fresh context for every test.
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
const LONG_ROOT = '/home/someone/work/clients/a-rather-long-organisation-name/projects/the-project-with-a-long-name';

function state(over = {}) {
  return {
    type: 'state', root: '/tmp/my-project', claudeAvailable: false, activeTab: 't1', broadcast: false, waiting: 2, working: 0,
    projects: [
      { root: '/tmp/my-project', name: 'my-project', active: true, tabs: 1, waiting: 0, working: 0, panes: 2, members: [] },
      { root: LONG_ROOT, name: 'a-project-with-a-long-name', active: false, tabs: 1, waiting: 2, working: 0, activity: 'waiting', panes: 1, members: [] },
    ],
    tabs: [
      { id: 't1', title: 'first', focus: 'p1', zoom: false, attention: false,
        root: { id: 'n1', dir: 'h', weight: 1, children: [leaf('n2', 'p1'), leaf('n3', 'p2')] } },
    ],
    panes: {
      p1: { id: 'p1', kind: 'shell', name: 'one', status: 'idle', activity: 'idle', detail: '', broadcast: false },
      p2: { id: 'p2', kind: 'shell', name: 'two', status: 'idle', activity: 'idle', detail: '', broadcast: false },
    },
    agents: { items: [], default: '' },
    ...over,
  };
}

async function withPage(fn, { viewport } = {}) {
  await withStandinPage(browser, {
    standin: { expose: true },
    messages: [helloMessage(), state()],
    viewport: viewport || { width: 1440, height: 900 },
    ready: (page) => page.evaluate(() => document.querySelectorAll('#page-t1 .pane').length === 2),
    readyWhat: 'two panes',
  }, fn);
}

const sent = (server, cmd) => server.received.filter((m) => m.cmd === cmd);
const tipShown = (page) => page.evaluate(() => {
  const tip = document.getElementById('tip');
  return !!tip && !tip.hidden ? tip.textContent : '';
});

test('a tooltip shows only for a pointer that moves, never for what a redraw slid under a still one', async () => {
  await withPage(async (page) => {
    // The page's timers run on the test's clock from here on.
    await page.clock.install();
    await page.evaluate(() => {
      const spot = document.createElement('div');
      spot.id = 'spot';
      spot.style.cssText = 'position:fixed;left:600px;top:400px;width:120px;height:60px;z-index:99;background:#333';
      document.body.append(spot);
    });
    await page.mouse.move(650, 420);
    await page.mouse.move(660, 430);
    // A redraw puts a button with a tooltip where the pointer rests.
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'slid';
      b.textContent = 'Forget';
      b.dataset.tip = 'Forget this project';
      b.style.cssText = 'position:fixed;left:600px;top:400px;width:120px;height:60px;z-index:100';
      document.body.append(b);
      b.addEventListener('pointerover', () => { window.__over = true; });
    });
    await page.clock.runFor(100);
    await until(() => page.evaluate(() => window.__over === true), 'the browser to report the button entered');
    await page.clock.runFor(1000);
    assert.equal(await tipShown(page), '');
    // The pointer moving on it is asked, and answered after the delay.
    await page.mouse.move(662, 431);
    await page.clock.runFor(300);
    assert.equal(await tipShown(page), 'Forget this project');
  });
});

test('a question with no body shows no empty band', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => window.__qm.confirmDialog({ title: 'Close every finished pane?' }));
    await until(() => page.evaluate(() => document.getElementById('ask-ok') === document.activeElement), 'the question');
    const shape = await page.evaluate(() => ({
      body: document.querySelectorAll('#overlay-body .ask-body').length,
      described: document.getElementById('overlay-panel').getAttribute('aria-describedby'),
    }));
    assert.deepEqual(shape, { body: 0, described: null });
    await page.keyboard.press('Escape');
  });
});

test('in the widened rail the waiting mark stays clear of the project name', async () => {
  await withPage(async (page) => {
    await page.click('#rail-collapse');
    await until(() => page.evaluate(() => document.body.classList.contains('rail-expanded')), 'the widened rail');
    await until(() => page.evaluate(() => {
      const tile = document.querySelector(`.rail-tile[data-root$="long-name"]`);
      return tile && tile.querySelector('.rail-label').getBoundingClientRect().width > 20;
    }), 'the name beside the monogram');
    const hit = await page.evaluate(() => {
      const tile = document.querySelector(`.rail-tile[data-root$="long-name"]`);
      const a = tile.querySelector('.badge').getBoundingClientRect();
      const b = tile.querySelector('.rail-label').getBoundingClientRect();
      const m = tile.querySelector('.rail-mono').getBoundingClientRect();
      return { name: a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom, monoBeforeName: m.right <= b.left };
    });
    assert.deepEqual(hit, { name: false, monoBeforeName: true });
  });
});

test('the Projects sheet shows a project\'s whole path', async () => {
  await withPage(async (page, server) => {
    await page.evaluate(() => window.__qm.views.runAction('projects'));
    await until(() => sent(server, 'recents').length > 0, 'the recent projects asked for');
    server.broadcast({ type: 'recents', items: [{ root: LONG_ROOT + '-recent', name: 'recent', exists: true }] });
    await until(() => page.evaluate(() => [...document.querySelectorAll('.pj-root')].some((n) => n.textContent.includes('long-name-recent'))), 'the projects');
    const cut = await page.evaluate(() => [...document.querySelectorAll('.pj-root')]
      .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1).map((n) => n.textContent));
    assert.deepEqual(cut, []);
    // A row's buttons give way to its name and path instead of squeezing them into a narrow column.
    const narrow = await page.evaluate(() => [...document.querySelectorAll('.pj-row')]
      .filter((row) => row.querySelector('.pj-words').getBoundingClientRect().width < row.getBoundingClientRect().width * 0.6)
      .map((row) => row.querySelector('.pj-name').textContent));
    assert.deepEqual(narrow, []);
  });
});

test('opening a folder without sub-folders leaves the keyboard on the path field', async () => {
  await withPage(async (page, server) => {
    await page.evaluate(() => window.__qm.views.runAction('projects'));
    await until(() => sent(server, 'browse').length > 0, 'the folder asked for');
    server.broadcast({ type: 'browse', path: '/tmp/a', parent: '/tmp', entries: [{ name: 'empty', path: '/tmp/a/empty' }] });
    await until(() => page.$('.pj-folder-btn'), 'the folder row');
    await page.focus('.pj-folder-btn');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'browse').some((m) => m.path === '/tmp/a/empty'), 'the sub-folder asked for');
    server.broadcast({ type: 'browse', path: '/tmp/a/empty', parent: '/tmp/a', entries: [] });
    await until(() => page.evaluate(() => document.body.innerText.includes('No sub-folders here.')), 'the empty folder');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'projects-path');
  });
});

test('the "Go to…" placeholder is set in the dimmed text colour, not the accent', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => window.__qm.views.runAction('palette'));
    await until(() => page.evaluate(() => !document.getElementById('palette').hidden), 'the palette');
    await page.keyboard.type('>');
    await until(() => page.evaluate(() => document.getElementById('palette-input').placeholder === 'Go to…'), 'the Go to mode');
    const colours = await page.evaluate(() => {
      const probe = document.createElement('span');
      document.getElementById('palette').append(probe);
      probe.style.color = 'var(--fg-dim)';
      const dim = getComputedStyle(probe).color;
      probe.remove();
      return { placeholder: getComputedStyle(document.getElementById('palette-input'), '::placeholder').color, dim };
    });
    assert.equal(colours.placeholder, colours.dim);
  });
});

test('a held divider key is not pulled back by pushes made before its steps arrived', async () => {
  await withPage(async (page, server) => {
    await page.focus('#page-t1 .divider');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await until(() => sent(server, 'setWeights').length === 3, 'three steps sent');
    const stepped = await page.getAttribute('#page-t1 .divider', 'aria-valuenow');
    assert.notEqual(stepped, '50');
    // A push from before the steps (equal weights) and then a change the test can wait for.
    server.broadcast(state({ tabs: [{ ...state().tabs[0], title: 'renamed' }] }));
    await until(() => page.evaluate(() => document.querySelector('#tab-t1 .tab-label').textContent === 'renamed'), 'the push applied');
    assert.equal(await page.getAttribute('#page-t1 .divider', 'aria-valuenow'), stepped);
    // The push that carries the sent weights back settles it; later pushes apply again.
    const last = sent(server, 'setWeights').at(-1).weights;
    const echoed = state();
    echoed.tabs[0].root.children = [leaf('n2', 'p1', last[0]), leaf('n3', 'p2', last[1])];
    server.broadcast(echoed);
    await until(async () => (await page.getAttribute('#page-t1 .divider', 'aria-valuenow')) === stepped, 'the echo');
    server.broadcast(state({ tabs: [{ ...state().tabs[0], title: 'again' }] }));
    await until(async () => (await page.getAttribute('#page-t1 .divider', 'aria-valuenow')) === '50', 'a later change applied');
  });
});

test('the disconnected panel does not promise to follow a Quillmoor started again', async () => {
  await withPage(async (page, server) => {
    server.refuse = true;
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the disconnected panel');
    const words = await page.textContent('#disconnected-desc');
    assert.doesNotMatch(words, /start it again and this window reconnects/);
    assert.match(words, /new address/);
  });
});
