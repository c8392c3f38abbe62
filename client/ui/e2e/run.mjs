#!/usr/bin/env node
// Runs the end-to-end tests against the real executables named by MERXEL_BIN and
// MERXEL_IDENTITY_BIN. A missing executable or browser fails the run: it is never skipped.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const problems = [];
for (const variable of ['MERXEL_BIN', 'MERXEL_IDENTITY_BIN']) {
  const path = process.env[variable];
  if (!path) {
    problems.push(`${variable} is not set`);
    continue;
  }
  try {
    accessSync(path, constants.X_OK);
  } catch {
    problems.push(`${variable}=${path} is not an executable file`);
  }
}
try {
  accessSync('/usr/bin/chromium', constants.X_OK);
} catch {
  problems.push('/usr/bin/chromium is missing (scripts/deps installs it)');
}
if (problems.length > 0) {
  for (const problem of problems) console.error(`e2e: ${problem}`);
  console.error('e2e: cannot run the end-to-end tests');
  console.log('0 passed, 1 failed');
  process.exit(2);
}

const vitest = join(root, 'node_modules', '.bin', 'vitest');
const child = spawn(vitest, ['run', '--config', 'vitest.e2e.config.ts', ...process.argv.slice(2)], {
  cwd: root,
  stdio: 'inherit',
});
const forward = (signal) => child.kill(signal);
process.on('SIGINT', forward);
process.on('SIGTERM', forward);
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
