import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const outDir = fileURLToPath(new URL('../out/renderer-vite', import.meta.url));

/**
 * The addresses the page links to come from the constants file that CMake generates. Without it
 * (a plain `npm run build`) they stay empty, which the page treats as not configured.
 */
function readBuildConstants(): { websiteUrl: string; tagPictureHost: string } {
  const path = process.env.TAMRI_BUILD_CONSTANTS;
  if (!path) {
    return { websiteUrl: '', tagPictureHost: '' };
  }
  const parsed = JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
  const text = (key: string) => {
    const value = parsed[key] ?? '';
    if (typeof value !== 'string') {
      throw new Error(`${path}: "${key}" must be a text`);
    }
    return value;
  };
  return { websiteUrl: text('websiteUrl'), tagPictureHost: text('tagPictureHost') };
}

export default defineConfig({
  // Every asset URL must work under the application's own scheme.
  base: './',
  plugins: [react()],
  define: {
    __TAMRI_BUILD_CONSTANTS__: JSON.stringify(readBuildConstants()),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // Small flag pictures live inside the style sheet as data addresses; larger ones stay files.
    assetsInlineLimit: 4096,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Local times in the tests are UTC, whatever the machine's zone.
    env: { TZ: 'UTC' },
    setupFiles: ['src/testing/setup.ts'],
  },
});
