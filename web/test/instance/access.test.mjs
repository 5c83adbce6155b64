// The page's accessibility as a demanding user finds it, against a real
// instance (`quillmoor -no-window -shell` in a private home): the check in
// both palettes and at both widths, and the exit cover on the terminal
// ground. One browser for the file, a fresh context for every test.
import { test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { skip } from '../support/instance.mjs';
import { activeTabId, command, LONG, setTheme, shownRows, userInstance } from '../support/user_page.mjs';

const withPage = userInstance('access');

test('the accessibility check finds nothing on the page, in Help or in Settings, in either palette at every width', { skip }, async () => {
  for (const theme of ['dark', 'light']) {
    for (const width of [480, 800, 1280, 1920]) {
      await withPage(async (page) => {
        await setTheme(page, theme);
        try {
          await assertAccessible(page, `the page, ${theme}, ${width} px`);
          await page.keyboard.press('F1');
          await until(() => page.evaluate(() => !!document.querySelector('.help-frame')), 'the help pages', LONG);
          await assertAccessible(page, `Help, ${theme}, ${width} px`);
          await page.keyboard.press('Escape');
          await until(() => page.evaluate(() => document.getElementById('overlay').hidden), 'Help to close', LONG);
          await page.keyboard.press('Control+,');
          await until(() => page.evaluate(() => document.getElementById('overlay-title').textContent === 'Settings' &&
            !!document.getElementById('set-tips')), 'Settings', LONG);
          await assertAccessible(page, `Settings, ${theme}, ${width} px`);
        } finally {
          await setTheme(page, 'dark');
        }
      }, { width, height: 900 });
    }
  }
});

test('a pane sized by a wider window shows the narrower one its size note, named by its words', { skip }, async () => {
  await withPage(async (wide) => {
    const sizeNoteOf = (page) => page.evaluate(() => {
      const body = document.querySelector('.tab-page:not(.tab-page-off) .pane-body');
      const note = body && body.querySelector('.size-note');
      return note && !note.hidden ? note.textContent : '';
    });
    await withPage(async (narrow) => {
      // The wide window takes the pane's size back; the narrow one then
      // shows it cropped.
      await wide.bringToFront();
      await wide.locator('.tab-page:not(.tab-page-off) .pane-body').click();
      let shown = '';
      await until(async () => /^Viewing \d+×\d+ · fit to this window$/.test(shown = await sizeNoteOf(narrow)),
        () => `the narrow window's size note, shown: "${shown}"`, LONG);
      await assertAccessible(narrow, 'the size note', { within: '.tab-page:not(.tab-page-off) .pane-body' });
    }, { width: 700, height: 900 });
  });
});

test('in the light palette, what the terminal ground shows is readable', { skip }, async () => {
  await withPage(async (page) => {
    await setTheme(page, 'light');
    const before = await activeTabId(page);
    await command(page, { cmd: 'newTab', kind: 'shell' });
    await until(async () => (await activeTabId(page)) !== before, 'the new tab', LONG);
    const tab = await activeTabId(page);
    try {
      await until(() => shownRows(page).then((rows) => rows.some((l) => /^[$#] ?$/.test(l.trim()))), 'its prompt', LONG);
      await page.keyboard.type('exit\n');
      await until(() => page.evaluate(() => !!document.querySelector('.tab-page:not(.tab-page-off) .pane-cover')), 'the exit cover', LONG);
      // The way back to the newest output and the size note share that ground.
      await page.evaluate(() => {
        const body = document.querySelector('.tab-page:not(.tab-page-off) .pane-body');
        for (const b of body.querySelectorAll('.latest-btn, .size-note')) {
          b.hidden = false;
          if (!b.textContent) b.textContent = 'Viewing 95×40 · fit to this window';
        }
      });
      await assertAccessible(page, 'the exited pane, light', { within: '.tab-page:not(.tab-page-off) .pane-body', rules: ['color-contrast'] });
    } finally {
      await command(page, { cmd: 'closeTab', id: tab });
      await until(async () => (await activeTabId(page)) !== tab, 'the tab to close', LONG);
      await setTheme(page, 'dark');
    }
  });
});
