// The page's lint rules: ESLint's and typescript-eslint's recommended sets, the rules of hooks
// and the page's own rule on app/, with no warnings let through (`npm run lint` runs this and
// Prettier's check).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import { dirname, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import tseslint from 'typescript-eslint';

const appFolder = fileURLToPath(new URL('src/app', import.meta.url));

/**
 * app/ puts the page together: the root, the window shell, the start-up questions and the
 * mounting. The screens, the state and the rest are drawn by it and never reach back into it;
 * only the page's entries start from it. Each relative import (static, dynamic or re-export) is
 * resolved against its file, so that a folder of another name that ends in "app" is not taken
 * for it.
 */
const pagePlugin = {
  rules: {
    'no-app-imports': {
      meta: {
        type: 'problem',
        messages: { appImport: 'Only app/ itself and the page entries import app/ ({{source}}).' },
        schema: [],
      },
      create(context) {
        const check = (node) => {
          const source = node.source?.value;
          if (typeof source !== 'string' || !source.startsWith('.')) {
            return;
          }
          const target = resolve(dirname(context.filename), source);
          if (target === appFolder || target.startsWith(appFolder + sep)) {
            context.report({ node: node.source, messageId: 'appImport', data: { source } });
          }
        };
        return { ImportDeclaration: check, ImportExpression: check, ExportNamedDeclaration: check, ExportAllDeclaration: check };
      },
    },
  },
};

export default tseslint.config(
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // A leading underscore marks a parameter that a signature needs and the body does not use.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      // The hooks reset a state in an effect when what it follows ends or changes (a connection,
      // a node, an e-mail address, the theme on the document). Derived during rendering instead,
      // the reset would land one render earlier than it does, which is what the screens and
      // their tests are built on.
      'react-hooks/set-state-in-effect': 'off',
    },
  },
  {
    files: ['**/*.{ts,tsx}'],
    // The application's entry, the browser tests' two (the desktop page and the screen gallery)
    // and the unit tests' set-up, which loads the screens the page loads after its first one.
    ignores: ['src/app/**', 'src/main.tsx', 'e2e/desktop/desktopPage.ts', 'e2e/gallery/gallery.tsx', 'src/testing/setup.ts'],
    plugins: { page: pagePlugin },
    rules: { 'page/no-app-imports': 'error' },
  },
);
