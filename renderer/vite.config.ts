import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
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

/**
 * The build time the settings screen shows. TAMRI_BUILD_TIME (an ISO 8601 text) or
 * SOURCE_DATE_EPOCH fix it for repeatable builds; the unit tests always see the same time.
 */
function buildTime(): string {
  if (process.env.VITEST) {
    return '2026-05-15T17:40:39.999Z';
  }
  const fixed = process.env.TAMRI_BUILD_TIME?.trim();
  if (fixed) {
    if (Number.isNaN(Date.parse(fixed))) {
      throw new Error(`TAMRI_BUILD_TIME is not a time: ${fixed}`);
    }
    return fixed;
  }
  const epoch = process.env.SOURCE_DATE_EPOCH?.trim();
  if (epoch && /^\d+$/.test(epoch)) {
    return new Date(Number(epoch) * 1000).toISOString();
  }
  return new Date().toISOString();
}

/**
 * The window test's build starts the application's own index.html from a page entry of its own
 * (TAMRI_PAGE_ENTRY, a path under this folder); every other build starts from src/main.tsx.
 */
function testPageEntry(): Plugin[] {
  const entry = process.env.TAMRI_PAGE_ENTRY?.trim();
  if (!entry) {
    return [];
  }
  return [
    {
      name: 'tamri-test-page-entry',
      transformIndexHtml: {
        order: 'pre',
        handler(html) {
          if (!html.includes('src="./src/main.tsx"')) {
            throw new Error('index.html no longer starts from ./src/main.tsx');
          }
          return html.replace('src="./src/main.tsx"', `src="./${entry.replace(/^\.\//, '')}"`);
        },
      },
    },
  ];
}

/** Every icon name ("fa-" and a name) that the page's sources write out. */
function namedIcons(folder: string): Set<string> {
  const names = new Set<string>();
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && /\.tsx?$/.test(entry.name)) {
      for (const match of readFileSync(join(entry.parentPath, entry.name), 'utf8').matchAll(/\bfa-[a-z0-9-]+/g)) {
        names.add(match[0]);
      }
    }
  }
  return names;
}

/**
 * The icon font's sheet has a rule for each of its two thousand icons; the page's first style
 * sheet carries only those of the icons its sources name. The sheet's own rules before the
 * icons (faces, sizes, animations) stay whole.
 */
function iconSubset(): Plugin {
  const sheet = /@fortawesome[\\/]fontawesome-free[\\/]css[\\/]fontawesome\.css$/;
  return {
    name: 'tamri-icon-subset',
    enforce: 'pre',
    transform(code, id) {
      if (!sheet.test(id)) {
        return null;
      }
      const first = code.search(/^\.fa-0 \{/m);
      if (first < 0) {
        throw new Error(`${id}: the icon rules no longer start at .fa-0`);
      }
      const used = namedIcons(fileURLToPath(new URL('src', import.meta.url)));
      const icons = code
        .slice(first)
        .split('}')
        .filter((rule) => {
          const selectors = rule.slice(0, rule.indexOf('{')).split(',');
          return selectors.some((selector) => used.has(selector.trim().replace(/^\./, '')));
        });
      return { code: `${code.slice(0, first)}${icons.map((rule) => `${rule}}`).join('')}\n`, map: null };
    },
  };
}

export default defineConfig({
  // Every asset URL must work under the application's own scheme.
  base: './',
  plugins: [react(), iconSubset(), ...testPageEntry()],
  define: {
    __TAMRI_BUILD_CONSTANTS__: JSON.stringify(readBuildConstants()),
    __TAMRI_BUILD_TIME__: JSON.stringify(buildTime()),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // The browser tests also build the screen gallery; the application's build never has it.
    rollupOptions:
      process.env.TAMRI_PAGE_GALLERY === '1'
        ? {
            input: {
              main: fileURLToPath(new URL('index.html', import.meta.url)),
              gallery: fileURLToPath(new URL('e2e/gallery/gallery.html', import.meta.url)),
            },
          }
        : undefined,
    // Every picture stays a file, read only when shown: inlined as data addresses, the flag
    // pictures made the style sheet (which holds back the first screen) several times larger.
    assetsInlineLimit: 0,
    // One script and no preloads: the preload polyfill would only run at every start.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Local times in the tests are UTC, whatever the machine's zone.
    env: { TZ: 'UTC' },
    setupFiles: ['src/testing/setup.ts'],
    testTimeout: 30000,
  },
});
