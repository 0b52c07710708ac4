import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { installFakeHost, type FakeHostOptions, type FakeHostRecord } from './fakeHost';
import { tagPictureSvg } from './fixtures';

export const screenshotDir = fileURLToPath(new URL('../../out/screenshots/', import.meta.url));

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

export const LANGUAGES = ['en-US', 'zh-CN', 'ru-RU'] as const;
export const THEMES = ['light', 'dark'] as const;

export function pageUrl(): string {
  return inject('pageUrl');
}

export async function launchBrowser(): Promise<Browser> {
  mkdirSync(screenshotDir, { recursive: true });
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

export function screenshotPath(name: string): string {
  return join(screenshotDir, `${name}.png`);
}

export interface OpenOptions {
  locale: string;
  colorScheme?: 'light' | 'dark';
  host: FakeHostOptions | null;
  /** Path and query under the page's server; the page itself by default. */
  path?: string;
  /** Refuse the page's scripts, to see what index.html alone draws. */
  blockScripts?: boolean;
  /** Refuse the addresses that match, to see what the page draws without them. */
  refuse?: RegExp;
  /** Sees the address of every request the page makes, from its first. */
  onRequest?: (url: string) => void;
}

/** A fresh 400 x 720 window on the built page, with the stand-in host installed first. */
export async function openPage(browser: Browser, options: OpenOptions): Promise<{ context: BrowserContext; page: Page }> {
  const base = pageUrl();
  const context = await browser.newContext({
    viewport: { width: 400, height: 720 },
    locale: options.locale,
    colorScheme: options.colorScheme ?? 'dark',
  });
  // Nothing but the page's own server is ever reached; tag pictures are answered here.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    options.onRequest?.(url);
    if (!url.startsWith(base) || (options.blockScripts && url.endsWith('.js')) || options.refuse?.test(url)) {
      return route.abort();
    }
    const picture = /\/tag\/\?img=([a-z0-9_]+)$/.exec(url);
    if (picture) {
      return route.fulfill({ contentType: 'image/svg+xml', body: tagPictureSvg(picture[1]) });
    }
    return route.continue();
  });
  if (options.host) {
    await context.addInitScript(installFakeHost, options.host);
  }
  const page = await context.newPage();
  await page.goto(`${base}${options.path ?? ''}`);
  return { context, page };
}

export async function hostRecord(page: Page): Promise<FakeHostRecord> {
  return page.evaluate(() => (window as unknown as { __fakeHost: FakeHostRecord }).__fakeHost);
}

export async function channelsCalled(page: Page): Promise<string[]> {
  return (await hostRecord(page)).calls.map((call) => call.channel);
}

/**
 * The names of every row of a windowed list, in list order: the list draws only the rows near
 * its view, so it is scrolled from the top to the bottom a view at a time and each drawn row
 * is read by its place in the list. A row missing from the places read is reported as a gap.
 * The list is left where it was.
 */
export async function windowedRowNames(list: Locator): Promise<Array<string | null>> {
  return list.evaluate(async (element) => {
    const names = new Map<number, string | null>();
    const start = element.scrollTop;
    const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    element.scrollTop = 0;
    for (;;) {
      await twoFrames();
      for (const row of element.querySelectorAll<HTMLElement>('[data-index]')) {
        names.set(Number(row.dataset.index), row.querySelector('button')?.getAttribute('aria-label') ?? null);
      }
      if (element.scrollTop + element.clientHeight >= element.scrollHeight - 1) {
        break;
      }
      element.scrollTop += element.clientHeight;
    }
    element.scrollTop = start;
    await twoFrames();
    const count = names.size === 0 ? 0 : Math.max(...names.keys()) + 1;
    return Array.from({ length: count }, (_, index) => names.get(index) ?? null);
  });
}
