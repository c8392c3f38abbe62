/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

export default defineConfig({
  // The executable serves the page from its own root; relative asset paths keep the
  // build valid under the window's custom scheme as well as under serve mode.
  base: './',
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One stylesheet for the first screen; the chart chunk carries no CSS of its own.
    cssCodeSplit: false,
    // The page is embedded into the executable; source maps would only add weight.
    sourcemap: false,
    // The first screen is the entry script: the gate and the sign-in screen. The frame with
    // its views, and the chart library, are chunks loaded on demand. The first screen's size
    // goal is checked by scripts/size.mjs.
    chunkSizeWarningLimit: 2000,
    rolldownOptions: {
      // The toolkit marks its modules "use client" for server rendering, which a
      // single-page bundle has no use for.
      checks: { moduleLevelDirective: false },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    reporters: ['default', './scripts/summary-reporter.ts'],
    restoreMocks: true,
    // The toolkit renders slowly under jsdom on a small machine; no test waits on purpose.
    testTimeout: 20_000,
  },
});
