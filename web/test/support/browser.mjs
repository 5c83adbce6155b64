// Debian's chromium through playwright-core, headless, with nothing of its
// own reaching the network, and a private home so no test touches a real
// user's files. Without a GPU, WebGL runs on chromium's software rasteriser
// at seconds of processor time per page, so it is off: the page then draws
// its terminals with xterm's DOM renderer, its own fallback for a browser
// without WebGL, whose text the tests read directly.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

// playwright-core is CommonJS: importing it as a module makes node scan its
// bundles for their exports first, a fifth of a processor-second for every
// test file; requiring it skips the scan.
const { chromium } = createRequire(import.meta.url)('playwright-core');

// Headless chromium opens a whole browser window for every context, and each
// window preloads its address bar's suggestion popups as web pages of their
// own: two more renderers per context, seconds of processor time each, for a
// popup no test can open. Chromium honours only the last --disable-features,
// so ours repeats the list playwright-core 1.66 passes before it.
const RUNNER_DISABLED_FEATURES = ['AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose',
  'HttpsUpgrades', 'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin', 'OptimizationHints', 'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch',
  'msForceBrowserSignIn', 'msEdgeUpdateLaunchServicesPreferredVersion'];
// Chromium also keeps a spare renderer started for the next page. A context
// (a storage partition of its own) cannot use another's, so each context
// started one more renderer that nothing ever used.
const DISABLED_FEATURES = [...RUNNER_DISABLED_FEATURES, 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup',
  'SpareRendererForSitePerProcess'];

// How long a wait, and an action of playwright's (a click waiting for its
// element), may take: generous, because a loaded machine running the
// sanitized instance beside other suites takes many times a step's idle time.
export const WAIT_MS = 60000;

// The preference that stops the terminal cursor blinking. Without WebGL the
// terminals draw with xterm's DOM renderer, whose blink is a CSS animation
// that chromium restyles and composites every frame: about a seventh of a
// core for each page that sits open while a test waits. The tests run with
// the steady cursor a user can choose, except where the blink is what they
// look at.
export const STEADY_CURSOR = { cursorSteady: true };

// Contexts ask for reduced motion, as a user can in their system settings:
// the working and starting marks breathe for as long as a pane works, and each
// breath is a frame chromium draws for every open page. A test that looks at
// motion asks for it in its own options.
const CONTEXT_DEFAULTS = { reducedMotion: 'reduce' };

// Debian's headless shell is chromium's engine without the desktop browser
// around it (its window, address bar and their own renderers): the same
// pages for about 40% less processor time. The desktop chromium serves where
// it is not installed, or when QM_CHROMIUM names it.
const DEFAULT_CHROMIUM = ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((p) => existsSync(p));

export async function launch() {
  const home = mkdtempSync(join(tmpdir(), 'qm-chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.QM_CHROMIUM || DEFAULT_CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-webgl', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-features=' + DISABLED_FEATURES.join(',')],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') },
  });
  // Every context's actions get the same deadline as the waits (playwright's
  // own is 30 s).
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext({ ...CONTEXT_DEFAULTS, ...options });
    context.setDefaultTimeout(WAIT_MS);
    return context;
  };
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(home, { recursive: true, force: true });
  };
  return browser;
}

// Makes the context's pages find no WebGL, so their terminals draw with the
// DOM renderer whose rows a test can read, whatever the browser offers.
export async function refuseWebGL(context) {
  await context.addInitScript(() => {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
    };
  });
}

// Waits until fn() is true, polling; fails with `what` after `ms`. The
// default is long because a loaded machine running the sanitized instance
// beside other suites takes many times a step's idle time. A poll that asks
// the page costs a round trip through the browser and its renderer, so the
// pause between polls grows from 25 ms to 100 ms: a quick condition is seen
// at once, and a long wait does not keep three processes busy.
export async function until(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (let pause = 25; ; pause = Math.min(100, pause * 1.5)) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
    await new Promise((r) => setTimeout(r, pause));
  }
}

// Keeps every notice the context's pages show in `window.seenNotices`, from
// each page's start: a notice lives a few seconds, and plain news replaces
// itself, which a busy machine can let pass before a test looks.
export async function keepNotices(context) {
  await context.addInitScript(() => {
    window.seenNotices = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('#notice .toast-text')) {
        if (seen.has(n)) continue;
        seen.add(n);
        window.seenNotices.push(n.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

// Waits until the page has shown a notice holding `part` (see keepNotices).
export async function untilNotice(page, part, what, ms) {
  await until(() => page.evaluate((p) => window.seenNotices.some((t) => t.includes(p)), part), what, ms);
}

// Takes a screenshot into `file` and counts the distinct colours on a coarse
// grid of it, decoded by the page itself: a blank window has one or two.
export async function screenshotColours(page, file) {
  const png = await page.screenshot({ path: file });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    // One read of the whole image: a read per point costs a copy each.
    const data = g.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let y = 0; y < img.height; y += 7) {
      for (let x = 0; x < img.width; x += 7) {
        const i = (y * img.width + x) * 4;
        seen.add(data[i] + ',' + data[i + 1] + ',' + data[i + 2] + ',' + data[i + 3]);
      }
    }
    return seen.size;
  }, png.toString('base64'));
}
