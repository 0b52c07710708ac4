// The page's lint rules: ESLint's and typescript-eslint's recommended sets and the rules of hooks,
// with no warnings let through (`npm run lint` runs this and Prettier's check).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended, {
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
});
