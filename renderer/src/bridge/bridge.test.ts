import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it, vi } from 'vitest';
import { createAppApi, installAppApi } from './app';
import { CHANNELS } from './channels';
import { invokeChannel, subscribeEvent, type ViewhostInternals } from './client';
import { deferred, installFakeCore, ok } from '../testing/fakeCore';
import type { AppApi } from './types';

type Member = (app: AppApi) => Promise<unknown>;
const NONE = Symbol('no payload');

// Every calling member: what the page sends on the wire.
const members: Array<[string, Member, string, unknown]> = [
  ['openExternal', (a) => a.openExternal({ url: 'https://x.test/' }), 'app:openExternal', { url: 'https://x.test/' }],
  ['getAvatar', (a) => a.getAvatar({ email: 'a@b.c', size: 200 }), 'app:getAvatar', { email: 'a@b.c', size: 200 }],
  ['consumeStartupAutoRefresh', (a) => a.consumeStartupAutoRefresh(), 'app:consumeStartupAutoRefresh', NONE],
  ['notifyBootstrapComplete', (a) => a.notifyBootstrapComplete(), 'app:notifyBootstrapComplete', NONE],
  ['auth.login', (a) => a.auth.login({ email: 'a@b.c', password: ' p ' }), 'auth:login', { email: 'a@b.c', password: ' p ' }],
  ['auth.getSession', (a) => a.auth.getSession(), 'auth:getSession', NONE],
  ['auth.refreshSession()', (a) => a.auth.refreshSession(), 'auth:refreshSession', NONE],
  [
    'auth.refreshSession(check)',
    (a) => a.auth.refreshSession({ checkRuntimeConfigChange: true }),
    'auth:refreshSession',
    { checkRuntimeConfigChange: true },
  ],
  ['auth.getAutoAuth', (a) => a.auth.getAutoAuth({ redirectPath: 'affiliates.php' }), 'auth:getAutoAuth', { redirectPath: 'affiliates.php' }],
  ['auth.logout', (a) => a.auth.logout(), 'auth:logout', NONE],
  ['product.list', (a) => a.product.list(), 'product:list', NONE],
  ['singboxDownload.getStatus', (a) => a.singboxDownload.getStatus(), 'singboxDownload:getStatus', NONE],
  ['vpn.start', (a) => a.vpn.start({ profileId: 'default' }), 'vpn:start', { profileId: 'default' }],
  ['vpn.stop', (a) => a.vpn.stop(), 'vpn:stop', NONE],
  ['vpn.toggle', (a) => a.vpn.toggle({ profileId: 'n1' }), 'vpn:toggle', { profileId: 'n1' }],
  ['vpn.getStatus', (a) => a.vpn.getStatus(), 'vpn:getStatus', NONE],
  ['vpn.getTraffic', (a) => a.vpn.getTraffic(), 'vpn:getTraffic', NONE],
  ['nodeLatency.test', (a) => a.nodeLatency.test({ nodeIds: ['a', 'b'] }), 'nodeLatency:test', { nodeIds: ['a', 'b'] }],
  [
    'nodeLatency.uploadResults',
    (a) => a.nodeLatency.uploadResults({ tested_at: 5, latencies: { a: 10, b: null } }),
    'nodeLatency:uploadResults',
    { tested_at: 5, latencies: { a: 10, b: null } },
  ],
  ['settings.get', (a) => a.settings.get(), 'settings:get', NONE],
  ['settings.set', (a) => a.settings.set({ theme: 'light' }), 'settings:set', { theme: 'light' }],
  ['selection.get', (a) => a.selection.get(), 'selection:get', NONE],
  ['selection.set', (a) => a.selection.set({ productSid: 7, nodeId: 'n' }), 'selection:set', { productSid: 7, nodeId: 'n' }],
  ['windowControls.minimize', (a) => a.windowControls.minimize(), 'window:minimize', NONE],
  ['windowControls.toggleMaximize', (a) => a.windowControls.toggleMaximize(), 'window:toggleMaximize', NONE],
  ['windowControls.close', (a) => a.windowControls.close(), 'window:close', NONE],
  ['windowControls.isMaximized', (a) => a.windowControls.isMaximized(), 'window:isMaximized', NONE],
];

/** Internals whose invoke records the raw argument object, to see the request exactly as sent. */
function recordingInternals(...answer: unknown[]) {
  const reply = answer.length > 0 ? answer[0] : ok(null);
  const sent: Array<[string, unknown]> = [];
  const internals: ViewhostInternals = {
    invoke: (command, args) => {
      sent.push([command, JSON.parse(JSON.stringify(args))]);
      return Promise.resolve(reply);
    },
    transformCallback: () => 1,
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
  };
  window.__VIEWHOST_INTERNALS__ = internals;
  return sent;
}

describe('window.app members', () => {
  it('send each channel with its payload, and no payload key when there is none', async () => {
    const sent = recordingInternals();
    const app = createAppApi();
    for (const [name, call, channel, payload] of members) {
      sent.length = 0;
      await call(app);
      const request = payload === NONE ? { channel } : { channel, payload };
      expect(sent, name).toEqual([['ipc_invoke', { request }]]);
    }
  });

  it('cover every call of the channel table exactly once', () => {
    const calls = Object.values(CHANNELS).filter((name) => !name.includes(':on'));
    expect(calls).toHaveLength(26);
    expect(new Set(members.map(([, , channel]) => channel))).toEqual(new Set(calls));
  });

  it('call exactly the channels that the core registers', () => {
    // The core's one table of channels: a row is {"wire name", handler}.
    const table = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/lib/channels/channel_table.cpp'), 'utf8');
    const rows = table.slice(table.indexOf('k_channel_rows[] = {'), table.indexOf('};', table.indexOf('k_channel_rows[] = {')));
    const registered = [...rows.matchAll(/\{"([^"]+)", \w+\}/g)].map((match) => match[1]);
    const calls = Object.values(CHANNELS).filter((name) => !name.includes(':on'));
    expect(registered).toHaveLength(26);
    expect([...registered].sort()).toEqual([...calls].sort());
  });

  it('subscribe each event member to its event and hand the handler the payload itself', async () => {
    const core = installFakeCore();
    const app = window.app;
    const events: Array<[(h: (p: unknown) => void) => () => void, string]> = [
      [app.singboxDownload.onStatus as never, 'singboxDownload:onStatus'],
      [app.vpn.onStatus as never, 'vpn:onStatus'],
      [app.selection.onChange as never, 'selection:onChange'],
      [app.windowControls.onMaximizeChange as never, 'window:onMaximizeChange'],
      [app.windowControls.onCloseRequested as never, 'window:onCloseRequested'],
    ];
    for (const [subscribe, event] of events) {
      const handler = vi.fn();
      const unsubscribe = subscribe(handler);
      await Promise.resolve();
      core.emit(event, { isMaximized: true });
      expect(handler, event).toHaveBeenCalledWith({ isMaximized: true });
      unsubscribe();
      expect(core.listenerCount(event), event).toBe(0);
    }
  });
});

describe('invokeChannel', () => {
  it('leaves out a payload that is undefined but keeps null and falsy values', async () => {
    const sent = recordingInternals();
    await invokeChannel('settings:set', undefined);
    await invokeChannel('settings:set', null);
    await invokeChannel('settings:set', 0);
    expect(sent.map(([, args]) => args)).toEqual([
      { request: { channel: 'settings:set' } },
      { request: { channel: 'settings:set', payload: null } },
      { request: { channel: 'settings:set', payload: 0 } },
    ]);
  });

  it('resolves with the envelope and rejects replies that are not one', async () => {
    const cases: Array<[unknown, 'resolve' | 'reject']> = [
      [{ ok: true, data: { a: 1 }, error: null }, 'resolve'],
      [{ ok: false, data: null, error: { code: 'X', message: 'm', details: { reason: 'r' } } }, 'resolve'],
      [undefined, 'reject'],
      ['{"ok":true}', 'reject'],
      [{ ok: 'yes', data: null, error: null }, 'reject'],
      [{ ok: false, data: null, error: null }, 'reject'],
      [{ ok: false, data: null, error: { code: 5, message: 'm' } }, 'reject'],
    ];
    for (const [reply, outcome] of cases) {
      recordingInternals(reply);
      const result = invokeChannel('vpn:getStatus');
      if (outcome === 'resolve') {
        await expect(result, JSON.stringify(reply)).resolves.toEqual(reply);
      } else {
        await expect(result, JSON.stringify(reply)).rejects.toThrow('Malformed reply on vpn:getStatus');
      }
    }
  });

  it('passes a rejected invoke on to the caller', async () => {
    window.__VIEWHOST_INTERNALS__ = { ...fakeInternals(), invoke: () => Promise.reject(new Error('unreadable')) };
    await expect(invokeChannel('vpn:getStatus')).rejects.toThrow('unreadable');
  });
});

function fakeInternals(overrides: Partial<ViewhostInternals> = {}): ViewhostInternals {
  return {
    invoke: () => Promise.resolve(ok(null)),
    transformCallback: () => 1,
    listen: () => Promise.resolve(1),
    unlisten: () => undefined,
    ...overrides,
  };
}

describe('subscribeEvent', () => {
  it('stops the listener once the listen finishes when unsubscribed before that', async () => {
    const listen = deferred<unknown>();
    const unlisten = vi.fn();
    let callback: ((message: unknown) => void) | undefined;
    window.__VIEWHOST_INTERNALS__ = fakeInternals({
      transformCallback: (fn) => {
        callback = fn;
        return 9;
      },
      listen: () => listen.promise,
      unlisten,
    });
    const handler = vi.fn();
    const unsubscribe = subscribeEvent('vpn:onStatus', handler);
    expect(unsubscribe()).toBeUndefined();
    expect(unlisten).not.toHaveBeenCalled();

    listen.resolve(42);
    await listen.promise;
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(unlisten).toHaveBeenCalledWith('vpn:onStatus', 42);

    // An event already on its way is not handed to a subscriber that has left.
    callback?.({ event: 'vpn:onStatus', id: 42, payload: { state: 'connected' } });
    expect(handler).not.toHaveBeenCalled();
    unsubscribe();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('logs one console error with the event name when the listen fails', async () => {
    const failure = new Error('listen refused');
    window.__VIEWHOST_INTERNALS__ = fakeInternals({ listen: () => Promise.reject(failure) });
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const unsubscribe = subscribeEvent('selection:onChange', vi.fn());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith('[viewhost-bridge] Failed to subscribe to selection:onChange', failure);
    expect(() => unsubscribe()).not.toThrow();
  });

  it('ignores a failing unlisten', async () => {
    window.__VIEWHOST_INTERNALS__ = fakeInternals({
      unlisten: () => Promise.reject(new Error('gone')),
    });
    const unsubscribe = subscribeEvent('window:onMaximizeChange', vi.fn());
    await Promise.resolve();
    await Promise.resolve();
    expect(() => unsubscribe()).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});

describe('installAppApi', () => {
  it('installs window.app only inside the desktop host', () => {
    delete window.__VIEWHOST_INTERNALS__;
    expect(installAppApi()).toBe(false);
    expect(window.app).toBeUndefined();

    window.__VIEWHOST_INTERNALS__ = fakeInternals();
    expect(installAppApi()).toBe(true);
    expect(Object.keys(window.app)).toEqual([
      'openExternal',
      'getAvatar',
      'consumeStartupAutoRefresh',
      'notifyBootstrapComplete',
      'auth',
      'product',
      'singboxDownload',
      'vpn',
      'nodeLatency',
      'settings',
      'selection',
      'windowControls',
    ]);
  });

  it('talks only to a host object it is given, calls and events alike', async () => {
    const injected = vi.fn(() => Promise.resolve(ok(null)));
    window.__VIEWHOST_INTERNALS__ = fakeInternals({ invoke: injected });
    const given = { invoke: vi.fn(() => Promise.resolve(ok({ isMaximized: true }))), listen: vi.fn(() => Promise.resolve(3)) };
    expect(installAppApi(fakeInternals(given))).toBe(true);
    expect(await window.app.windowControls.isMaximized()).toEqual(ok({ isMaximized: true }));
    window.app.vpn.onStatus(() => undefined);
    expect(given.invoke).toHaveBeenCalledWith('ipc_invoke', { request: { channel: 'window:isMaximized' } });
    expect(given.listen).toHaveBeenCalledWith('vpn:onStatus', 1);
    expect(injected).not.toHaveBeenCalled();
  });
});
