// The page as a demanding user finds it, against a real instance
// (`quillmoor -no-window -shell` in a private home): moving between the
// window's parts with F6, the keyboard after Help opens, where the dialogs
// put their close button, toasts beside the prompt bar, the pane buttons'
// icons, telling same-named panes and tabs apart, and the refusal of a move
// in a zoomed tab. Its accessibility is checked in access.test.mjs. One
// browser for the file, a fresh context for every test.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from '../support/browser.mjs';
import { skip } from '../support/instance.mjs';
import { active, activeTabId, command, LONG, stateTab, toastTexts, userInstance } from '../support/user_page.mjs';

const withPage = userInstance('user');

test('F6 and Shift+F6 go round the rail, the top bar, the pane header and the terminal', { skip }, async () => {
  await withPage(async (page) => {
    await until(async () => (await active(page)) === 'terminal', 'the keyboard in the terminal', LONG);
    const forward = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('F6');
      forward.push(await active(page));
    }
    assert.deepEqual(forward, ['rail', 'topbar', 'header', 'terminal']);
    const back = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Shift+F6');
      back.push(await active(page));
    }
    assert.deepEqual(back, ['header', 'topbar', 'rail', 'terminal']);
    // The prompt and find bars are strips, not dialogs: F6 leaves them too.
    for (const [keys, field] of [['Control+Shift+P', 'prompt-input'], ['Control+Shift+F', 'search-input']]) {
      await page.keyboard.press(keys);
      await until(() => page.evaluate((id) => document.activeElement?.id === id, field), field + ' focused');
      await page.keyboard.press('F6');
      assert.equal(await active(page), 'rail', 'F6 from ' + field);
      await page.keyboard.press('Shift+F6');
      assert.equal(await active(page), 'terminal');
    }
  });
});

test('the first F1 gives the keyboard to the help search, and so does Try again', { skip }, async () => {
  await withPage(async (page) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => !!document.getElementById('help-search')), 'the help pages', LONG);
    // Typed at once, with no push from the instance in between.
    await page.keyboard.type('zoom');
    assert.equal(await page.inputValue('#help-search'), 'zoom');
  });
  let fail = true;
  await withPage(async (page) => {
    await page.keyboard.press('F1');
    await until(() => page.evaluate(() => [...document.querySelectorAll('#overlay-body button')].some((b) => b.textContent === 'Try again')), 'Try again', LONG);
    await until(() => page.evaluate(() => document.activeElement?.textContent === 'Try again'), 'the keyboard on Try again', LONG);
    fail = false;
    await page.keyboard.press('Enter');
    await until(() => page.evaluate(() => !!document.getElementById('help-search')), 'the help pages', LONG);
    await until(() => page.evaluate(() => document.activeElement?.id === 'help-search'), 'the keyboard on the help search', LONG);
  }, undefined, (page) => page.route('**/help.json?*', (route) => (fail ? route.abort() : route.continue())));
});

test('every dialog keeps its close button at the far edge of its head', { skip }, async () => {
  const dialogs = [
    ['Rename tab', async (page) => {
      await page.focus('#tabs .tab.active .tab-btn');
      await page.keyboard.press('F2');
    }],
    ['Pane info', (page) => page.keyboard.press('Control+Shift+Y')],
    ['Find pane', (page) => page.keyboard.press('Control+Shift+L')],
    ['API keys', async (page) => {
      await page.keyboard.press('Control+Shift+K');
      await page.keyboard.type('API keys');
      await page.keyboard.press('Enter');
    }],
    ['Projects', (page) => page.keyboard.press('Control+Shift+O')],
    ['Help', (page) => page.keyboard.press('F1')],
    ['Settings', (page) => page.keyboard.press('Control+,')],
  ];
  await withPage(async (page) => {
    for (const [title, open] of dialogs) {
      await page.click('.tab-page:not(.tab-page-off) .pane-body');
      await until(async () => (await active(page)) === 'terminal', 'the keyboard in the terminal', LONG);
      await open(page);
      await until(() => page.evaluate((t) => !document.getElementById('overlay').hidden &&
        document.getElementById('overlay-title').textContent === t, title), title, LONG);
      const gap = await page.evaluate(() => {
        const head = document.getElementById('overlay-head').getBoundingClientRect();
        const close = document.getElementById('overlay-close').getBoundingClientRect();
        return Math.round(head.right - close.right);
      });
      assert.ok(gap >= 0 && gap <= 12, `${title}: the close button stands ${gap} px from the head's edge`);
      await page.click('#overlay-close');
      await until(() => page.evaluate(() => document.getElementById('overlay').hidden), title + ' to close', LONG);
    }
  });
});

test('toasts never cover the prompt bar\'s Send and Cancel', { skip }, async () => {
  await withPage(async (page) => {
    await page.keyboard.press('Control+Shift+P');
    await until(() => page.evaluate(() => !document.getElementById('promptbar').hidden), 'the prompt bar', LONG);
    await page.keyboard.press('Control+=');
    await until(async () => (await toastTexts(page)).some((t) => t.startsWith('Font size')), 'the font size toast', LONG);
    const overlaps = await page.evaluate(() => {
      const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const toasts = [...document.querySelectorAll('#notice .toast')].map((t) => t.getBoundingClientRect());
      return ['prompt-send', 'prompt-cancel'].filter((id) => toasts.some((t) => hit(t, document.getElementById(id).getBoundingClientRect())));
    });
    assert.deepEqual(overlaps, []);
    await page.keyboard.press('Control+0');
    await until(async () => (await toastTexts(page)).some((t) => t === 'Font size 13px'), 'the font size back', LONG);
  });
});

test('the pane header\'s buttons draw the page\'s own icons, not font glyphs', { skip }, async () => {
  await withPage(async (page) => {
    const buttons = await page.evaluate(() => [...document.querySelectorAll('.pane-header .pane-btn')].map((b) =>
      ({ name: b.getAttribute('aria-label') || b.className, icon: !!b.querySelector('svg'), text: b.textContent })));
    assert.ok(buttons.length > 0);
    for (const b of buttons) assert.ok(b.icon || b.text === '×', `${b.name}: drawn as "${b.text}"`);
    assert.ok(buttons.some((b) => b.name === 'Pane info' && b.icon && b.text === ''));
  });
});

test('same-named panes and tabs read differently in the strip and in Find pane', { skip }, async () => {
  await withPage(async (page) => {
    const tabsBefore = await page.evaluate(() => document.querySelectorAll('#tabs .tab').length);
    for (let i = 0; i < 2; i++) {
      const before = await activeTabId(page);
      await command(page, { cmd: 'newTab', kind: 'shell' });
      await until(async () => (await activeTabId(page)) !== before, 'a new tab', LONG);
    }
    await until(() => page.evaluate((n) => document.querySelectorAll('#tabs .tab').length === n, tabsBefore + 2), 'three tabs', LONG);
    const labels = await page.evaluate(() => [...document.querySelectorAll('#tabs .tab-btn')].map((b) => b.getAttribute('aria-label')));
    assert.equal(new Set(labels).size, labels.length, 'tab names: ' + labels.join(', '));
    await page.keyboard.press('Control+Shift+L');
    await until(() => page.evaluate(() => document.querySelectorAll('#find-pane-list .fp-row').length >= 3), 'the Find pane rows', LONG);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#find-pane-list .fp-row')].map((r) => r.textContent));
    assert.equal(new Set(rows).size, rows.length, 'rows: ' + rows.join(' | '));
    await page.keyboard.press('Escape');
    for (const id of await page.evaluate(() => [...document.querySelectorAll('#tabs .tab')].slice(1).map((t) => t.dataset.tab))) {
      await command(page, { cmd: 'closeTab', id });
    }
    await until(() => page.evaluate((n) => document.querySelectorAll('#tabs .tab').length === n, tabsBefore), 'the extra tabs closed', LONG);
  });
});

test('a move in a zoomed tab is refused naming the zoom action with its keys', { skip }, async () => {
  await withPage(async (page) => {
    await command(page, { cmd: 'keys' });
    await page.keyboard.press('Control+Shift+Z');
    await until(async () => (await stateTab(page))?.zoom === true, 'the zoom', LONG);
    await page.keyboard.press('Control+Shift+ArrowRight');
    await until(async () => (await toastTexts(page)).some((t) => t.includes('a zoomed pane fills the tab')), 'the refusal', LONG);
    const said = (await toastTexts(page)).find((t) => t.includes('a zoomed pane fills the tab'));
    assert.match(said, /unzoom it first with Zoom pane \(Ctrl\+Shift\+Z\)/);
    await page.keyboard.press('Control+Shift+Z');
    await until(async () => (await stateTab(page))?.zoom === false, 'the zoom undone', LONG);
  });
});

test("Help opened from the Resume sheet's or the Rename tab dialog's ? goes back to it on Escape", { skip }, async () => {
  await withPage(async (page) => {
    const open = {
      Resume: () => page.keyboard.press('Control+Shift+R'),
      'Rename tab': async () => {
        await page.focus('#tabs .tab.active .tab-btn');
        await page.keyboard.press('F2');
      },
    };
    for (const [title, how] of Object.entries(open)) {
      await how();
      await until(() => page.evaluate((t) => document.getElementById('overlay-title')?.textContent === t, title), title, LONG);
      await page.click('#overlay-panel .overlay-help');
      await until(() => page.evaluate(() => document.getElementById('overlay-title')?.textContent === 'Help'), 'Help over ' + title, LONG);
      assert.equal(await page.textContent('.overlay-back'), '← ' + title);
      await page.keyboard.press('Escape');
      await until(() => page.evaluate((t) => document.getElementById('overlay-title')?.textContent === t &&
        !document.getElementById('overlay').hidden, title), 'back on ' + title, LONG);
      if (title === 'Rename tab') assert.ok(await page.$('#tab-name'), 'the name field is back');
      await page.keyboard.press('Escape');
      await until(() => page.evaluate(() => document.getElementById('overlay').hidden), title + ' closed', LONG);
    }
  });
});
