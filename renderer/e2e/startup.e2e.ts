import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { channelsCalled, hostRecord, launchBrowser, openPage } from './browser';
import type { FakeHostOptions, FakeHostRecord } from './fakeHost';

/** The cached account: one plan with two nodes, and a stored choice of the second node. */
const ACCOUNT = {
  user: { email: 'user@example.test', name: 'Test User', numDueInvoices: 0 },
  packages: [
    {
      sid: 4,
      package_name: 'Plan',
      node: [
        { id: 'n1', name: 'One' },
        { id: 'n2', name: 'Two' },
      ],
    },
  ],
  purchasableProducts: [],
  dynamicRateCases: {},
  serverTimezone: '+08:00',
};
const SELECTION = { modeKey: 'mode.smart', productSid: 4, nodeId: 'n2' };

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

/** Opens the page on a fake core and waits until start-up has nothing left in flight. */
async function startUp(host: FakeHostOptions, settled: (channels: string[]) => boolean): Promise<FakeHostRecord> {
  const opened = await openPage(browser, { locale: 'en-US', host });
  context = opened.context;
  const page: Page = opened.page;
  await expect
    .poll(async () => {
      const current = await hostRecord(page);
      return current.inFlight === 0 && settled(current.calls.map((call) => call.channel));
    })
    .toBe(true);
  // One more round trip: whatever the last reply set off has been sent by now.
  return hostRecord(page);
}

const settingsFor = (autoConnect: boolean) => ({ theme: 'dark', themeColor: 'brand', language: 'en-US', autoConnect });

// The calls that make up the start-up sequence; the mount reads of the other state interleave.
const SEQUENCE = ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession', 'vpn:start'];
const sequenceOf = (calls: FakeHostRecord['calls']) => calls.map((call) => call.channel).filter((channel) => SEQUENCE.includes(channel));
const settingsReadAfterRefresh = (channels: string[]) =>
  channels.includes('auth:refreshSession') && channels.lastIndexOf('settings:get') > channels.indexOf('auth:refreshSession');

describe('start-up calls in the browser', () => {
  it('with a cached session and automatic connection: refresh, then connect with the stored node', async () => {
    const { calls, unexpected } = await startUp({ session: ACCOUNT, selection: SELECTION, settings: settingsFor(true) }, (channels) =>
      channels.includes('vpn:start'),
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE);
    const channels = calls.map((call) => call.channel);
    // The automatic connection follows a fresh read of the setting, after the refresh.
    const refresh = channels.indexOf('auth:refreshSession');
    expect(channels.slice(refresh, channels.indexOf('vpn:start'))).toContain('settings:get');
    expect(calls[refresh]).not.toHaveProperty('payload');
    expect(calls.find((call) => call.channel === 'vpn:start')?.payload).toEqual({ profileId: 'n2' });
    expect(unexpected).toEqual([]);
  });

  it('with a cached session and automatic connection off: refresh only', async () => {
    const { calls, unexpected } = await startUp({ session: ACCOUNT, selection: SELECTION, settings: settingsFor(false) }, settingsReadAfterRefresh);
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 4));
    expect(unexpected).toEqual([]);
  });

  it('with a cached session in a page loaded again in the same process: restore only', async () => {
    const { calls, unexpected } = await startUp(
      { session: ACCOUNT, selection: SELECTION, shouldRefresh: false, settings: settingsFor(true) },
      (channels) => channels.includes('app:notifyBootstrapComplete'),
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 3));
    expect(unexpected).toEqual([]);
  });

  it('without a cached session: no refresh, even though one is due', async () => {
    const { calls, unexpected } = await startUp({ session: 'none', settings: settingsFor(true) }, (channels) =>
      channels.includes('app:notifyBootstrapComplete'),
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 3));
    expect(unexpected).toEqual([]);
  });
});

describe('the first screen', () => {
  // The scripts of the screens a start never shows first.
  const LATER_SCREENS = ['NodesScreen', 'ProductsScreen', 'StoreScreen', 'SettingsScreen', 'UserCenterScreen'];
  const laterScript = new RegExp(`/assets/(${LATER_SCREENS.join('|')})-[^/]*\\.js$`);

  it.each([
    ['the sign-in screen', 'none', '.login-submit'],
    ['the home screen', ACCOUNT, '.home-status-ring'],
  ] as const)("%s is drawn and reported without the other screens' scripts, which the page then asks for", async (_, session, shown) => {
    const asked = new Set<string>();
    const opened = await openPage(browser, {
      locale: 'en-US',
      host: { settings: settingsFor(false), session, shouldRefresh: false, selection: SELECTION },
      refuse: laterScript,
      onRequest: (url) => {
        const name = laterScript.exec(url)?.[1];
        if (name !== undefined) {
          asked.add(name);
        }
      },
    });
    context = opened.context;
    await opened.page.locator(shown).waitFor();
    expect(await channelsCalled(opened.page)).toContain('app:notifyBootstrapComplete');
    await expect.poll(() => [...asked].sort()).toEqual([...LATER_SCREENS].sort());
  });
});
