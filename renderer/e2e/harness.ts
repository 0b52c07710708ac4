import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium, type Browser } from 'playwright-core';
import { serveFolder, type StaticServer } from './staticServer';

const rendererDir = fileURLToPath(new URL('..', import.meta.url));

// Debian's chromium with the flags that keep it from reaching any outside host.
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface PageHarness {
  server: StaticServer;
  browser: Browser;
  close(): Promise<void>;
}

/**
 * Builds the page into a folder of its own (the application's build output stays untouched),
 * serves it on 127.0.0.1 and starts the browser.
 */
export async function startPageHarness(): Promise<PageHarness> {
  const buildDir = mkdtempSync(join(tmpdir(), 'tamri-page-e2e-'));
  let server: StaticServer | undefined;
  try {
    await promisify(execFile)(
      process.execPath,
      [join(rendererDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', buildDir, '--emptyOutDir', '--logLevel', 'warn'],
      { cwd: rendererDir },
    );
    server = await serveFolder(buildDir);
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
    const running = server;
    return {
      server: running,
      browser,
      async close() {
        await browser.close();
        await running.close();
        rmSync(buildDir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await server?.close();
    rmSync(buildDir, { recursive: true, force: true });
    throw error;
  }
}

export interface IsolatedPageOptions {
  locale?: string;
  colorScheme?: 'light' | 'dark';
  /** Runs in the page before any of its scripts (the stand-in for the desktop host). */
  initScript?: string;
}

/** A fresh 400 x 720 window on the page that reaches nothing but the page's own server. */
export async function openIsolatedPage(harness: Pick<PageHarness, 'browser' | 'server'>, options: IsolatedPageOptions = {}) {
  const { server } = harness;
  const context = await harness.browser.newContext({
    viewport: { width: 400, height: 720 },
    locale: options.locale ?? 'en-US',
    colorScheme: options.colorScheme ?? 'dark',
  });
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  if (options.initScript) {
    await context.addInitScript(options.initScript);
  }
  const page = await context.newPage();
  await page.goto(server.url);
  return { context, page };
}
