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
  return page.evaluate(async ({ within: w, rules: r }) => {
    const options = { resultTypes: ['violations'] };
    if (r) options.runOnly = { type: 'rule', values: r };
    const res = await window.axe.run(w ? document.querySelector(w) : document, options);
    return res.violations.flatMap((v) => v.nodes.map((n) =>
      `${v.id}: ${n.target.join(' ')}: ${String(n.failureSummary || '').replace(/\s+/g, ' ').trim()}`));
  }, { within: within || null, rules: rules || null });
}

// Fails with every violation listed, naming the view checked.
export async function assertAccessible(page, what, opts) {
  const found = await axeViolations(page, opts);
  assert.deepEqual(found, [], `${what}: the accessibility check found:\n${found.join('\n')}`);
}
