#!/usr/bin/env node
// Prints the size of the page's JavaScript from dist/: the first screen (the entry script
// and what index.html preloads) and all of it, raw and gzip-compressed.
// Usage: node scripts/size.mjs [--json] [--check]
//   --json   one JSON object instead of text lines
//   --check  exit 1 when the first screen is over the gzip goal
// The first screen is the gate and the sign-in screen; everything behind them loads on demand.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const GOAL_GZIP_BYTES = 200 * 1024;
const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

if (!existsSync(join(dist, 'index.html'))) {
  console.error('size: dist/index.html is missing; run `npm run build` first');
  process.exit(2);
}

const html = readFileSync(join(dist, 'index.html'), 'utf8');
const firstScreen = new Set();
for (const match of html.matchAll(/<(?:script|link)\b[^>]*>/g)) {
  const tag = match[0];
  const isScript = tag.startsWith('<script') && /type="module"/.test(tag);
  const isPreload = /rel="modulepreload"/.test(tag);
  const ref = /(?:src|href)="([^"]+\.js)"/.exec(tag);
  if ((isScript || isPreload) && ref) firstScreen.add(ref[1].replace(/^\.?\//, ''));
}
if (firstScreen.size === 0) {
  console.error('size: no entry script found in dist/index.html');
  process.exit(2);
}

const measure = (file) => {
  const bytes = readFileSync(join(dist, file));
  return { file, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
};
const sum = (items) => items.reduce((a, b) => ({ raw: a.raw + b.raw, gzip: a.gzip + b.gzip }), { raw: 0, gzip: 0 });

const allFiles = readdirSync(join(dist, 'assets'))
  .filter((f) => f.endsWith('.js'))
  .map((f) => measure(`assets/${f}`));
const first = sum(allFiles.filter((f) => firstScreen.has(f.file)));
const all = sum(allFiles);
const kb = (n) => (n / 1024).toFixed(1);
const within = first.gzip <= GOAL_GZIP_BYTES;

if (process.argv.includes('--json')) {
  console.log(JSON.stringify({ firstScreen: first, all, goalGzip: GOAL_GZIP_BYTES, files: allFiles, within }));
} else {
  for (const f of allFiles) {
    const tag = firstScreen.has(f.file) ? 'first screen' : 'lazy';
    console.log(`  ${f.file}: ${kb(f.raw)} KB, gzip ${kb(f.gzip)} KB (${tag})`);
  }
  console.log(
    `ui js first screen: ${kb(first.raw)} KB, gzip ${kb(first.gzip)} KB (goal at most ${kb(GOAL_GZIP_BYTES)} KB gzip)`,
  );
  console.log(`ui js total: ${kb(all.raw)} KB, gzip ${kb(all.gzip)} KB`);
  console.log(`ui js first screen / goal (gzip): ${(first.gzip / GOAL_GZIP_BYTES).toFixed(2)}`);
}
if (process.argv.includes('--check') && !within) process.exit(1);
