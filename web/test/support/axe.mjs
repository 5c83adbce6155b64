// The accessibility check: axe-core (from web/node_modules) run inside the
// page, over the whole document or one part of it. Contrast, the names of
// controls, landmarks and the focus order are among its rules.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The violations axe finds in page (within the element `within` selects,
// else the whole document), each as "rule: target: what is wrong".
export async function axeViolations(page, { within, rules } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  // A view still fading in shows blended colours; contrast is judged on the
  // colours it settles on, so every running animation is let finish first.
  // Endless ones (a spinner, a pulsing mark) are left as they are.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => null))));
  const found = await page.evaluate(async ({ within: w, rules: r }) => {
    const options = { resultTypes: ['violations'] };
    if (r) options.runOnly = { type: 'rule', values: r };
    const res = await window.axe.run(w ? document.querySelector(w) : document, options);
    return res.violations.flatMap((v) => v.nodes.map((n) =>
      `${v.id}: ${n.target.join(' ')}: ${String(n.failureSummary || '').replace(/\s+/g, ' ').trim()}`));
  }, { within: within || null, rules: rules || null });
  if (!rules || rules.includes('color-contrast')) found.push(...await placeholderContrast(page, within));
  return found;
}

// axe leaves placeholders out of its contrast rule, yet a placeholder is
// words a reader needs ("Ctrl+Enter commits"): each shown one must reach
// 4.5:1 on its field's ground like any other text.
async function placeholderContrast(page, within) {
  return page.evaluate((w) => {
    const rgba = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return [0, 0, 0, 0];
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
    // The colour the field is drawn on: its own ground and those behind it.
    const ground = (n) => {
      const layers = [];
      for (; n && n.nodeType === 1; n = n.parentElement) {
        const c = rgba(getComputedStyle(n).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reduceRight((acc, c) => over(c, acc), [255, 255, 255, 1]);
    };
    const lum = ([r, g, b]) => [r, g, b].map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    }).reduce((acc, x, i) => acc + x * [0.2126, 0.7152, 0.0722][i], 0);
    const root = w ? document.querySelector(w) : document;
    const out = [];
    for (const f of root.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (!f.placeholder || f.value || !f.getClientRects().length || getComputedStyle(f).visibility !== 'visible') continue;
      const back = ground(f);
      const ph = getComputedStyle(f, '::placeholder');
      const ink = over(rgba(ph.color).map((v, i) => (i === 3 ? v * Number(ph.opacity || 1) : v)), back);
      const [a, b] = [lum(ink), lum(back)].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < 4.5) out.push(`placeholder-contrast: #${f.id || f.className}: "${f.placeholder}" is ${ratio.toFixed(2)}:1 on its field`);
    }
    return out;
  }, within || null);
}

// Fails with every violation listed, naming the view checked.
export async function assertAccessible(page, what, opts) {
  const found = await axeViolations(page, opts);
  assert.deepEqual(found, [], `${what}: the accessibility check found:\n${found.join('\n')}`);
}
