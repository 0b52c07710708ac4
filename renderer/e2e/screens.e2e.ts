import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { TextKey } from '../src/i18n/dictionaries/en-US';
import type { Language } from '../src/i18n/languages';
import { lookupText, type PlaceholderValues } from '../src/i18n/lookup';
import { hostRecord, LANGUAGES, launchBrowser, openPage, screenshotPath, THEMES, windowedRowNames } from './browser';
import { AVATAR_DATA_URL, NODE_NAMES } from './fixtures';
import { cutDictionaryTexts } from './wholeTexts';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

type Translate = (key: TextKey, values?: PlaceholderValues) => string;
type Step = (page: Page, t: Translate) => Promise<void>;

/** States reached by using a scene, each with a screenshot of its own after the scene's. */
const FOLLOW_UPS: Readonly<Record<string, ReadonlyArray<[string, Step]>>> = {
  login: [
    [
      'login-error',
      async (page, t) => {
        await page.getByRole('textbox', { name: t('login.email.label') }).fill('mira@example');
        await page.getByRole('button', { name: t('login.submit'), exact: true }).click();
        await expect
          .poll(() => page.getByRole('status', { name: t('login.error.noticeTitle') }).textContent())
          .toContain(t('login.error.invalidEmail'));
        expect(await page.getByRole('textbox', { name: t('login.email.label') }).getAttribute('aria-invalid')).toBe('true');
      },
    ],
    [
      // A website link that cannot open says so, and the fields were not at fault.
      'login-link-failed',
      async (page, t) => {
        await page.getByRole('button', { name: t('login.register'), exact: true }).click();
        await expect
          .poll(() => page.getByRole('status', { name: t('login.error.noticeTitle') }).textContent())
          .toContain(t('login.error.openExternalFailed'));
        expect(await page.getByRole('textbox', { name: t('login.email.label') }).getAttribute('aria-invalid')).toBeNull();
      },
    ],
  ],
  nodes: [
    [
      'nodes-search',
      async (page, t) => {
        await page.getByRole('button', { name: t('nodes.search.show') }).click();
        await page.getByRole('searchbox', { name: t('nodes.search.aria') }).fill('hk');
        const names = await page
          .getByRole('group', { name: t('nodes.list.aria') })
          .getByRole('button')
          .evaluateAll((cards) => cards.map((card) => card.getAttribute('aria-label')));
        expect(names).toEqual(['Hong Kong 01', 'Hong Kong 02', 'Osaka via HKIX', 'Relay 03'].map((name) => t('nodes.select.aria', { name })));
      },
    ],
    [
      'nodes-rate-rules',
      async (page) => {
        // Resting on a time-dependent rate shows its table after a moment.
        await page.locator('.node-rate-dynamic-case--has-rule').first().hover();
        await page.locator('.node-dynamic-rule-mask--visible').waitFor();
        expect(await page.locator('.node-dynamic-rule-mask--visible tbody tr').count()).toBe(3);
      },
    ],
  ],
  settings: [
    [
      // The default region in its chosen look: bold, so wider than when it is not chosen.
      'settings-region-chosen',
      async (page, t) => {
        const option = page.getByRole('button', {
          name: t('settings.usageRegion.option.aria', { label: t('settings.usageRegion.option.mainland-china') }),
        });
        await option.click();
        await expect.poll(() => option.getAttribute('aria-pressed')).toBe('true');
      },
    ],
    [
      // The secure DNS field in view, with its example of the form the core takes.
      'settings-secure-dns',
      async (page, t) => {
        const field = page.getByRole('textbox', { name: t('settings.secureDns.inputAria') });
        await field.evaluate((input) => input.scrollIntoView({ block: 'center' }));
        expect(await field.isVisible()).toBe(true);
      },
    ],
    [
      'settings-bottom',
      async (page, t) => {
        await page.getByRole('group', { name: t('settings.list.aria') }).evaluate((list) => list.scrollTo(0, list.scrollHeight));
        expect(
          await page
            .getByRole('button', { name: t('settings.themeColor.option.aria', { color: t('settings.themeColor.option.brand') }) })
            .getAttribute('aria-pressed'),
        ).toBe('true');
      },
    ],
    [
      'settings-reset-dialog',
      async (page, t) => {
        await page.getByRole('button', { name: t('settings.reset.aria') }).click();
        const dialog = page.getByRole('dialog', { name: t('settings.reset.dialog.title') });
        await expect.poll(() => dialog.isVisible()).toBe(true);
        expect(
          await dialog.getByRole('button', { name: t('settings.reset.dialog.cancel') }).evaluate((button) => button === document.activeElement),
        ).toBe(true);
      },
    ],
  ],
  'user-center': [
    [
      'user-center-logout-dialog',
      async (page, t) => {
        await page
          .getByRole('button', { name: t('userCenter.logout.aria') })
          .first()
          .click();
        const dialog = page.getByRole('dialog', { name: t('userCenter.logoutDialog.title') });
        await expect.poll(() => dialog.isVisible()).toBe(true);
        expect(await dialog.getByRole('button', { name: t('userCenter.logoutDialog.confirm') }).isEnabled()).toBe(true);
      },
    ],
  ],
};

/** What each scene of the gallery must show, by role and name, in the page's language. */
const SCENES: ReadonlyArray<[string, (page: Page, t: Translate) => Promise<void>]> = [
  [
    'login',
    async (page, t) => {
      await expect.poll(() => page.getByRole('region', { name: t('login.page.aria') }).isVisible()).toBe(true);
      expect(await page.getByRole('img', { name: t('login.logo.alt') }).isVisible()).toBe(true);
      expect(await page.getByRole('textbox', { name: t('login.email.label') }).isVisible()).toBe(true);
      expect(await page.getByLabel(t('login.password.label'), { exact: true }).isVisible()).toBe(true);
      for (const name of [t('login.password.show'), t('login.forgotPassword'), t('login.submit'), t('login.register')]) {
        expect(await page.getByRole('button', { name, exact: true }).isVisible(), name).toBe(true);
      }
    },
  ],
  [
    'home',
    async (page, t) => {
      await expect.poll(() => page.getByRole('region', { name: t('home.page.aria') }).isVisible()).toBe(true);
      const status = t('home.status.buttonAria', { status: t('home.status.disconnected') });
      expect(await page.getByRole('button', { name: status }).getAttribute('aria-pressed')).toBe('false');
      expect(
        await page
          .getByRole('group', { name: t('home.mode.section.aria') })
          .getByRole('button')
          .count(),
      ).toBe(4);
      expect(await page.getByRole('heading', { name: t('home.modeCard.smart.title') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('home.product.selectorAria') }).isVisible()).toBe(true);
      for (const name of [t('home.userCenter.aria'), t('home.refresh.aria'), t('home.settings.aria')]) {
        expect(await page.getByRole('button', { name, exact: true }).isVisible(), name).toBe(true);
      }
    },
  ],
  [
    'home-connected',
    async (page, t) => {
      const status = t('home.status.buttonAria', { status: t('home.status.connected') });
      await expect.poll(() => page.getByRole('button', { name: status }).getAttribute('aria-pressed')).toBe('true');
      const card = page.getByRole('status', { name: t('home.runtime.card.aria') });
      expect(await card.getByRole('group', { name: t('home.runtime.connectedDuration.aria') }).textContent()).toContain('01:02:05');
      expect(await card.getByRole('img', { name: t('home.runtime.chartImage.aria') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('home.node.selectorAria') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('home.product.selectorAria') }).count()).toBe(0);
    },
  ],
  [
    // A failed start: the ring says so, a notice says why, and the plan stays in reach.
    'home-error',
    async (page, t) => {
      const status = t('home.status.buttonAria', { status: t('home.status.error') });
      await expect.poll(() => page.getByRole('button', { name: status }).isVisible()).toBe(true);
      expect(await page.getByRole('alert').textContent()).toBe(t('home.startFailure.tunnelInUse'));
      expect(await page.getByRole('alert').isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('home.node.selectorAria') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('home.product.selectorAria') }).isVisible()).toBe(true);
    },
  ],
  [
    'home-no-plan',
    async (page, t) => {
      await expect.poll(() => page.getByRole('group', { name: t('home.modeCard.noProduct.aria') }).isVisible()).toBe(true);
      const guide = page.getByRole('group', { name: t('home.productGuide.aria') });
      expect(await guide.getByRole('heading', { name: t('home.productGuide.heading') }).isVisible()).toBe(true);
      expect(await guide.getByRole('button', { name: t('home.productGuide.buttonAria') }).isVisible()).toBe(true);
    },
  ],
  [
    'home-empty-node',
    async (page, t) => {
      const card = page.getByRole('group', { name: t('home.modeCard.emptyNode.aria') });
      await expect.poll(() => card.isVisible()).toBe(true);
      expect(await card.textContent()).toContain(t('home.modeCard.emptyNode.line3'));
    },
  ],
  [
    'nodes',
    async (page, t) => {
      await expect.poll(() => page.getByRole('heading', { name: t('nodes.title'), level: 1 }).isVisible()).toBe(true);
      const list = page.getByRole('group', { name: t('nodes.list.aria') });
      // The selected node, far down the list, was scrolled into view.
      expect(await list.getByRole('button', { name: t('nodes.select.aria', { name: 'Taipei 01' }) }).isVisible()).toBe(true);
      expect(await windowedRowNames(list)).toEqual(NODE_NAMES.map((name) => t('nodes.select.aria', { name })));
      expect(await page.getByRole('button', { name: t('nodes.search.show') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('nodes.test.aria') }).isEnabled()).toBe(true);
    },
  ],
  [
    'products',
    async (page, t) => {
      await expect.poll(() => page.getByRole('heading', { name: t('products.title'), level: 1 }).isVisible()).toBe(true);
      expect(
        await page
          .getByRole('group', { name: t('products.list.aria') })
          .getByRole('button')
          .count(),
      ).toBe(2);
      expect(await page.getByRole('button', { name: t('products.store.aria') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('products.back.aria') }).isVisible()).toBe(true);
    },
  ],
  [
    'store',
    async (page, t) => {
      await expect.poll(() => page.getByRole('heading', { name: t('store.title'), level: 1 }).isVisible()).toBe(true);
      const list = page.getByRole('group', { name: t('store.list.aria') });
      expect(await list.getByRole('article').count()).toBe(3);
      expect(await list.getByRole('button', { name: t('store.order.aria') }).count()).toBe(3);
      // Nothing of a description's script ran, and no description is unnamed.
      expect(await page.evaluate(() => (window as unknown as { __descriptionScriptRan?: boolean }).__descriptionScriptRan)).toBeUndefined();
    },
  ],
  [
    'store-error',
    async (page, t) => {
      await expect.poll(() => page.getByText(t('store.error.title')).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('store.error.retry') }).isVisible()).toBe(true);
    },
  ],
  [
    'settings',
    async (page, t) => {
      await expect.poll(() => page.getByRole('group', { name: t('settings.list.aria') }).isVisible()).toBe(true);
      for (const key of [
        'settings.autoConnect.aria',
        'settings.usageRegion.aria',
        'settings.adBlock.aria',
        'settings.privacy.aria',
        'settings.secureDns.aria',
        'settings.latency.aria',
        'settings.themeColor.aria',
        'settings.theme.aria',
        'settings.language.aria',
      ] as const) {
        expect(await page.getByRole('region', { name: t(key), exact: true }).count(), key).toBe(1);
      }
      const secureDns = page.getByRole('textbox', { name: t('settings.secureDns.inputAria') });
      expect(await secureDns.getAttribute('placeholder')).toBe(t('settings.secureDns.placeholder'));
      expect(await page.getByText(t('settings.buildInfo', { datetime: '2026.05.15 17:40' })).count()).toBe(1);
    },
  ],
  [
    'user-center',
    async (page, t) => {
      await expect.poll(() => page.getByRole('img', { name: t('userCenter.avatar.alt') }).isVisible()).toBe(true);
      for (const key of [
        'userCenter.profile.aria',
        'userCenter.balance.aria',
        'userCenter.affiliate.aria',
        'userCenter.billing.aria',
        'userCenter.ticket.aria',
      ] as const) {
        expect(await page.getByRole('region', { name: t(key), exact: true }).isVisible(), key).toBe(true);
      }
      expect(await page.getByText('12.50 USD').isVisible()).toBe(true);
      for (const key of ['userCenter.balance.recharge.aria', 'userCenter.affiliate.center.aria', 'userCenter.billing.center.aria'] as const) {
        expect(await page.getByRole('button', { name: t(key) }).isVisible(), key).toBe(true);
      }
      expect(await page.getByRole('button', { name: t('userCenter.affiliate.copyLink') }).isEnabled()).toBe(true);
      expect(await page.getByRole('button', { name: t('userCenter.logout.aria') }).isVisible()).toBe(true);
    },
  ],
  [
    'notice',
    async (page, t) => {
      await expect.poll(() => page.getByRole('status', { name: t('billing.notice.title') }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: t('notice.dismiss.aria') }).isVisible()).toBe(true);
    },
  ],
  [
    'download-dialog',
    async (page, t) => {
      await expect.poll(() => page.getByRole('dialog', { name: t('singbox.downloadDialog.title') }).isVisible()).toBe(true);
    },
  ],
];

/** Waits until every picture on the page has loaded or failed, so that none is caught half drawn. */
async function settle(page: Page): Promise<void> {
  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
}

describe('every screen', () => {
  for (const language of LANGUAGES) {
    for (const theme of THEMES) {
      it(`is drawn and named in ${language}, ${theme}`, async () => {
        const t: Translate = (key, values) => lookupText(language as Language, key, values);
        const { context, page } = await openPage(browser, {
          locale: language,
          colorScheme: theme,
          path: `e2e/gallery/gallery.html?theme=${theme}#login`,
          host: {
            settings: { language, theme, themeColor: 'brand', autoConnect: true, usageRegion: 'russia', latencyTestMode: 'connect', secureDns: '' },
            session: 'none',
            avatarDataUrl: AVATAR_DATA_URL,
            openExternalFails: true,
          },
        });
        try {
          for (const [scene, check] of SCENES) {
            await page.evaluate((name) => {
              window.location.hash = name;
            }, scene);
            await page.locator(`[data-scene="${scene}"]`).waitFor({ state: 'attached' });
            // The pointer rests on the title bar, so no hover look from an earlier scene shows.
            await page.mouse.move(120, 10);
            await check(page, t);
            await settle(page);
            await page.screenshot({ path: screenshotPath(`${scene}-${language}-${theme}`), animations: 'disabled' });
            expect.soft(await cutDictionaryTexts(page, language), `${scene} in ${language}, ${theme}`).toEqual([]);
            for (const [name, step] of FOLLOW_UPS[scene] ?? []) {
              await step(page, t);
              await settle(page);
              await page.screenshot({ path: screenshotPath(`${name}-${language}-${theme}`), animations: 'disabled' });
              expect.soft(await cutDictionaryTexts(page, language), `${name} in ${language}, ${theme}`).toEqual([]);
            }
          }
          expect((await hostRecord(page)).unexpected).toEqual([]);
        } finally {
          await context.close();
        }
      });
    }
  }
});

describe('the connected ring', () => {
  it('breathes three times through its glow layer, then rests on a still glow; under reduced motion it never moves', async () => {
    const { context, page } = await openPage(browser, {
      locale: 'en-US',
      path: 'e2e/gallery/gallery.html#home-connected',
      host: { settings: { language: 'en-US', theme: 'dark', themeColor: 'brand' }, session: 'none' },
    });
    try {
      await page.locator('.home-status-ring--connected').waitFor();
      // Every animation of the document: what moves, how often, and which properties.
      const animations = () =>
        page.evaluate(() =>
          document.getAnimations().map((animation) => {
            const properties = (animation.effect as KeyframeEffect)
              .getKeyframes()
              .flatMap((frame) => Object.keys(frame).filter((key) => !['offset', 'computedOffset', 'easing', 'composite'].includes(key)));
            return {
              name: (animation as CSSAnimation).animationName,
              iterations: animation.effect?.getTiming().iterations,
              properties: [...new Set(properties)],
            };
          }),
        );
      expect(await animations()).toEqual([{ name: 'home-ring-breathe', iterations: 3, properties: ['opacity'] }]);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await expect.poll(animations).toEqual([]);
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      await expect.poll(animations).toHaveLength(1);

      // Once the breaths are over nothing moves, and the ring keeps its glow.
      await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
      expect(await animations()).toEqual([]);
      const look = await page.evaluate(() => {
        const ring = document.querySelector('.home-status-ring--connected') as HTMLElement;
        return {
          glow: getComputedStyle(ring).boxShadow,
          layer: getComputedStyle(ring, '::after').opacity,
          // Cards lie on the flat screen gradient: a backdrop blur there blurs nothing and costs a pass a frame.
          blurredCards: [...document.querySelectorAll('.app-card, .selectable-card')].filter(
            (card) => getComputedStyle(card).backdropFilter !== 'none',
          ).length,
        };
      });
      expect(look).toMatchObject({ layer: '0', blurredCards: 0 });
      expect(look.glow).toMatch(/rgba\(31, 233, 150/);
    } finally {
      await context.close();
    }
  });
});
