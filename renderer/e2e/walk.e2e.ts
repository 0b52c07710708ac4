import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { TextKey } from '../src/i18n/dictionaries/en-US';
import type { Language } from '../src/i18n/languages';
import { lookupText, type PlaceholderValues } from '../src/i18n/lookup';
import { hostRecord, LANGUAGES, launchBrowser, openPage, windowedRowNames } from './browser';
import type { RecordedRequest } from './fakeHost';
import { AVATAR_DATA_URL, LATENCIES, LOGIN_DATA, NODE_NAMES, PRODUCTS } from './fixtures';

const EMAIL = 'mira@example.invalid';
const PASSWORD = 'correct horse';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

type Translate = (key: TextKey, values?: PlaceholderValues) => string;

async function callsOf(page: Page, channel: string): Promise<RecordedRequest[]> {
  return (await hostRecord(page)).calls.filter((call) => call.channel === channel);
}

async function visible(locator: Locator): Promise<void> {
  await locator.waitFor({ state: 'visible', timeout: 10_000 });
}

async function walk(page: Page, t: Translate): Promise<void> {
  const region = (key: TextKey) => page.getByRole('region', { name: t(key), exact: true });
  const button = (key: TextKey, values?: PlaceholderValues) => page.getByRole('button', { name: t(key, values), exact: true });
  const home = region('home.page.aria');

  // Sign in.
  await visible(region('login.page.aria'));
  await page.getByRole('textbox', { name: t('login.email.label') }).fill(`  ${EMAIL} `);
  await page.getByLabel(t('login.password.label'), { exact: true }).fill(PASSWORD);
  await button('login.submit').click();
  await visible(home);
  expect((await callsOf(page, 'auth:login')).map((call) => call.payload)).toEqual([{ email: EMAIL, password: PASSWORD }]);
  for (const key of ['home.userCenter.aria', 'home.refresh.aria', 'home.settings.aria'] as const) {
    expect(await button(key).isVisible(), key).toBe(true);
  }

  // Global mode shows the chosen node; then connect and watch three traffic polls.
  await button('home.mode.switchAria', { mode: t('home.mode.global') }).click();
  await visible(button('home.node.selectorAria'));
  await button('home.status.buttonAria', { status: t('home.status.disconnected') }).click();
  const connected = button('home.status.buttonAria', { status: t('home.status.connected') });
  await visible(connected);
  expect(await connected.getAttribute('aria-pressed')).toBe('true');
  // No node is stored yet: the page names the one the core's selectors get, the smallest id.
  expect((await callsOf(page, 'vpn:toggle')).map((call) => call.payload)).toEqual([{ profileId: 'de-01' }]);
  const card = page.getByRole('status', { name: t('home.runtime.card.aria') });
  const downloadLine = card.locator('.home-runtime-chart-line--download');
  const seen: string[] = [];
  for (let poll = 1; poll <= 3; poll += 1) {
    await expect.poll(async () => (await callsOf(page, 'vpn:getTraffic')).length, { timeout: 5000 }).toBeGreaterThanOrEqual(poll + 1);
    await expect.poll(async () => ((await downloadLine.count()) > 0 ? downloadLine.getAttribute('d') : null)).not.toBe(seen.at(-1) ?? null);
    seen.push((await downloadLine.getAttribute('d')) ?? '');
    expect(await card.getByRole('group', { name: t('home.runtime.downloadRate.aria') }).textContent(), `poll ${poll}`).not.toMatch(/^0B/);
  }
  expect(new Set(seen).size).toBe(3);

  // Nodes: search "hk", then test all twelve in requests of at most five.
  await button('home.node.selectorAria').click();
  await visible(region('nodes.page.aria'));
  const list = page.getByRole('group', { name: t('nodes.list.aria') });
  await button('nodes.search.show').click();
  await page.getByRole('searchbox', { name: t('nodes.search.aria') }).fill('hk');
  const names = ['Hong Kong 01', 'Hong Kong 02', 'Osaka via HKIX', 'Relay 03'].map((name) => t('nodes.select.aria', { name }));
  await expect.poll(() => list.getByRole('button').evaluateAll((cards) => cards.map((card) => card.getAttribute('aria-label')))).toEqual(names);
  await button('nodes.search.hide').click();
  await expect.poll(() => windowedRowNames(list)).toEqual(NODE_NAMES.map((name) => t('nodes.select.aria', { name })));
  await button('nodes.test.aria').click();
  await expect.poll(async () => (await callsOf(page, 'nodeLatency:uploadResults')).length, { timeout: 10_000 }).toBe(1);
  await visible(button('nodes.test.aria'));
  const batches = (await callsOf(page, 'nodeLatency:test')).map((call) => (call.payload as { nodeIds: string[] }).nodeIds.length);
  expect(batches).toEqual([5, 5, 2]);
  expect(await list.getByRole('button', { name: t('nodes.select.aria', { name: 'Hong Kong 01' }) }).textContent()).toContain('86 ms');
  await list.getByRole('button', { name: t('nodes.select.aria', { name: 'Tokyo 01' }) }).click();
  await visible(home);
  expect(await button('home.node.selectorAria').textContent()).toContain('Tokyo 01');

  // Disconnect; the plan comes back. Open the plans, buy from the store, pick the other plan.
  await connected.click();
  await visible(button('home.status.buttonAria', { status: t('home.status.disconnected') }));
  await button('home.product.selectorAria').click();
  await visible(region('products.page.aria'));
  expect(
    await page
      .getByRole('group', { name: t('products.list.aria') })
      .getByRole('button')
      .count(),
  ).toBe(2);
  await button('products.store.aria').click();
  await visible(region('store.page.aria'));
  const products = page.getByRole('group', { name: t('store.list.aria') });
  await expect.poll(() => products.getByRole('article').count()).toBe(PRODUCTS.length);
  await products
    .getByRole('button', { name: t('store.order.aria') })
    .first()
    .click();
  await expect
    .poll(async () => (await callsOf(page, 'auth:getAutoAuth')).map((call) => call.payload))
    .toEqual([{ redirectPath: 'cart.php?a=add&pid=1' }]);
  await button('store.back.aria').click();
  await visible(region('products.page.aria'));
  await page.getByRole('button', { name: t('product.select.aria', { name: 'Lite-102' }) }).click();
  await visible(home);

  // Settings: turn ad blocking on and go back; one change is saved.
  await button('home.settings.aria').click();
  await visible(page.getByRole('group', { name: t('settings.list.aria') }));
  await button('settings.option.ariaOn', { title: t('settings.adBlock.title') }).click();
  await button('settings.back.aria').click();
  await visible(home);
  expect((await callsOf(page, 'settings:set')).map((call) => call.payload)).toEqual([{ adBlockPrimaryEnabled: true }]);

  // User centre: the account, a website link, and sign-out.
  await button('home.userCenter.aria').click();
  await visible(region('userCenter.page.aria'));
  await visible(page.getByRole('img', { name: t('userCenter.avatar.alt') }));
  expect(await page.getByText('12.50 USD').isVisible()).toBe(true);
  await button('userCenter.balance.recharge.aria').click();
  await expect
    .poll(async () => (await callsOf(page, 'auth:getAutoAuth')).map((call) => (call.payload as { redirectPath: string }).redirectPath).at(-1))
    .toBe('clientarea.php?action=addfunds');
  await button('userCenter.logout.aria').click();
  const dialog = page.getByRole('dialog', { name: t('userCenter.logoutDialog.title') });
  // The keyboard stays in the dialog, the window behind is inert, and Escape gives the focus back.
  await visible(dialog);
  expect(await page.locator('.user-center-shell').evaluate((view) => view.closest('[inert]') !== null)).toBe(true);
  const focusInside: boolean[] = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    focusInside.push(await dialog.evaluate((box) => box.contains(document.activeElement)));
  }
  expect(focusInside).toEqual([true, true, true, true, true, true]);
  await page.keyboard.press('Escape');
  await expect.poll(() => dialog.count()).toBe(0);
  expect(await button('userCenter.logout.aria').evaluate((opener) => opener === document.activeElement)).toBe(true);
  expect(await page.locator('[inert]').count()).toBe(0);
  await button('userCenter.logout.aria').click();
  await dialog.getByRole('button', { name: t('userCenter.logoutDialog.confirm'), exact: true }).click();
  await visible(region('login.page.aria'));
  expect(await page.getByRole('textbox', { name: t('login.email.label') }).inputValue()).toBe(EMAIL);
  expect((await callsOf(page, 'auth:logout')).length).toBe(1);
}

describe('the walk through the window', () => {
  for (const language of LANGUAGES) {
    it(`signs in, connects, tests, buys, sets and signs out in ${language}`, async () => {
      const t: Translate = (key, values) => lookupText(language as Language, key, values);
      const { context, page } = await openPage(browser, {
        locale: language,
        host: {
          settings: {
            language,
            theme: 'dark',
            themeColor: 'brand',
            autoConnect: false,
            latencyTestMode: 'connect',
            secureDns: '',
            adBlockPrimaryEnabled: false,
          },
          session: 'none',
          login: { password: PASSWORD, data: LOGIN_DATA },
          products: PRODUCTS,
          latencies: LATENCIES,
          avatarDataUrl: AVATAR_DATA_URL,
        },
      });
      try {
        await walk(page, t);
        expect((await hostRecord(page)).unexpected).toEqual([]);
      } finally {
        await context.close();
      }
    });
  }
});
