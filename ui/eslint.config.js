// Lint of the front end: ESLint's recommended rules, TypeScript's and Vue's, with formatting
// left to Prettier (eslint-config-prettier turns the rules that would fight it off).
import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import vue from 'eslint-plugin-vue';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  // Vite writes a bundle of its config next to it while loading it (`*.timestamp-*.mjs`) and
  // removes it again: the unit tests run beside the lint.
  { ignores: ['dist/', 'node_modules/', 'src/api/generated/', '**/*.timestamp-*.mjs'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    languageOptions: { globals: { ...globals.browser } },
    rules: {
      // An empty block (a `catch` above all) must say why it is empty: a comment in it counts.
      'no-empty': 'error',
      '@typescript-eslint/no-empty-function': 'error',
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' },
      ],
      // The page's components are named for what they are (Toggle, Timeline), one word or more.
      'vue/multi-word-component-names': 'off',
      // Where a tag's first attribute goes is Prettier's call.
      'vue/first-attribute-linebreak': 'off',
      // TypeScript checks names itself (and knows the DOM's types, which this rule does not).
      'no-undef': 'off',
    },
  },
  {
    // The rules editor edits the settings form it is given, in place: the form belongs to the
    // page that shows the editor (the settings page, the onboarding wizard).
    files: ['src/views/settings/UploadRulesEditor.vue'],
    rules: { 'vue/no-mutating-props': 'off' },
  },
  {
    // A test may leave a promise pending for good, or pass a function that does nothing.
    files: ['tests/**'],
    rules: { '@typescript-eslint/no-empty-function': 'off' },
  },
  {
    files: ['scripts/**/*.mjs', '*.config.{js,ts}'],
    languageOptions: { globals: { ...globals.node } },
  },
  prettier,
);
