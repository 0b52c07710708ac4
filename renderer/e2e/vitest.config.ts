import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Browser tests of the built page: Node drives Debian's chromium through playwright-core.
export default defineConfig({
  // The tests read the page's texts from its dictionaries, which name the build's constants.
  define: {
    __TAMRI_BUILD_CONSTANTS__: JSON.stringify({ websiteUrl: '', tagPictureHost: '' }),
    __TAMRI_BUILD_TIME__: JSON.stringify('2026-05-15T17:40:39.999Z'),
  },
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    environment: 'node',
    include: ['**/*.e2e.ts'],
    globalSetup: ['./globalSetup.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
