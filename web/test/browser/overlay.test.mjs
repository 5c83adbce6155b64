// Overlays, dialogs, focus and tooltips in a real browser. The page is the
// frame's own sections; the surfaces are drawn by the test through the
// script's own functions, which the stand-in exposes for these tests only.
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

async function withPage(opts, fn) {
  await withStandinPage(browser, {
    standin: { expose: true, frameOnly: true },
    messages: [helloMessage(), stateMessage()],
    viewport: opts.viewport,
  }, async (page, server) => {
    // Two test surfaces: the Agents sheet with a long list, and Help.
    await page.evaluate(() => {
      const q = window.__qm;
      window.drawAgents = () => {
        q.setDialog('agents');
        q.openOverlay('Agents', null);
        const body = document.getElementById('overlay-body');
        for (let i = 0; i < 60; i++) {
          const b = document.createElement('button');
          b.textContent = 'Agent ' + i;
          b.className = 'chip';
          b.style.display = 'flex';
          body.append(b);
        }
      };
      q.surfaceAgain('agents', () => window.drawAgents);
      window.drawHelp = () => {
        q.setDialog('help');
        q.openOverlay('Help', null);
        const b = document.createElement('button');
        b.textContent = 'A help page';
        document.getElementById('overlay-body').append(b);
      };
    });
    await fn(page, server);
  });
}

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? a.id || a.textContent.trim() || a.tagName : '';
});
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

test('surfaces stack, Escape goes back one level at a time, and the keyboard follows', async () => {
  await withPage({}, async (page) => {
    // A rail button that is not the rail's keyboard stop still gets the keyboard back.
    await page.evaluate(() => {
      document.getElementById('btn-agents').tabIndex = -1;
    });
    await page.focus('#btn-agents');
    await page.evaluate(() => window.drawAgents());
    assert.equal(await page.getAttribute('#overlay-panel', 'data-present'), 'sheet');
    await until(async () => (await active(page)) === 'Agent 0', 'the keyboard on the first control');
    assert.equal(await page.evaluate(() => document.getElementById('btn-agents').classList.contains('surface-open')), true);
    // Where the sheet was scrolled to: as far as its content allows, at most
    // 500 pixels (a busy machine may not have laid all of it out yet).
    const scrolled = await page.evaluate(() => {
      const body = document.getElementById('overlay-body');
      body.scrollTop = 500;
      return body.scrollTop;
    });
    assert.ok(scrolled > 0);

    await page.evaluate(() => window.__qm.openFrom(window.drawHelp));
    assert.equal(await page.getAttribute('#overlay-panel', 'data-present'), 'dialog-l');
    assert.equal(await page.textContent('.overlay-back'), '← Agents');
    assert.equal(await page.getAttribute('.overlay-back', 'data-tip'), 'Back to Agents (Esc)');
    // The still copy of the sheet stays beside the rail, unusable.
    assert.equal(await shown(page, 'sheet-ghost'), true);
    const ghost = await page.evaluate(() => {
      const g = document.getElementById('sheet-ghost');
      return { ids: g.querySelectorAll('[id]').length, stops: [...g.querySelectorAll('button')].filter((b) => b.tabIndex >= 0).length, inert: g.inert };
    });
    assert.deepEqual(ghost, { ids: 0, stops: 0, inert: true });
    await until(async () => (await active(page)) === 'A help page', 'the keyboard in Help');

    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('#overlay-title'), 'Agents');
    assert.equal(await shown(page, 'sheet-ghost'), false);
    assert.equal(await page.evaluate(() => document.getElementById('overlay-body').scrollTop), scrolled);
    assert.equal(await page.evaluate(() => window.__qm.stackDepth()), 0);

    await page.keyboard.press('Escape');
    assert.equal(await shown(page, 'overlay'), false);
    assert.equal(await active(page), 'btn-agents');
    assert.equal(await page.evaluate(() => document.getElementById('btn-agents').classList.contains('surface-open')), false);
    assert.equal(await page.evaluate(() => window.__qm.getDialog()), null);
  });
});

test('Tab stays inside an open sheet, wrapping at both ends', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => window.drawAgents());
    await until(async () => (await active(page)) === 'Agent 0', 'the first control');
    await page.focus('#overlay-body button:last-child');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'overlay-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'Agent 59');
    // From outside the list (the body, after a redraw) Tab comes back in at the first control.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'overlay-close');
  });
});

test('a wide sheet in a narrow window is a dialog and leaves no still copy under another', async () => {
  await withPage({ viewport: { width: 1000, height: 760 } }, async (page) => {
    await page.evaluate(() => {
      const q = window.__qm;
      q.setDialog('changes');
      q.openOverlay('Changes', null);
      q.surfaceAgain('changes', () => () => {
        q.setDialog('changes');
        q.openOverlay('Changes', null);
      });
    });
    const box = await page.evaluate(() => {
      const r = document.getElementById('overlay-panel').getBoundingClientRect();
      return { w: Math.round(r.width), scrim: getComputedStyle(document.getElementById('overlay')).backgroundColor };
    });
    assert.equal(box.w, 960);
    assert.notEqual(box.scrim, 'rgba(0, 0, 0, 0)');
    await page.evaluate(() => window.__qm.openFrom(window.drawHelp));
    assert.equal(await shown(page, 'sheet-ghost'), false);
    assert.equal(await page.textContent('.overlay-back'), '← Changes');
  });
});

test('a destructive question starts on Cancel, Enter answers no, and a double press answers once', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      window.answers = [];
      window.__qm.confirmDialog({ title: 'Remove the worktree?', body: 'Its folder goes.', action: 'Remove', danger: true },
        () => window.answers.push('yes'), () => window.answers.push('no'));
    });
    assert.equal(await page.getAttribute('#overlay-panel', 'role'), 'alertdialog');
    assert.equal(await page.getAttribute('#overlay-panel', 'data-present'), 'dialog-s');
    assert.equal(await active(page), 'ask-cancel');
    assert.equal(await page.getAttribute('#ask-ok', 'class'), 'chip danger');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.answers), ['no']);
    assert.equal(await shown(page, 'overlay'), false);

    await page.evaluate(() => window.__qm.confirmDialog({ title: 'Send it?', action: 'Send' }, () => window.answers.push('yes'), () => window.answers.push('no')));
    assert.equal(await active(page), 'ask-ok');
    await page.evaluate(() => {
      const ok = document.getElementById('ask-ok');
      ok.click();
      ok.click();
    });
    assert.deepEqual(await page.evaluate(() => window.answers), ['no', 'yes']);

    // Escape answers no, and a question stacked on a sheet goes back to the sheet.
    await page.evaluate(() => window.drawAgents());
    await page.evaluate(() => window.__qm.confirmDialog({ title: 'Really?' }, () => window.answers.push('yes'), () => window.answers.push('no')));
    assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay-back').length), 0);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.answers), ['no', 'yes', 'no']);
    assert.equal(await page.textContent('#overlay-title'), 'Agents');
  });
});

test('a redraw keeps the keyboard on the same control, or hands it on', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      const q = window.__qm;
      q.setDialog('keys');
      q.openOverlay('API keys', null);
      window.drawKeys = (rows, size) => q.keepFocus(() => {
        const body = document.getElementById('overlay-body');
        body.replaceChildren();
        const top = document.createElement('input');
        top.id = 'key-filter';
        top.value = window.filterText || '';
        body.append(top);
        for (const r of rows) {
          const row = document.createElement('div');
          row.dataset.key = r;
          const b = document.createElement('button');
          b.textContent = 'Remove';
          row.append(b);
          body.append(row);
        }
        const stepper = document.createElement('div');
        stepper.className = 'stepper';
        const minus = document.createElement('button');
        minus.id = 'font-minus';
        minus.disabled = size <= 8;
        const plus = document.createElement('button');
        plus.id = 'font-plus';
        stepper.append(minus, plus);
        body.append(stepper);
        if (window.waiting) for (const n of body.querySelectorAll('button, input')) n.disabled = true;
      }, '#key-filter');
      window.drawKeys(['a', 'b', 'c'], 10);
    });
    await page.focus('[data-key="b"] button');
    await page.evaluate(() => window.drawKeys(['a', 'b', 'c'], 10));
    assert.equal(await page.evaluate(() => document.activeElement.parentElement.dataset.key), 'b');
    await page.evaluate(() => window.drawKeys(['a', 'c'], 10));
    assert.equal(await active(page), 'key-filter');
    await page.focus('#font-minus');
    await page.evaluate(() => window.drawKeys(['a', 'c'], 8));
    assert.equal(await active(page), 'font-plus');
    // Back on, the control gets the keyboard back from its neighbour, unless
    // the user acted there meanwhile.
    await page.evaluate(() => window.drawKeys(['a', 'c'], 10));
    assert.equal(await active(page), 'font-minus');
    await page.evaluate(() => window.drawKeys(['a', 'c'], 8));
    assert.equal(await active(page), 'font-plus');
    await page.keyboard.press('Shift');
    await page.evaluate(() => window.drawKeys(['a', 'c'], 10));
    assert.equal(await active(page), 'font-plus');
    // A sheet that waits with its controls off gets the keyboard back when
    // the wait ends, through any redraw made while it waits.
    await page.focus('[data-key="c"] button');
    await page.evaluate(() => {
      window.waiting = true;
      window.__qm.disableForWait(document.querySelectorAll('#overlay-body button, #overlay-body input'));
    });
    await until(() => page.evaluate(() => document.activeElement === document.body), 'the keyboard to drop to the page');
    await page.evaluate(() => window.drawKeys(['a', 'c'], 10));
    await page.evaluate(() => {
      window.waiting = false;
      window.drawKeys(['a', 'c'], 10);
    });
    assert.equal(await page.evaluate(() => document.activeElement.parentElement.dataset.key), 'c');
    // A caret survives a redraw of its field.
    await page.fill('#key-filter', 'abcdef');
    await page.evaluate(() => {
      window.filterText = 'abcdef';
    });
    await page.evaluate(() => document.getElementById('key-filter').setSelectionRange(2, 2));
    await page.evaluate(() => window.drawKeys(['a'], 10));
    assert.deepEqual(await page.evaluate(() => {
      const f = document.getElementById('key-filter');
      return [document.activeElement === f, f.selectionStart];
    }), [true, 2]);
  });
});

test('an open surface asks for its data again once the connection is back', async () => {
  await withPage({}, async (page, server) => {
    await page.evaluate(() => window.drawAgents());
    server.received.length = 0;
    server.dropAll();
    await until(() => page.evaluate(() => !document.getElementById('disconnected').hidden), 'the cover');
    assert.equal(await active(page), 'retry');
    await until(() => server.received.some((c) => c.cmd === 'agents'), 'the agents listing asked again');
    await until(() => page.evaluate(() => document.getElementById('disconnected').hidden), 'the cover to go');
  });
});

test('tooltips: the page bubble replaces titles, comes after a delay and goes at once', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      const b = document.getElementById('btn-worktrees');
      b.title = 'Worktrees of this project';
    });
    await page.hover('#btn-worktrees');
    await until(() => page.evaluate(() => {
      const t = document.querySelector('.tip');
      return t && !t.hidden && t.textContent === 'Worktrees of this project';
    }), 'the bubble');
    assert.equal(await page.getAttribute('#btn-worktrees', 'title'), null);
    // A reader hears the bubble as the button's description, and the bubble
    // itself is no loose text outside the page's parts.
    assert.equal(await page.getAttribute('#btn-worktrees', 'aria-describedby'), 'tip');
    await assertAccessible(page, 'the page with a bubble up', { rules: ['region'] });
    // Moving within the same element (off its icon onto its edge) keeps the bubble up.
    const box = await page.locator('#btn-worktrees').boundingBox();
    await page.mouse.move(box.x + 2, box.y + 2);
    assert.equal(await page.evaluate(() => document.querySelector('.tip').hidden), false);
    const placed = await page.evaluate(() => {
      const t = document.querySelector('.tip').getBoundingClientRect();
      const b = document.getElementById('btn-worktrees').getBoundingClientRect();
      return { above: t.bottom <= b.top, inside: t.left >= 6 };
    });
    assert.equal(placed.inside, true);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.querySelector('.tip').hidden), true);
    assert.equal(await page.getAttribute('#btn-worktrees', 'aria-describedby'), null);
    await page.mouse.up();

    // Clearing the title clears the tooltip.
    await page.mouse.move(600, 400);
    await page.evaluate(() => {
      document.getElementById('btn-worktrees').title = '';
    });
    await page.hover('#btn-worktrees');
    // The pointer's arrival took the emptied title over: no tip is left to show, none is waited for.
    await until(() => page.evaluate(() => !document.getElementById('btn-worktrees').hasAttribute('title')), 'the title taken over');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.tip').hidden, 'tip' in document.getElementById('btn-worktrees').dataset]), [true, false]);

    // Keyboard focus shows a described glyph button's tip; it names the button too.
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'glyph';
      b.textContent = '⤢';
      document.getElementById('topbar').append(window.__qm.describe(b, 'Fills the tab with this pane.'));
    });
    assert.equal(await page.getAttribute('#glyph', 'aria-label'), 'Fills the tab with this pane.');
    await page.focus('#btn-palette');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'glyph');
    await until(() => page.evaluate(() => document.querySelector('.tip').textContent === 'Fills the tab with this pane.' && !document.querySelector('.tip').hidden), 'the focus bubble');
  });
});

// Another window closes the pane whose row had the keyboard: it stays in the
// list, on the row that took its place, not on the page.
test('the agents overview keeps the keyboard when the row it was on goes', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, async (page, server) => {
    const row = (id, tab) => ({ paneId: id, tab, name: tab, project: 'p', root: '/tmp/p', tabId: 't1', status: 'idle', activity: 'idle', kind: 'agent' });
    await page.evaluate(() => window.__qm.views.openAgents());
    server.broadcast({ type: 'agents', items: [row('a', 'one'), row('b', 'two'), row('c', 'three')] });
    await until(() => page.$('#agent-row-b'), 'the rows');
    await page.focus('#agent-row-b');
    server.broadcast({ type: 'agents', items: [row('a', 'one'), row('c', 'three')] });
    await until(async () => !(await page.$('#agent-row-b')), 'the row gone');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'agent-row-c');
  });
});

test('an open Worktrees sheet reads the list again when its window gets the focus back', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, async (page, server) => {
    const asked = () => server.received.filter((c) => c.cmd === 'worktrees').length;
    await page.evaluate(() => window.__qm.views.openWorktrees());
    await until(() => asked() === 1, 'the first listing');
    // Not while the first answer is awaited.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    server.broadcast({ type: 'worktrees', root: '/tmp/p', items: [{ label: 'p', path: '/tmp/p', main: true, branch: 'main' }] });
    await until(() => page.evaluate(() => document.getElementById('overlay-body').textContent.includes('/tmp/p')), 'the list');
    assert.equal(asked(), 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => asked() === 2, 'the list read again');
  });
});

test('a repository picked in a project folder that is none is the one worktrees are made and pruned in', async () => {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, async (page, server) => {
    const sentOf = (cmd) => server.received.filter((c) => c.cmd === cmd);
    // The picked repository's list: a free branch and a stale worktree.
    const picked = { type: 'worktrees', root: '/tmp/p/repo', branches: [{ name: 'feat' }],
      items: [{ label: 'repo', path: '/tmp/p/repo', main: true, branch: 'main' }, { label: 'old', path: '/tmp/p/old', prunable: true }] };
    await page.evaluate(() => window.__qm.views.openWorktrees());
    await until(() => sentOf('worktrees').length === 1, 'the first listing');
    server.broadcast({ type: 'worktrees', root: '/tmp/p', error: '/tmp/p is not a git repository', repos: [{ name: 'repo', path: '/tmp/p/repo' }] });
    await page.click('.repo-choices .chip');
    await until(() => sentOf('worktrees').length === 2, 'the picked repository listed');
    assert.equal(sentOf('worktrees')[1].root, '/tmp/p/repo');
    server.broadcast(picked);
    await until(() => page.$('.wt-chips .chip'), 'the free branch');
    await page.click('.wt-chips .chip');
    await until(() => sentOf('worktreeAdd').length === 1, 'the worktree asked for');
    assert.equal(sentOf('worktreeAdd')[0].root, '/tmp/p/repo');
    server.broadcast(picked);
    await until(() => page.$('.wt-actions .chip:has-text("Prune")'), 'the prune chip');
    await page.click('.wt-actions .chip:has-text("Prune")');
    await until(() => sentOf('worktreePrune').length === 1, 'the prune');
    assert.equal(sentOf('worktreePrune')[0].root, '/tmp/p/repo');
  });
});
