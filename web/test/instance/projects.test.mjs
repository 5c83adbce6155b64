// The Projects sheet, Find pane and Pane info against a real instance:
// `quillmoor -no-window -shell` in a private home holding a small folder
// tree, chromium at the address it prints.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { assertAccessible } from '../support/axe.mjs';
import { until } from '../support/browser.mjs';
import { endAll, exe, openControlPage, privateHome, skip, startWithBrowser } from '../support/instance.mjs';

let browser;
let context;
let home;
let instance;
let address = '';
let page;
let project = '';
let work = '';
let received = [];
let sent = [];

before(async () => {
  if (skip) return;
  let env;
  ({ home, env } = privateHome('projects', { prefs: { helpSeen: true } }));
  project = join(env.HOME, 'start-here');
  work = join(env.HOME, 'work');
  // work/alpha is a repository, work/beta a plain folder with one inside.
  for (const d of [project, join(work, 'alpha', '.git'), join(work, 'beta', 'inner'), join(work, 'gamma')]) {
    mkdirSync(d, { recursive: true });
  }
  ({ instance, address, browser } = await startWithBrowser(exe, ['-no-window', '-shell'], { cwd: project, env }));
});

after(() => endAll({ browser, instance, home }));

// Every test has a window of its own: a fresh context (the one before it is
// closed), at the address, once its first state is drawn.
async function freshPage() {
  await context?.close();
  ({ context, page, sent, received } = await openControlPage(browser, address, {
    viewport: { width: 1200, height: 760 },
    // Keeps the page's sockets where a test can send a frame of its own.
    setup: async (c) => {
      await c.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
      await c.addInitScript(() => {
        const Native = window.WebSocket;
        window.__sockets = [];
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            window.__sockets.push(this);
          }
        };
      });
    },
  }));
  await until(() => lastState() !== null, 'a state');
}

const lastState = () => {
  for (let i = received.length - 1; i >= 0; i--) if (received[i].type === 'state') return received[i];
  return null;
};
const sentOne = (pred) => sent.some(pred);
const overlayTitle = () => page.evaluate(() => (document.getElementById('overlay').hidden ? '' : document.getElementById('overlay-title').textContent));
const texts = (selector) => page.$$eval(selector, (ns) => ns.map((n) => n.textContent));
const folderNames = () => texts('.pj-folders .pj-folder-name');
const activeId = () => page.evaluate(() => document.activeElement && document.activeElement.id);

async function runFromPalette(words) {
  await page.keyboard.press('Control+Shift+K');
  await until(() => page.evaluate(() => !document.getElementById('palette').hidden), 'the palette');
  await page.keyboard.type(words);
  await page.keyboard.press('Enter');
}

test('the rail opens the sheet in the browser, which walks folders and opens one as a project with its tab', { skip }, async () => {
  await freshPage();
  sent.length = 0;
  await page.click('#rail-open');
  await until(async () => (await overlayTitle()) === 'Projects', 'the Projects sheet');
  // From the rail the keyboard goes to the path field, and the browser starts
  // at the project on show.
  assert.equal(await activeId(), 'projects-path');
  await until(() => sentOne((c) => c.cmd === 'browse' && c.path === project) && sentOne((c) => c.cmd === 'recents'), 'browse and recents asked');
  await until(async () => (await page.inputValue('#projects-path')) === project, 'the listed path');
  assert.equal(await page.textContent('#pj-browser-head'), 'Open a folder');
  // One open project: nothing to group it with, and it cannot be closed.
  assert.deepEqual(await texts('.pj-open .pj-row .pj-name'), ['start-here']);
  assert.equal(await page.locator('#projects-group, .pj-open .pj-close').count(), 0);

  // A typed path, then Enter.
  await page.fill('#projects-path', '  ' + work + '  ');
  await page.press('#projects-path', 'Enter');
  await until(async () => (await folderNames()).join(',') === 'alpha,beta,gamma', 'the folders of work');
  assert.equal(await page.inputValue('#projects-path'), work);
  // The repository is marked, and comes first.
  const alpha = page.locator('.pj-folder', { hasText: 'alpha' });
  assert.equal(await alpha.locator('.pj-git').textContent(), 'git');
  assert.match(await alpha.locator('.pj-folder-btn').textContent(), /^◆Git repository alpha/);
  // The keyboard stays in the field it typed in; in the list it walks the
  // rows, and type-ahead finds a row by its first letters.
  assert.equal(await activeId(), 'projects-path');
  await page.focus('.pj-folder-btn');
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '▸Folder gamma');
  await page.keyboard.type('b');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '▸Folder beta');

  // Into beta: the button pressed went with the listing, so the keyboard
  // goes to the first folder listed.
  await page.keyboard.press('Enter');
  await until(async () => (await folderNames()).join(',') === 'inner', 'the folders of beta');
  assert.equal(await page.inputValue('#projects-path'), join(work, 'beta'));
  await until(async () => (await page.evaluate(() => document.activeElement.textContent)) === '▸Folder inner', 'the keyboard on inner');
  await page.click('#projects-up');
  await until(async () => (await folderNames()).join(',') === 'alpha,beta,gamma', 'work again');

  // Open alpha from its row: the sheet closes and alpha is the project on show.
  await alpha.hover();
  await alpha.locator('.pj-folder-open').click();
  await until(() => sentOne((c) => c.cmd === 'openProject' && c.path === join(work, 'alpha')), 'openProject sent');
  await until(async () => (await overlayTitle()) === '', 'the sheet closed');
  await until(() => {
    const s = lastState();
    return s && s.root === join(work, 'alpha') && s.tabs.length === 1;
  }, 'alpha on show with its tab');
  await until(async () => (await texts('#tabs .tab .tab-label')).join() === 'alpha', 'its tab drawn');
  assert.ok((await texts('#rail-projects [data-root]')).length >= 2);
});

test('the sheet lists the open projects, and a closed, a missing and a forgotten one among the recent', { skip }, async () => {
  await freshPage();
  // gamma opened and closed again; its folder then goes away.
  sent.length = 0;
  const listed = received.filter((m) => m.type === 'browse').length;
  await page.keyboard.press('Control+Shift+O');
  await until(async () => (await overlayTitle()) === 'Projects', 'the Projects sheet');
  // Answers to two listings may come in either order: the sheet's own is
  // awaited before the path is typed.
  await until(() => received.filter((m) => m.type === 'browse').length > listed, 'the sheet\'s listing');
  await page.fill('#projects-path', join(work, 'gamma'));
  await page.click('#projects-open-folder');
  await until(() => (lastState()?.projects || []).length === 3, 'three projects open');

  await page.keyboard.press('Control+Shift+O');
  await until(async () => (await overlayTitle()) === 'Projects', 'the sheet again');
  await until(async () => (await texts('.pj-open .pj-row .pj-name')).length === 3, 'three open rows');
  assert.deepEqual(await texts('.pj-open .pj-row .pj-name'), ['start-here', 'alpha', 'gamma']);
  assert.equal(await page.textContent('#projects-group'), 'Group open projects…');
  const gammaRow = page.locator('.pj-open .pj-row', { hasText: 'gamma' });
  assert.equal(await gammaRow.getAttribute('class'), 'pj-row pj-open-row active');
  assert.match(await gammaRow.locator('.pj-main').textContent(), /1 tab$/);
  await assertAccessible(page, 'the Projects sheet', { within: '#overlay' });

  // Grouping: one ticked keeps the button off.
  await page.click('#projects-group');
  await page.locator('.pj-pick', { hasText: 'alpha' }).locator('input').check();
  assert.equal(await page.textContent('#projects-group-go'), 'Group 1 selected');
  assert.equal(await page.isDisabled('#projects-group-go'), true);
  await page.click('#projects-group-cancel');

  // Archive turns into Unarchive under the keyboard, which stays on it.
  await gammaRow.getByRole('button', { name: 'Archive', exact: true }).focus();
  await page.keyboard.press('Enter');
  await until(() => sentOne((c) => c.cmd === 'archiveProject' && c.root === join(work, 'gamma') && c.archived), 'archiveProject sent');
  await until(async () => (await gammaRow.getByRole('button', { name: 'Unarchive', exact: true }).count()) === 1, 'Unarchive offered');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Unarchive');
  await page.keyboard.press('Enter');
  await until(async () => (await gammaRow.getByRole('button', { name: 'Archive', exact: true }).count()) === 1, 'Archive offered again');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Archive');

  // Closing the idle gamma asks nothing; it moves to Recent.
  await gammaRow.locator('.pj-close').click();
  await until(() => sentOne((c) => c.cmd === 'closeProject' && c.root === join(work, 'gamma')), 'closeProject sent');
  await until(async () => (await texts('.pj-open .pj-row .pj-name')).length === 2, 'two open rows');
  await until(async () => (await texts('.pj-recents .pj-name')).includes('gamma'), 'gamma among the recent');
  // The keyboard went to the project row now at the closed one's place.
  assert.equal(await page.evaluate(() => document.activeElement.closest('.pj-row').dataset.key), 'open:' + join(work, 'alpha'));
  await page.keyboard.press('Escape');

  // Its folder removed: shown as missing, not a button, but can be forgotten.
  rmSync(join(work, 'gamma'), { recursive: true });
  await page.keyboard.press('Control+Shift+O');
  await until(async () => (await texts('.pj-recents .pj-root')).includes(join(work, 'gamma') + '  (missing)'), 'gamma missing');
  const missing = page.locator('.pj-recents .pj-row', { hasText: 'gamma' });
  assert.equal(await missing.locator('.pj-main').evaluate((n) => n.tagName), 'DIV');
  await missing.locator('.pj-forget').click();
  await until(() => sentOne((c) => c.cmd === 'removeProject' && c.root === join(work, 'gamma')), 'removeProject sent');
  await until(async () => !(await texts('.pj-recents .pj-name')).includes('gamma'), 'gamma forgotten');
  await page.keyboard.press('Escape');
  await until(async () => (await overlayTitle()) === '', 'the sheet closed');
});

test('Find pane finds panes by tab title and by folder, in every project, and shows the one chosen', { skip }, async () => {
  await freshPage();
  // The start project's tab gets a title; alpha stays on show.
  const start = (lastState().projects || []).find((p) => p.root === project);
  assert.ok(start);
  await page.click(`#rail-projects [data-root="${project}"]`);
  await until(() => lastState()?.root === project, 'the start project on show');
  await runFromPalette('Rename this tab');
  await until(() => page.evaluate(() => !!document.getElementById('tab-name')), 'the rename field');
  await page.fill('#tab-name', 'zebra notes');
  await page.press('#tab-name', 'Enter');
  await until(() => lastState()?.tabs?.[0]?.title === 'zebra notes', 'the tab renamed');
  const startTab = lastState().tabs[0];
  const startPane = startTab.focus;
  await page.click(`#rail-projects [data-root="${join(work, 'alpha')}"]`);
  await until(() => lastState()?.root === join(work, 'alpha'), 'alpha on show');

  sent.length = 0;
  await page.keyboard.press('Control+Shift+L');
  await until(async () => (await overlayTitle()) === 'Find pane', 'the Find pane dialog');
  assert.equal(await activeId(), 'find-pane-input');
  // An empty field lists every pane of every open project.
  await until(async () => (await texts('.fp-row .fp-name')).length === 2, 'every pane');
  assert.deepEqual((await texts('.fp-row .fp-name')).sort(), ['alpha', 'start-here']);

  await page.keyboard.type('ZEBRA');
  await until(async () => (await texts('.fp-row')).length === 1 && (await page.inputValue('#find-pane-input')) === 'ZEBRA', 'one match');
  assert.equal(await page.textContent('.fp-row .fp-name'), 'start-here');
  assert.equal(await page.textContent('.fp-row .fp-where'), 'start-here · zebra notes');
  assert.equal(await page.textContent('.fp-row .fp-matched'), 'Matched tab zebra notes');
  await until(() => sentOne((c) => c.cmd === 'findPane' && c.text === 'ZEBRA'), 'the query sent');

  // Enter acts on the first row: the pane's tab and project come on show.
  await page.keyboard.press('Enter');
  await until(async () => (await overlayTitle()) === '', 'the dialog closed');
  await until(() => sentOne((c) => c.cmd === 'revealPane' && c.id === startPane && c.node === startTab.id && c.root === project), 'revealPane sent');
  await until(() => lastState()?.root === project && lastState()?.activeTab === startTab.id, 'the pane revealed');

  // By folder, from the keyboard rows; and nothing for a word no pane has.
  await page.keyboard.press('Control+Shift+L');
  await until(async () => (await overlayTitle()) === 'Find pane', 'the dialog again');
  await page.keyboard.type('zzz-nothing');
  await until(async () => (await texts('.fp-none')).join() === 'No pane matches “zzz-nothing”.', 'no match');
  await page.fill('#find-pane-input', 'alpha');
  await until(async () => (await texts('.fp-row .fp-name')).join() === 'alpha', 'alpha found');
  assert.match(await page.textContent('.fp-row .fp-matched'), /^Matched .*alpha/);
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'fp-row');
  await page.keyboard.press('ArrowUp');
  assert.equal(await activeId(), 'find-pane-input');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(() => lastState()?.root === join(work, 'alpha'), 'alpha revealed');
});

test('Pane info shows the facts of the pane, and copies them', { skip }, async () => {
  await freshPage();
  const s = lastState();
  const pane = s.tabs.find((t) => t.id === s.activeTab).focus;
  await page.click(`[data-pane="${pane}"] .info-btn`);
  await until(async () => (await overlayTitle()) === 'Pane info', 'the Pane info dialog');
  await until(async () => (await texts('.pi-row')).length > 0, 'the fields');
  await until(() => sentOne((c) => c.cmd === 'paneInfo' && c.id === pane), 'paneInfo sent');
  assert.equal(await page.textContent('.pi-hint'), 'What names “alpha” in files, logs and commands. Nothing here is a secret, but a path can name your folders.');
  const value = (label) => page.locator(`.pi-row[data-key="${label}"] .pi-value`).textContent();
  assert.equal(await value('Pane id'), pane);
  assert.equal(await value('Type'), 'Shell');
  assert.equal(await value('Project folder'), join(work, 'alpha'));
  assert.equal(await value('Directory'), join(work, 'alpha'));
  assert.match(await value('Process id'), /^\d+$/);
  assert.equal(await value('Peer name'), 'not set');
  assert.equal(await page.locator('.pi-row[data-key="Peer name"] button').count(), 0);
  assert.equal(await page.getAttribute('.pi-row[data-key="Pane id"] button', 'aria-label'), 'Copy pane id');

  await page.click('#pane-info-copy-all');
  await until(async () => (await texts('#notice .toast-text')).includes('Copied all pane info'), 'the copy notice');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split('\n');
  assert.equal(lines[0], 'Pane id: ' + pane);
  assert.ok(lines.includes('Type: Shell'));
  assert.ok(lines.includes('Peer name: not set'));
  await page.keyboard.press('Escape');
  await until(async () => (await overlayTitle()) === '', 'the dialog closed');
});

test('Add directory adds the listed folder to the project on show, and the sheet stays open with its directories shown', { skip }, async () => {
  await freshPage();
  const alphaRoot = join(work, 'alpha');
  assert.equal(lastState().root, alphaRoot);
  sent.length = 0;
  const browseAnswers = () => received.filter((m) => m.type === 'browse').length;
  const answeredBefore = browseAnswers();
  await page.keyboard.press('Control+Shift+O');
  await until(async () => (await overlayTitle()) === 'Projects', 'the Projects sheet');
  await page.locator('.pj-open .pj-row.active .chip', { hasText: 'Add directory…' }).click();
  await until(async () => (await page.textContent('#pj-browser-head')) === 'Add a directory to alpha', 'adding mode');
  await until(() => sentOne((c) => c.cmd === 'browse' && c.path === alphaRoot), 'browse sent');
  await until(async () => (await page.inputValue('#projects-path')) === alphaRoot, 'alpha listed');
  assert.equal(await page.textContent('#projects-open-folder'), 'Add this folder');
  // Opening the sheet and adding each ask for alpha's listing; an answer
  // arriving after the typing would draw the field over with alpha again.
  await until(() => browseAnswers() - answeredBefore >= sent.filter((c) => c.cmd === 'browse').length, 'every listing asked for');
  await page.fill('#projects-path', join(work, 'beta'));
  await page.press('#projects-path', 'Enter');
  await until(async () => (await folderNames()).join(',') === 'inner', 'the folders of beta');
  assert.equal(await page.textContent('.pj-folder-open'), 'Add');

  // An empty field adds the folder listed.
  await page.fill('#projects-path', '');
  await page.click('#projects-open-folder');
  await until(() => sentOne((c) => c.cmd === 'addRepoToGroup' && c.root === alphaRoot && c.path === join(work, 'beta')), 'addRepoToGroup sent');
  assert.equal(await overlayTitle(), 'Projects');
  assert.equal(await page.textContent('#pj-browser-head'), 'Open a folder');
  await until(async () => (await texts('.pj-open .pj-row.active .pj-root')).join() === '2 directories', 'alpha with two directories');
  assert.equal(await page.getAttribute('.pj-open .pj-row.active .pj-toggle', 'aria-expanded'), 'true');
  assert.deepEqual(await texts('.pj-members .pj-member-main'), ['alpha', 'beta']);
  await page.keyboard.press('Escape');
});

test('Pane info for a pane that closes before its answer shows the instance\'s notice instead', { skip }, async () => {
  await freshPage();
  // The key table (from the hello) must be in before its keys do anything.
  await until(() => page.evaluate(() => !!document.getElementById('btn-palette').dataset.tip), 'the key table');
  const tabs = lastState().tabs.length;
  await page.keyboard.press('Control+Shift+N');
  await until(() => lastState()?.tabs?.length === tabs + 1, 'another tab', 60000);
  const s = lastState();
  const pane = s.tabs.find((t) => t.id === s.activeTab).focus;
  await until(() => page.evaluate((id) => !!document.querySelector(`[data-pane="${id}"] .info-btn`), pane), 'its header');
  // The close reaches the instance first; the page still shows the pane
  // when its info is asked for.
  await page.evaluate((id) => {
    const control = window.__sockets.filter((w) => w.url.includes('/ws/control') && w.readyState === 1).at(-1);
    control.send(JSON.stringify({ cmd: 'closePane', id }));
    document.querySelector(`[data-pane="${id}"] .info-btn`).click();
  }, pane);
  await until(async () => (await overlayTitle()) === 'Pane info', 'the dialog');
  await until(async () => (await page.textContent('#pane-info-status')) === 'That pane is no longer open', 'the notice in place of Loading…');
  assert.equal(await page.locator('.pi-row').count(), 0);
  await page.keyboard.press('Escape');
});

test('grouping by keyboard: the boxes take the keyboard, and the group made has it after', { skip }, async () => {
  await freshPage();
  await until(() => (lastState().projects || []).length === 2, 'two open projects');
  sent.length = 0;
  await page.keyboard.press('Control+Shift+O');
  await until(async () => (await overlayTitle()) === 'Projects', 'the Projects sheet');
  await page.focus('#projects-group');
  await page.keyboard.press('Enter');
  // The chip that confirms is off with nothing ticked: the first box has the
  // keyboard, not the page.
  await until(() => page.evaluate(() => document.activeElement.matches('.pj-pick input')), 'the first box focused');
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await until(async () => (await page.textContent('#projects-group-go')) === 'Group 2 selected', 'two ticked');
  await page.evaluate(() => { window.prompt = () => 'Both'; });
  await page.focus('#projects-group-go');
  await page.keyboard.press('Enter');
  await until(() => sentOne((c) => c.cmd === 'groupProjects' && c.roots.length === 2 && c.text === 'Both'), 'groupProjects sent');
  await until(async () => (await texts('.pj-open .pj-row .pj-name')).join() === 'Both', 'one grouped project');
  // The grouping chip went with the second project: its row has the keyboard.
  await until(() => page.evaluate(() => !!document.activeElement.closest('.pj-open .pj-row')), 'the group\'s row focused');
  await page.keyboard.press('Escape');
});
