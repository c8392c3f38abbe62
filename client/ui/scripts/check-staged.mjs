#!/usr/bin/env node
// The page's part of the check before a commit (scripts/pre-commit): ESLint and Prettier, as
// `npm run lint` and `npm run format:check` run them, on the staged content of the files named
// (paths relative to client/ui), which is what the commit will hold. Files either tool leaves
// out are skipped by it. Prints every fault and exits 1 when there is any.
//
// Usage: node scripts/check-staged.mjs FILE...
import { execFileSync } from 'node:child_process';
import { extname } from 'node:path';
import { ESLint } from 'eslint';
import * as prettier from 'prettier';

// What the page's ESLint configuration lints; it has nothing to say about other files.
const LINTED = new Set(['.js', '.mjs', '.cjs', '.jsx', '.ts', '.mts', '.cts', '.tsx']);

function staged(file) {
  return execFileSync('git', ['show', `:./${file}`], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

const files = process.argv.slice(2);
const eslint = new ESLint();
const results = [];
const unformatted = [];
for (const file of files) {
  const text = staged(file);
  if (LINTED.has(extname(file)) && !(await eslint.isPathIgnored(file))) {
    results.push(...(await eslint.lintText(text, { filePath: file })));
  }
  const info = await prettier.getFileInfo(file, { ignorePath: '.prettierignore' });
  if (!info.ignored && info.inferredParser) {
    const options = await prettier.resolveConfig(file);
    if (!(await prettier.check(text, { ...options, filepath: file }))) unformatted.push(file);
  }
}

const faults = results.reduce((n, r) => n + r.errorCount + r.warningCount, 0);
if (faults > 0) {
  const formatter = await eslint.loadFormatter('stylish');
  process.stdout.write(await formatter.format(results));
}
for (const file of unformatted) {
  console.log(`pre-commit: client/ui/${file} is not laid out as Prettier does (npm run format)`);
}
process.exit(faults > 0 || unformatted.length > 0 ? 1 : 0);
