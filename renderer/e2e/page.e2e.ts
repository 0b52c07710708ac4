import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { fakeHostScript, type FakeHostOptions } from './fakeHost';
import { openIsolatedPage, startPageHarness, type PageHarness } from './harness';
import type { StaticServer } from './staticServer';

const screenshotDir = fileURLToPath(new URL('../../out/screenshots/', import.meta.url));

const LANGUAGES = ['en-US', 'zh-CN', 'ru-RU'] as const;
const THEMES = ['light', 'dark'] as const;

let harness: PageHarness | undefined;
let server: StaticServer;
let browser: Browser;
let context: BrowserContext | undefined;

beforeAll(async () => {
  harness = await startPageHarness();
  ({ server, browser } = harness);
  mkdirSync(screenshotDir, { recursive: true });
});

afterAll(async () => {
  await harness?.close();
});

afterEach(async () => {
  await context?.close();
  context = undefined;
});

async function openPage(locale: string, host: FakeHostOptions | null, colorScheme: 'light' | 'dark' = 'dark'): Promise<Page> {
  const opened = await openIsolatedPage({ browser, server }, { locale, colorScheme, initScript: host ? fakeHostScript(host) : undefined });
  context = opened.context;
  return opened.page;
}

async function unexpectedChannels(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __fakeHost: { unexpected: string[] } }).__fakeHost.unexpected);
}

const settingsFor = (theme: string, language: string) => ({ theme, themeColor: 'brand', language });

describe('window shell', () => {
  for (const language of LANGUAGES) {
    for (const theme of THEMES) {
      it(`shows its controls in ${language}, ${theme}`, async () => {
        const page = await openPage(language, { settings: settingsFor(theme, language), session: 'none' });
        const controls = page.getByRole('group', { name: 'Window controls' });
        await expect.poll(() => controls.isVisible()).toBe(true);
        for (const name of ['Minimize', 'Maximize', 'Close']) {
          expect(await controls.getByRole('button', { name, exact: true }).isVisible(), name).toBe(true);
        }
        await expect.poll(() => page.locator('html').getAttribute('data-theme')).toBe(theme);
        expect(await page.locator('html').getAttribute('lang')).toBe(language);
        expect(await page.locator('[data-viewhost-drag-region]').count()).toBe(1);
        expect(await page.title()).toBe('Tamri');
        // The sign-in screen's texts are in the page's language.
        const signIn = { 'en-US': 'Sign in', 'zh-CN': '登录', 'ru-RU': 'Войти' }[language];
        expect(await page.getByRole('button', { name: signIn, exact: true }).isVisible()).toBe(true);
        await page.screenshot({ path: join(screenshotDir, `window-shell-${language}-${theme}.png`), animations: 'disabled' });
        expect(await unexpectedChannels(page)).toEqual([]);
      });
    }
  }

  it('follows the maximize state through the bridge', async () => {
    const page = await openPage('en-US', { settings: settingsFor('dark', 'en-US'), session: 'none' });
    const controls = page.getByRole('group', { name: 'Window controls' });
    await controls.getByRole('button', { name: 'Maximize' }).click();
    await expect.poll(() => controls.getByRole('button', { name: 'Restore' }).isVisible()).toBe(true);
    await controls.getByRole('button', { name: 'Minimize' }).click();
    const channels = await page.evaluate(() =>
      (window as unknown as { __fakeHost: { calls: Array<{ channel: string }> } }).__fakeHost.calls.map((c) => c.channel),
    );
    expect(channels).toEqual(expect.arrayContaining(['window:toggleMaximize', 'window:minimize']));
    expect(await unexpectedChannels(page)).toEqual([]);
  });

  it('follows the system scheme when the stored appearance is "system"', async () => {
    const page = await openPage('en-US', { settings: settingsFor('system', 'en-US'), session: 'none' }, 'light');
    await expect.poll(() => page.locator('html').getAttribute('data-theme-preference')).toBe('system');
    expect(await page.locator('html').getAttribute('data-theme')).toBe('light');
  });
});

describe('start-up screen', () => {
  for (const theme of THEMES) {
    it(`stays while the session is restored, ${theme}`, async () => {
      const page = await openPage('en-US', { settings: settingsFor(theme, 'en-US'), session: 'hold' });
      await expect.poll(() => page.locator('html').getAttribute('data-theme')).toBe(theme);
      await expect.poll(() => page.getByRole('group', { name: 'Window controls' }).isVisible()).toBe(true);
      expect(await page.locator('.app-bootstrap-screen').textContent()).toBe('Tamri');
      await page.screenshot({ path: join(screenshotDir, `start-up-${theme}.png`) });
    });
  }

  it('is drawn by index.html alone before the page script runs', async () => {
    context = await browser.newContext({ viewport: { width: 400, height: 720 } });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      return url.startsWith(server.url) && !url.endsWith('.js') ? route.continue() : route.abort();
    });
    const page = await context.newPage();
    await page.goto(server.url);
    expect(await page.locator('.app-bootstrap-name').textContent()).toBe('Tamri');
    await page.screenshot({ path: join(screenshotDir, 'start-up-static.png') });
  });

  it('says where it runs when opened outside the desktop window', async () => {
    const page = await openPage('en-US', null);
    await expect.poll(() => page.getByText('Tamri runs inside its desktop window.').isVisible()).toBe(true);
  });
});
