import { defineConfig } from 'vitest/config';

// End-to-end tests: the real `merxel serve`, the real `merxel-identity-dev` and Chromium.
// Run through e2e/run.mjs, which checks the environment first.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // One application, one identity service and one browser at a time on a small machine.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    reporters: ['default', './scripts/summary-reporter.ts'],
  },
});
