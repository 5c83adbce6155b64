// Draws the program's mark as SVG and renders its bitmaps with the browser.
// Run by hand when the mark changes (node web/tools/make-icons.mjs); the
// results in assets/icons/ are committed, so the build needs no renderer.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../test/support/browser.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'assets', 'icons');

const TRAIL = '#C9D3D9';
const FAINT = '#738087';
const WORKING = '#4FD1DB';
const WAITING = '#E2B341';

// Dot centres on a 32-unit tile: a chevron pointing right, the point last.
const FINE = { unit: 32, r: 2.7, dots: [[10, 7], [10, 25], [16, 11.5], [16, 20.5]], point: [22.5, 16] };
// On the coarse grids the dots are rounded squares on whole units so they stay sharp.
const GRID16 = { unit: 16, sq: 2, dots: [[4, 2], [4, 12], [7, 4], [7, 10]], point: [10, 7] };
const GRID24 = { unit: 24, sq: 3, dots: [[6, 3], [6, 18], [10, 6], [10, 15]], point: [14, 10.5] };

function mark(variant, g) {
  const u = g.unit;
  const k = u / 32;
  const trail = variant === 'idle' ? FAINT : TRAIL;
  const parts = [
    `<rect x="0" y="0" width="${u}" height="${u}" rx="${7 * k}" fill="#151B20"/>`,
    `<rect x="${0.5 * k}" y="${0.5 * k}" width="${u - k}" height="${u - k}" rx="${6.5 * k}" fill="none" stroke="#FFFFFF" stroke-opacity=".1" stroke-width="${k}"/>`,
  ];
  const dot = (x, y, fill) =>
    g.sq
      ? `<rect x="${x}" y="${y}" width="${g.sq}" height="${g.sq}" rx="${g.sq / 4}" fill="${fill}"/>`
      : `<circle cx="${x}" cy="${y}" r="${g.r}" fill="${fill}"/>`;
  for (const [x, y] of g.dots) parts.push(dot(x, y, trail));
  const [px, py] = g.point;
  const s = g.sq || 0;
  const cx = g.sq ? px + s / 2 : px;
  const cy = g.sq ? py + s / 2 : py;
  const big = g.sq ? s * 0.8 : g.r * 1.3;
  if (variant === 'working') {
    parts.push(g.sq ? dot(px - 0.5, py - 0.5, WORKING).replace(`width="${s}" height="${s}"`, `width="${s + 1}" height="${s + 1}"`) : `<circle cx="${cx}" cy="${cy}" r="${big}" fill="${WORKING}"/>`);
  } else if (variant === 'waiting') {
    const h = big * 0.95;
    parts.push(`<path d="M${cx} ${cy - h}L${cx + h * 1.05} ${cy + h * 0.8}H${cx - h * 1.05}Z" fill="${WAITING}" stroke="${WAITING}" stroke-linejoin="round" stroke-width="${k}"/>`);
  } else {
    const w = Math.max(k, 1) * (g.sq ? 0.9 : 1.4);
    parts.push(`<circle cx="${cx}" cy="${cy}" r="${big - w / 2}" fill="none" stroke="${FAINT}" stroke-width="${w}"/>`);
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${u} ${u}">${parts.join('')}</svg>\n`;
}

const SIZES = [16, 32, 48, 128, 192, 256];
const browser = await launch();
const page = await browser.newPage();
async function render(svg, size, file) {
  await page.setViewportSize({ width: size, height: size });
  const src = 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
  await page.setContent(`<html><body style="margin:0;background:transparent"><img src="${src}" width="${size}" height="${size}" style="display:block"></body></html>`);
  await page.waitForFunction(() => document.images[0].complete);
  writeFileSync(join(out, file), await page.screenshot({ omitBackground: true }));
}
for (const variant of ['idle', 'working', 'waiting']) {
  const suffix = variant === 'idle' ? '' : '-' + variant;
  writeFileSync(join(out, `favicon${suffix}.svg`), mark(variant, FINE));
  for (const size of SIZES) {
    const g = size <= 20 ? GRID16 : size <= 28 ? GRID24 : FINE;
    await render(mark(variant, g), size, `favicon${suffix}-${size}.png`);
  }
  await render(mark(variant, FINE), 180, `touch-icon${suffix}.png`);
}
await browser.close();
