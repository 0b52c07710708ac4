import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { channelsCalled, hostRecord, LANGUAGES, launchBrowser, openPage, screenshotPath, THEMES, type OpenOptions } from './browser';

let browser: Browser;
let context: BrowserContext | undefined;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  await context?.close();
  context = undefined;
});

async function open(options: OpenOptions): Promise<Page> {
  const opened = await openPage(browser, options);
  context = opened.context;
  return opened.page;
}

async function unexpectedChannels(page: Page): Promise<string[]> {
  return (await hostRecord(page)).unexpected;
}

const settingsFor = (theme: string, language: string) => ({ theme, themeColor: 'brand', language });

describe('window shell', () => {
  for (const language of LANGUAGES) {
    for (const theme of THEMES) {
      it(`shows its controls in ${language}, ${theme}`, async () => {
        const page = await open({ locale: language, host: { settings: settingsFor(theme, language), session: 'none' } });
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
        await page.screenshot({ path: screenshotPath(`window-shell-${language}-${theme}`), animations: 'disabled' });
        expect(await unexpectedChannels(page)).toEqual([]);
      });
    }
  }

  it('follows the maximize state through the bridge', async () => {
    const page = await open({ locale: 'en-US', host: { settings: settingsFor('dark', 'en-US'), session: 'none' } });
    const controls = page.getByRole('group', { name: 'Window controls' });
    await controls.getByRole('button', { name: 'Maximize' }).click();
    await expect.poll(() => controls.getByRole('button', { name: 'Restore' }).isVisible()).toBe(true);
    await controls.getByRole('button', { name: 'Minimize' }).click();
    expect(await channelsCalled(page)).toEqual(expect.arrayContaining(['window:toggleMaximize', 'window:minimize']));
    expect(await unexpectedChannels(page)).toEqual([]);
  });

  it('follows the system scheme when the stored appearance is "system"', async () => {
    const page = await open({ locale: 'en-US', colorScheme: 'light', host: { settings: settingsFor('system', 'en-US'), session: 'none' } });
    await expect.poll(() => page.locator('html').getAttribute('data-theme-preference')).toBe('system');
    expect(await page.locator('html').getAttribute('data-theme')).toBe('light');
  });
});

describe('start-up screen', () => {
  for (const theme of THEMES) {
    it(`stays while the session is restored, ${theme}`, async () => {
      // The page draws its first screen only from the start-up answers; until then index.html's
      // screen stays, in the stored theme.
      const page = await open({ locale: 'en-US', host: { settings: settingsFor(theme, 'en-US'), session: 'hold' } });
      await expect.poll(() => page.locator('html').getAttribute('data-theme')).toBe(theme);
      expect(await page.locator('.app-bootstrap-screen').textContent()).toBe('Tamri');
      expect(await channelsCalled(page)).not.toContain('app:notifyBootstrapComplete');
      await page.screenshot({ path: screenshotPath(`start-up-${theme}`) });
    });
  }

  it('is drawn by index.html alone before the page script runs', async () => {
    const page = await open({ locale: 'en-US', host: null, blockScripts: true });
    expect(await page.locator('.app-bootstrap-name').textContent()).toBe('Tamri');
    await page.screenshot({ path: screenshotPath('start-up-static') });
  });

  it('says where it runs when opened outside the desktop window', async () => {
    const page = await open({ locale: 'en-US', host: null });
    await expect.poll(() => page.getByText('Tamri runs inside its desktop window.').isVisible()).toBe(true);
  });
});
