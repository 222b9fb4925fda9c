// Prints the size of the built JavaScript and CSS after brotli and fails when
// they are over the budget: the interface ships inside the executable.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dir = process.argv[2];
const budget = Number(process.argv[3] || 250 * 1024);
if (!dir) {
  console.error('usage: size.mjs DIST [BUDGET_BYTES]');
  process.exit(2);
}

function* files(d) {
  for (const name of readdirSync(d)) {
    const p = join(d, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else yield p;
  }
}

let total = 0;
for (const file of files(dir)) {
  if (!/\.(js|css)$/.test(file)) continue;
  const raw = readFileSync(file);
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += br;
  console.log(`  ${relative(dir, file)}: ${raw.length} B, ${br} B after brotli`);
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`web interface: ${kb(total)} KB of JavaScript and CSS after brotli (budget ${kb(budget)} KB)`);
if (total > budget) {
  console.error(`web interface: over the budget by ${kb(total - budget)} KB`);
  process.exit(1);
}
