/**
 * Walks the real page through every screen inside the real window, for the window test's
 * screenshots. The page and the test take turns: the page reports each screen once it is drawn,
 * as a console line "E2E {json}" (the test build copies console lines to standard output), and
 * waits until the test has taken its picture and moved the pointer to the title-bar spot the
 * report named; only then does it go on. A failed step reports "tour-failed" and stops. Each
 * report also names the dictionary texts that the screen shows cut.
 */
import type { TextKey } from '../../src/i18n/dictionaries/en-US';
import { LANGUAGES, type Language } from '../../src/i18n/languages';
import { lookupText, type PlaceholderValues } from '../../src/i18n/lookup';
import type { FakeHost } from '../fakeHost';
import { dictionaryPatternSources, findCutTexts } from '../wholeTexts';

/** The page's language, from the first address (English unless the test asks for another). */
export function tourLanguage(): Language {
  const asked = new URLSearchParams(window.location.search).get('lang');
  return LANGUAGES.find((language) => language === asked) ?? 'en-US';
}

const language = tourLanguage();
const t = (key: TextKey, values?: PlaceholderValues) => lookupText(language, key, values);
const dictionaryTexts = dictionaryPatternSources(language);

function log(kind: string, data: Record<string, unknown> = {}): void {
  console.log(`E2E ${JSON.stringify({ kind, ...data })}`);
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function waitFor<T>(what: string, find: () => T | null | undefined | false, timeoutMs = 10_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = find();
    if (found) {
      return found;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await pause(50);
  }
}

function isShown(element: Element): boolean {
  return element instanceof HTMLElement && element.getClientRects().length > 0;
}

/** An element's name as assistive technology reads it: its label, the labelling elements, or its text. */
function accessibleName(element: Element): string | undefined {
  const labelledBy = element.getAttribute('aria-labelledby');
  if (labelledBy) {
    return labelledBy
      .split(/\s+/)
      .map((id) => document.getElementById(id)?.textContent?.trim() ?? '')
      .join(' ');
  }
  return element.getAttribute('aria-label') ?? element.textContent?.trim();
}

/** The shown element whose accessible name is `name`. */
function named(name: string, selector = 'button, [role], section, input'): HTMLElement | null {
  for (const element of document.querySelectorAll<HTMLElement>(selector)) {
    if (accessibleName(element) === name && isShown(element)) {
      return element;
    }
  }
  return null;
}

async function press(name: string): Promise<void> {
  const button = await waitFor(`the control "${name}"`, () => {
    const found = named(name, 'button');
    return found && !(found as HTMLButtonElement).disabled ? found : null;
  });
  button.click();
}

async function shown(name: string, selector?: string): Promise<HTMLElement> {
  return waitFor(`"${name}" to be shown`, () => named(name, selector));
}

/** Types into a field the way a user does, so that the page's own state follows. */
function fill(input: HTMLInputElement, value: string): void {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function input(placeholder: TextKey): HTMLInputElement {
  const found = document.querySelector<HTMLInputElement>(`input[placeholder="${t(placeholder)}"]`);
  if (!found) {
    throw new Error(`no field ${placeholder}`);
  }
  return found;
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** Waits until the screen is drawn: fonts and pictures loaded, transitions over, two frames painted. */
async function settled(): Promise<void> {
  await document.fonts.ready;
  await waitFor('the pictures to load', () => [...document.images].every((image) => image.complete));
  await pause(450);
  await frame();
  await frame();
}

let step = 0;

/** Reports the screen and waits for the test's pointer at this step's spot on the empty title bar. */
async function screen(name: string): Promise<void> {
  await settled();
  const spot = { x: 60 + 40 * (step % 2), y: 18 };
  const moved = new Promise<void>((resolve) => {
    const onMove = (event: MouseEvent) => {
      if (Math.abs(event.clientX - spot.x) <= 2 && Math.abs(event.clientY - spot.y) <= 2) {
        window.removeEventListener('mousemove', onMove, true);
        resolve();
      }
    };
    window.addEventListener('mousemove', onMove, true);
  });
  // The dictionary texts that this window's fonts show cut, for the test to refuse.
  log('screen', { name, step, pointer: [spot.x, spot.y], cut: findCutTexts(dictionaryTexts) });
  await Promise.race([moved, pause(30_000).then(() => Promise.reject(new Error(`no picture taken of ${name}`)))]);
  step += 1;
}

const callsOf = (host: FakeHost, channel: string) => host.record.calls.filter((call) => call.channel === channel).length;

async function tour(host: FakeHost): Promise<void> {
  await shown(t('login.page.aria'), 'section');
  await screen('login');

  fill(input('login.email.placeholder'), 'mira@example');
  await press(t('login.submit'));
  await shown(t('login.error.noticeTitle'), '[role="status"]');
  await screen('login-error');

  fill(input('login.email.placeholder'), 'mira@example.invalid');
  fill(input('login.password.placeholder'), 'correct horse');
  await press(t('login.submit'));
  await shown(t('home.page.aria'), 'section');
  await screen('home');
  // A refresh that finds the node configuration changed says so in a notice.
  await press(t('home.refresh.aria'));
  await shown(t('notice.dismiss.aria'));
  await screen('home-notice');
  await press(t('notice.dismiss.aria'));

  await press(t('home.mode.switchAria', { mode: t('home.mode.global') }));
  await press(t('home.status.buttonAria', { status: t('home.status.disconnected') }));
  await shown(t('home.status.buttonAria', { status: t('home.status.connected') }));
  const polls = callsOf(host, 'vpn:getTraffic');
  await waitFor('three traffic polls', () => callsOf(host, 'vpn:getTraffic') >= polls + 3);
  await screen('home-connected');

  await press(t('home.node.selectorAria'));
  await shown(t('nodes.page.aria'), 'section');
  await screen('nodes');
  await press(t('nodes.test.aria'));
  await waitFor('the latency upload', () => callsOf(host, 'nodeLatency:uploadResults') === 1);
  await shown(t('nodes.test.aria'));
  await screen('nodes-tested');
  await press(t('nodes.search.show'));
  fill(await waitFor('the search field', () => document.querySelector<HTMLInputElement>('input[type="search"]')), 'hk');
  await screen('nodes-search');
  await press(t('nodes.select.aria', { name: 'Hong Kong 02' }));
  await shown(t('home.page.aria'), 'section');

  await press(t('home.status.buttonAria', { status: t('home.status.connected') }));
  await press(t('home.product.selectorAria'));
  await shown(t('products.page.aria'), 'section');
  await screen('products');
  await press(t('products.store.aria'));
  await shown(t('store.list.aria'));
  await screen('store');
  await press(t('store.back.aria'));
  await press(t('products.back.aria'));

  await press(t('home.settings.aria'));
  const settings = await shown(t('settings.list.aria'));
  await screen('settings');
  settings.scrollTo(0, settings.scrollHeight);
  await screen('settings-bottom');
  await press(t('settings.back.aria'));

  await press(t('home.userCenter.aria'));
  await shown(t('userCenter.page.aria'), 'section');
  await waitFor('the avatar', () => document.querySelector(`img[alt="${t('userCenter.avatar.alt')}"]`));
  await screen('user-center');
  await press(t('userCenter.logout.aria'));
  const dialog = await waitFor('the sign-out dialog', () => document.querySelector<HTMLElement>('[role="dialog"]'));
  await screen('sign-out-dialog');
  await waitFor('the confirm button', () =>
    [...dialog.querySelectorAll<HTMLButtonElement>('button')].find((button) => button.textContent?.trim() === t('userCenter.logoutDialog.confirm')),
  ).then((button) => button.click());
  await shown(t('login.page.aria'), 'section');

  // The sing-box download blocks the whole window while it runs.
  host.emit('singboxDownload:onStatus', { isDownloading: true });
  await waitFor('the download dialog', () => document.querySelector('[role="dialog"]'));
  await screen('download-dialog');
}

export function runTour(host: FakeHost): void {
  tour(host).then(
    () => log('tour-done', { unexpected: host.record.unexpected }),
    (error: unknown) => log('tour-failed', { step, message: error instanceof Error ? error.message : String(error) }),
  );
}
