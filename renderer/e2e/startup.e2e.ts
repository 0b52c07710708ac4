import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { fakeHostScript, type FakeHostOptions } from './fakeHost';
import { openIsolatedPage, startPageHarness, type PageHarness } from './harness';

interface FakeHostRecord {
  calls: Array<{ channel: string; payload?: unknown }>;
  unexpected: string[];
  state: { inFlight: number };
}

let harness: PageHarness | undefined;
let context: BrowserContext | undefined;

beforeAll(async () => {
  harness = await startPageHarness();
});

afterAll(async () => {
  await harness?.close();
});

afterEach(async () => {
  await context?.close();
  context = undefined;
});

const record = (page: Page) => page.evaluate(() => (window as unknown as { __fakeHost: FakeHostRecord }).__fakeHost);

/** Opens the page on a fake core and waits until start-up has nothing left in flight. */
async function startUp(host: FakeHostOptions, settled: (channels: string[]) => boolean): Promise<FakeHostRecord> {
  if (!harness) {
    throw new Error('the page harness did not start');
  }
  const opened = await openIsolatedPage(harness, { initScript: fakeHostScript(host) });
  context = opened.context;
  const page = opened.page;
  await expect
    .poll(async () => {
      const current = await record(page);
      return current.state.inFlight === 0 && settled(current.calls.map((call) => call.channel));
    })
    .toBe(true);
  // One more round trip: whatever the last reply set off has been sent by now.
  return record(page);
}

// The calls that make up the start-up sequence; the mount reads of the other state interleave.
const SEQUENCE = ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession', 'vpn:start'];
const sequenceOf = (calls: FakeHostRecord['calls']) => calls.map((call) => call.channel).filter((channel) => SEQUENCE.includes(channel));
const settingsReadAfterRefresh = (channels: string[]) =>
  channels.includes('auth:refreshSession') && channels.lastIndexOf('settings:get') > channels.indexOf('auth:refreshSession');

describe('start-up calls in the browser', () => {
  it('with a cached session and automatic connection: refresh, then connect with the stored node', async () => {
    const { calls, unexpected } = await startUp(
      { session: 'cached', settings: { theme: 'dark', themeColor: 'brand', language: 'en-US', autoConnect: true } },
      (channels) => channels.includes('vpn:start'),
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
    const { calls, unexpected } = await startUp(
      { session: 'cached', settings: { theme: 'dark', themeColor: 'brand', language: 'en-US', autoConnect: false } },
      settingsReadAfterRefresh,
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 4));
    expect(unexpected).toEqual([]);
  });

  it('with a cached session in a page loaded again in the same process: restore only', async () => {
    const { calls, unexpected } = await startUp(
      { session: 'cached', shouldRefresh: false, settings: { theme: 'dark', themeColor: 'brand', language: 'en-US', autoConnect: true } },
      (channels) => channels.includes('app:notifyBootstrapComplete'),
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 3));
    expect(unexpected).toEqual([]);
  });

  it('without a cached session: no refresh, even though one is due', async () => {
    const { calls, unexpected } = await startUp(
      { session: 'none', settings: { theme: 'dark', themeColor: 'brand', language: 'en-US', autoConnect: true } },
      (channels) => channels.includes('app:notifyBootstrapComplete'),
    );
    expect(sequenceOf(calls)).toEqual(SEQUENCE.slice(0, 3));
    expect(unexpected).toEqual([]);
  });
});
