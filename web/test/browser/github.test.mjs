// The GitHub sheet and Settings › GitHub against the stand-in window server:
// what the page sends, and how it draws the instance's answers.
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

const SIGNED_IN = { type: 'ghStatus', cwd: '/tmp/p', installed: true, loggedIn: true, account: 'octo', host: 'github.com', busy: false };
const NOW = new Date().toISOString();
const PR = { number: 7, title: 'Add the thing', state: 'OPEN', isDraft: true, author: { login: 'octo' }, url: 'https://github.com/o/r/pull/7',
  headRefName: 'topic', baseRefName: 'main', createdAt: NOW, updatedAt: NOW, body: 'Why it matters', comments: [] };

async function withPage(fn) {
  await withStandinPage(browser, { standin: { expose: true }, messages: [helloMessage(), stateMessage()] }, fn);
}

const sent = (server, cmd) => server.received.filter((c) => c.cmd === cmd);

async function openSheet(page, server) {
  // The palette's GitHub row runs this action.
  await page.evaluate(() => window.__qm.views.openGithub());
  await until(() => sent(server, 'ghStatus').length && sent(server, 'ghPRs').length, 'the status and the list asked for');
  assert.equal(await page.textContent('#overlay-title'), 'GitHub');
  assert.equal(await page.textContent('.gh-status-line'), 'Reading GitHub status…');
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);

test('a pull request is opened from the sheet: blank titles refused, the new item shown, the fresh list kept under the filter', async () => {
  await withPage(async (page, server) => {
    await openSheet(page, server);
    assert.deepEqual(sent(server, 'ghPRs')[0], { cmd: 'ghPRs', path: '', ghState: '' });
    server.broadcast(SIGNED_IN);
    await until(() => page.$('#gh-tab-prs'), 'the tab strip');
    assert.equal(await text(page, '.gh-status-line'), 'Reading…');

    await page.click('.gh-filter:has-text("Closed")');
    await until(() => sent(server, 'ghPRs').some((c) => c.ghState === 'closed'), 'the closed list asked for');
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [] });
    await until(async () => (await text(page, '.gh-panel')).includes('Nothing here.'), 'the empty list');

    await page.click('.gh-new');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gh-new-title');
    await page.fill('#gh-new-title', '   ');
    await page.click('#gh-new-submit');
    await until(async () => (await page.textContent('body')).includes('A pull request needs a title'), 'the refusal');
    assert.equal(sent(server, 'ghPRCreate').length, 0);

    await page.fill('#gh-new-title', '  -x title ');
    await page.fill('#gh-new-body', 'body text');
    await page.click('#gh-new-draft');
    assert.equal(await text(page, '#gh-new-draft'), 'Draft: on');
    await page.click('#gh-new-submit');
    await until(() => sent(server, 'ghPRCreate').length, 'the create');
    assert.deepEqual(sent(server, 'ghPRCreate')[0],
      { cmd: 'ghPRCreate', path: '/tmp/p', ghTitle: '  -x title ', ghBody: 'body text', ghBase: '', ghDraft: true });
    assert.equal(await text(page, '#gh-new-submit'), 'Opening…');

    server.broadcast({ type: 'ghPR', created: true, item: PR });
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [PR] });
    await until(async () => (await page.$('.gh-item-title')) !== null, 'the new item');
    assert.equal(await text(page, '.gh-item-title'), '#7 Add the thing');
    await untilNotice(page, 'Pull request opened', 'the opened notice');
    assert.equal(await text(page, '.gh-branches'), 'topic → main');
    assert.equal(await text(page, '.gh-sub'), '0 comments');

    // A comment half-typed survives switching tabs; back on the list, the
    // chip still reads Closed over the fresh list of open ones.
    await page.fill('#gh-comment', 'half a thought');
    await page.click('#gh-tab-issues');
    await page.click('#gh-tab-prs');
    assert.equal(await text(page, '.gh-filter.on'), 'Closed');
    assert.equal(await text(page, '.gh-row-title'), '#7 Add the thing');
    await page.click('.gh-row-title');
    await until(() => sent(server, 'ghPR').length, 'the item asked for');
    server.broadcast({ type: 'ghPR', item: PR });
    await until(() => page.$('#gh-comment'), 'the comment area');
    assert.equal(await page.inputValue('#gh-comment'), 'half a thought');
    await page.focus('#gh-comment');
    await page.keyboard.press('Control+Enter');
    await until(() => sent(server, 'ghPRComment').length, 'the comment');
    assert.deepEqual(sent(server, 'ghPRComment')[0], { cmd: 'ghPRComment', path: '/tmp/p', ghNumber: 7, ghBody: 'half a thought' });
    assert.equal(await page.inputValue('#gh-comment'), '');
  });
});

test('an item viewed while a create is out keeps its answer, and the create its own, refusal included', async () => {
  await withPage(async (page, server) => {
    await openSheet(page, server);
    server.broadcast(SIGNED_IN);
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [PR] });
    await until(() => page.$('[data-key="pr:7"] .gh-row-title'), 'the list');
    // A view asked for before the create, answered after it was sent.
    await page.click('[data-key="pr:7"] .gh-row-title');
    await until(() => sent(server, 'ghPR').length === 1, 'the view asked for');
    await page.click('#gh-back');
    await page.click('.gh-new');
    await page.fill('#gh-new-title', 'new one');
    await page.click('#gh-new-submit');
    await until(() => sent(server, 'ghPRCreate').length, 'the create');
    server.broadcast({ type: 'ghPR', item: PR });
    // And one asked for during the create.
    await page.click('[data-key="pr:7"] .gh-row-title', { force: true });
    await until(() => sent(server, 'ghPR').length === 2, 'the view asked for again');
    server.broadcast({ type: 'ghPR', item: PR });
    await until(async () => (await page.$('.gh-item-title')) !== null, 'the item');
    assert.equal(await text(page, '.gh-item-title'), '#7 Add the thing');
    server.broadcast({ type: 'ghPR', created: true, error: 'no commits between main and topic' });
    await untilNotice(page, 'no commits between main and topic', 'the create refused');
    const toasts = await page.$$eval('#notice .toast .toast-text', (ns) => ns.map((n) => n.textContent));
    assert.ok(!toasts.includes('Pull request opened'), JSON.stringify(toasts));
  });
});

test('an item open when the connection dropped is asked for again, with its tab\'s list, once it is back', async () => {
  await withPage(async (page, server) => {
    await openSheet(page, server);
    server.broadcast(SIGNED_IN);
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [PR] });
    await until(() => page.$('.gh-row-title'), 'the list');
    await page.click('.gh-row-title');
    await until(() => sent(server, 'ghPR').length, 'the item asked for');
    // Its answer is lost with the connection.
    server.received.length = 0;
    server.dropAll();
    await until(() => sent(server, 'ghPR').length && sent(server, 'ghPRs').length, 'the item and the list asked again');
    assert.deepEqual(sent(server, 'ghPR')[0], { cmd: 'ghPR', path: '/tmp/p', ghNumber: 7 });
    server.broadcast({ type: 'ghPR', item: PR });
    await until(() => page.$('.gh-item-title'), 'the item drawn');
    assert.equal(await text(page, '.gh-item-title'), '#7 Add the thing');
  });
});

test('the checks tab reads summaries and runs in their looks', async () => {
  await withPage(async (page, server) => {
    await openSheet(page, server);
    server.broadcast(SIGNED_IN);
    await until(() => page.$('#gh-tab-checks'), 'the tab strip');
    await page.click('#gh-tab-checks');
    await until(() => sent(server, 'ghChecks').length, 'the checks asked for');
    server.broadcast({
      type: 'ghChecks', cwd: '/tmp/p', branch: 'topic', pr: PR,
      checks: [{ name: 'build', state: 'SUCCESS', bucket: 'pass', link: 'https://x/1', workflow: 'CI' },
        { name: 'lint', state: 'SUCCESS', bucket: 'pass', link: '', workflow: '' },
        { name: 'e2e', state: 'PENDING', bucket: 'pending', link: '', workflow: 'CI' }],
      summary: { pending: 1, passing: 2, failing: 0, overall: 'pending' },
      runs: [{ databaseId: 1, workflowName: 'CI', displayTitle: '', status: 'completed', conclusion: 'timed_out', url: 'https://x/r', updatedAt: NOW }],
    });
    await until(() => page.$('.gh-summary'), 'the summary');
    assert.equal(await text(page, '.gh-branch'), 'branch topic');
    assert.equal(await text(page, '.gh-summary'), '2 passing, 1 pending');
    assert.ok(await page.$eval('.gh-summary', (n) => n.classList.contains('gh-pending')));
    const run = await page.$$eval('.gh-section:last-of-type .gh-mark', (ns) => ns.map((n) => [n.textContent, n.className]));
    assert.deepEqual(run, [['timed out', 'gh-mark gh-fail']]);
    assert.equal(await text(page, '.gh-section:last-of-type .gh-link'), 'CI');
  });
});

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className);

test('settings sign in shows the opening line, then the code, and ends on the status, the keyboard following the run', async () => {
  await withPage(async (page, server) => {
    await openSheet(page, server);
    server.broadcast({ type: 'ghStatus', cwd: '/tmp/p', installed: true, loggedIn: false, busy: false });
    await until(() => page.$('#gh-open-settings'), 'the settings button');
    assert.equal(await text(page, '.gh-hint'), 'Sign in to GitHub to see pull requests, issues and CI here.');
    const asked = sent(server, 'ghStatus').length;
    await page.click('#gh-open-settings');
    await until(() => sent(server, 'ghStatus').length > asked, 'the status asked again by Settings');
    server.broadcast({ type: 'ghStatus', cwd: '/tmp/p', installed: true, loggedIn: false, busy: false });
    await until(() => page.$('#gh-sign-in'), 'the sign-in button');
    await page.click('#gh-sign-in');
    await until(() => sent(server, 'ghLogin').length, 'the sign-in sent');
    assert.equal(await text(page, '.gh-progress-head'), 'Opening https://github.com/login/device…');
    assert.equal(await focused(page), 'gh-login-cancel');
    server.broadcast({ type: 'ghProgress', kind: 'login', line: '! First copy your one-time code: ABCD-1234', code: 'ABCD-1234' });
    await until(() => page.$('.gh-code'), 'the code');
    assert.equal(await text(page, '.gh-progress-head'), 'Enter this code at https://github.com/login/device:');
    assert.equal(await text(page, '.gh-code'), 'ABCD-1234');
    // A refused run (another click, here or in another window, while this
    // one goes on) leaves the box of the run the window follows.
    server.broadcast({ type: 'ghProgress', kind: 'login', done: true, refused: true });
    server.broadcast({ type: 'ghProgress', kind: 'login', line: 'Waiting for the browser' });
    await until(async () => (await page.textContent('body')).includes('Waiting for the browser'), 'the next line');
    assert.equal(await text(page, '.gh-code'), 'ABCD-1234');
    assert.equal(await focused(page), 'gh-login-cancel');
    await page.click('#gh-login-cancel');
    await until(() => sent(server, 'ghLoginCancel').length, 'the cancel sent');
    server.broadcast({ type: 'ghProgress', kind: 'login' });
    server.broadcast({ type: 'ghProgress', kind: 'login', done: true, error: 'gh auth login: signal: killed' });
    server.broadcast({ type: 'ghStatus', cwd: '/tmp/p', installed: true, loggedIn: false, busy: false });
    await until(async () => (await page.textContent('body')).includes('gh auth login: signal: killed'), 'the error notice');
    await until(() => page.$('#gh-sign-in'), 'the sign-in button again');
    assert.equal(await focused(page), 'gh-sign-in');

    // Not installed: the manager's button and the download link.
    server.broadcast({ type: 'ghStatus', cwd: '/tmp/p', installed: false, loggedIn: false, installManager: 'apt-get',
      installUrl: 'https://cli.github.com/', busy: false });
    await until(() => page.$('#gh-install'), 'the install button');
    assert.equal(await text(page, '#gh-install'), 'Install with apt-get');
    assert.equal(await text(page, '#gh-settings .gh-link'), 'Get it from cli.github.com');
    await page.click('#gh-install');
    assert.equal(await text(page, '.gh-progress-head'), 'Installing the GitHub CLI…');
    assert.equal(await focused(page), 'gh-progress');
    await until(() => sent(server, 'ghInstall').length, 'the install sent');
    assert.equal(sent(server, 'ghInstall').length, 1);
  });
});

test('answers for another item or kind are not the one on show, and the keyboard stays on the chip, the item and its row', async () => {
  const THREE = { ...PR, number: 3, title: 'Three', body: 'three body' };
  const ISSUE = { number: 5, title: 'An issue', state: 'OPEN', author: { login: 'octo' }, createdAt: NOW, updatedAt: NOW, body: '', comments: [] };
  await withPage(async (page, server) => {
    await openSheet(page, server);
    server.broadcast(SIGNED_IN);
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [THREE, PR] });
    await until(() => page.$('.gh-row-title'), 'the list');
    await page.focus('#gh-filter-closed');
    await page.keyboard.press('Enter');
    await until(() => sent(server, 'ghPRs').some((c) => c.ghState === 'closed'), 'the closed list asked for');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gh-filter-closed');
    server.broadcast({ type: 'ghPRs', cwd: '/tmp/p', items: [THREE, PR] });
    await until(() => page.$('[data-key="pr:7"] .gh-row-title'), 'the list again');

    // #7 is opened; a late view of #3 (a comment's answer) comes after its own.
    await page.click('[data-key="pr:7"] .gh-row-title');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gh-back');
    server.broadcast({ type: 'ghPR', item: PR });
    await until(() => page.$('#gh-comment'), 'the item');
    server.broadcast({ type: 'ghPR', item: THREE });
    server.broadcast({ type: 'ghPR', error: 'late refusal of another item' });
    await page.fill('#gh-comment', 'for seven');
    await page.click('#gh-comment-post');
    await until(() => sent(server, 'ghPRComment').length, 'the comment');
    assert.equal(await text(page, '.gh-item-title'), '#7 Add the thing');
    assert.equal(sent(server, 'ghPRComment')[0].ghNumber, 7);
    await page.click('#gh-back');
    await until(() => page.evaluate(() => document.activeElement.closest('[data-key]')?.dataset.key), 'the row focused');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-key]').dataset.key), 'pr:7');

    // A pull request is being opened when an issue is looked at: the issue's
    // answer is no answer to the create, whose refusal is still heard.
    await page.click('.gh-new');
    await page.fill('#gh-new-title', 'new');
    await page.click('#gh-new-submit');
    await until(() => sent(server, 'ghPRCreate').length, 'the create');
    await page.click('#gh-tab-issues');
    server.broadcast({ type: 'ghIssues', cwd: '/tmp/p', items: [ISSUE] });
    await until(() => page.$('[data-key="issue:5"] .gh-row-title'), 'the issues');
    await page.click('[data-key="issue:5"] .gh-row-title');
    server.broadcast({ type: 'ghIssue', item: ISSUE });
    await until(async () => (await page.$('.gh-item-title')) !== null, 'the issue');
    assert.equal(await text(page, '.gh-item-title'), '#5 An issue');
    server.broadcast({ type: 'ghPR', created: true, error: 'no commits between main and main' });
    await untilNotice(page, 'no commits between main and main', 'the create refused');
    assert.ok(!(await page.textContent('body')).includes('Issue opened'));
  });
});
