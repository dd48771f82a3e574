// Lint for the UI and its tests, run from the repository's root (scripts/check-ui-lint). Layout is
// Prettier's (prettier.config.js); the order of ui/src's folders is scripts/check-ui-imports's.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default tseslint.config(
  { ignores: ['ui/dist/', 'ui/node_modules/', 'build/'] },
  {
    files: ['ui/**/*.{ts,tsx,js,mjs}', 'tests/ui/**/*.{ts,tsx,mjs}'],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    plugins: { 'react-hooks': reactHooks },
    languageOptions: { globals: globals.browser },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      // The effects here run when the inputs they name change, on purpose; the rest they read is
      // current by construction (refs, stable stores), which the rule cannot see.
      'react-hooks/exhaustive-deps': 'off',
      // `a ? f() : g()` as a statement is the house style for a two-way call.
      '@typescript-eslint/no-unused-expressions': ['error', { allowTernary: true, allowShortCircuit: true }],
      // `{ children: _c, ...rest }` drops a key; tsc's noUnused* already guard the rest.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { ignoreRestSiblings: true, varsIgnorePattern: '^_', argsIgnorePattern: '^_' },
      ],
    },
  },
  {
    files: ['ui/*.{ts,js}', 'tests/ui/**/*.mjs'],
    languageOptions: { globals: globals.node },
  },
);
