// Lint of the page, its tests and its scripts: `npm run lint` (./test runs it). Formatting is
// Prettier's business (`npm run format:check`); nothing here is about layout.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
      globals: { ...globals.browser },
    },
    rules: {
      // `typeof import('…')` stays allowed: it is how a test types a partly mocked module.
      '@typescript-eslint/consistent-type-imports': [
        'error',
        { fixStyle: 'inline-type-imports', disallowTypeAnnotations: false },
      ],
      '@typescript-eslint/no-import-type-side-effects': 'error',
      // Command failures reject with the error string the page shows (the bridge's contract),
      // not with an Error.
      '@typescript-eslint/only-throw-error': 'off',
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      // An async function that never awaits still turns a throw into a rejection, which is
      // what a command stand-in in a test must do.
      '@typescript-eslint/require-await': 'off',
      // Handlers passed to the toolkit's onClick and the like may be async; a rejection there
      // is caught inside the handler itself.
      '@typescript-eslint/no-misused-promises': ['error', { checksVoidReturn: { attributes: false } }],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    // The two rules of hooks. The plugin's other rules prepare code for the React Compiler,
    // which this page does not use; they flag idioms (a ref holding the latest value, state
    // reset when an effect's input changes) that are correct without it.
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  {
    files: ['scripts/**', 'e2e/**', '*.config.{js,ts}', 'src/test/loopback.ts'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // Plain JavaScript (this file, the scripts) has no types to check.
    files: ['**/*.{js,mjs,cjs}'],
    extends: [tseslint.configs.disableTypeChecked],
  },
);
