import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, installFakeCore, ok, type ChannelHandler } from '../testing/fakeCore';
import { advance } from '../testing/timers';
import { readRememberedEmail, rememberEmail, removeLegacyCredentials } from './rememberedEmail';
import { RELOGIN_CODES, useSession } from './useSession';

const SESSION = {
  user: { email: 'a@b.c', name: 'A', numDueInvoices: 0 },
  packages: [{ sid: 1, node: [] }],
  purchasableProducts: [{ pid: 3 }],
  dynamicRateCases: { '1': { name: 'Night' } },
  serverTimezone: ' +08:00 ',
  ignored: true,
};
const REFRESHED = { ...SESSION, user: { email: 'a@b.c', name: 'A (fresh)', numDueInvoices: 2.7 } };

function mountSession(handlers: Record<string, ChannelHandler>) {
  const core = installFakeCore({
    'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: true }),
    'auth:getSession': () => ok(null),
    'app:notifyBootstrapComplete': () => ok(null),
    ...handlers,
  });
  const isMountedRef = { current: true };
  const callbacks = {
    isMountedRef,
    onApplyAuthenticatedSelectionState: vi.fn(async (_state: unknown) => {}),
    onStartupAutoConnect: vi.fn(async () => {}),
    onResetApplicationState: vi.fn(),
    onRuntimeConfigChanged: vi.fn(),
    onDueInvoicesDetected: vi.fn(),
  };
  const hook = renderHook(() => useSession(callbacks));
  const unmount = () => {
    isMountedRef.current = false;
    hook.unmount();
  };
  return { core, callbacks, result: hook.result, unmount };
}

const channels = (core: { calls: Array<{ channel: string }> }) => core.calls.map((call) => call.channel);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  window.localStorage.clear();
});

describe('start-up', () => {
  const cases: Array<{
    name: string;
    handlers: Record<string, ChannelHandler>;
    calls: string[];
    authState: string;
    autoConnect: boolean;
  }> = [
    {
      name: 'cached session, refresh due, automatic connection on',
      handlers: {
        'auth:getSession': () => ok(SESSION),
        'auth:refreshSession': () => ok(REFRESHED),
        'settings:get': () => ok({ autoConnect: true }),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession', 'settings:get'],
      authState: 'verified',
      autoConnect: true,
    },
    {
      name: 'cached session, refresh due, automatic connection off',
      handlers: {
        'auth:getSession': () => ok(SESSION),
        'auth:refreshSession': () => ok(REFRESHED),
        'settings:get': () => ok({ autoConnect: false }),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession', 'settings:get'],
      authState: 'verified',
      autoConnect: false,
    },
    {
      name: 'settings unreadable: no automatic connection',
      handlers: {
        'auth:getSession': () => ok(SESSION),
        'auth:refreshSession': () => ok(REFRESHED),
        'settings:get': () => Promise.reject(new Error('gone')),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession', 'settings:get'],
      authState: 'verified',
      autoConnect: false,
    },
    {
      name: 'refresh fails for a network reason: signed in from the cache, no connection',
      handlers: {
        'auth:getSession': () => ok(SESSION),
        'auth:refreshSession': () => fail('API_NETWORK_ERROR'),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete', 'auth:refreshSession'],
      authState: 'cached',
      autoConnect: false,
    },
    {
      name: 'page loaded again in the same process: restore only',
      handlers: {
        'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: false }),
        'auth:getSession': () => ok(SESSION),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete'],
      authState: 'cached',
      autoConnect: false,
    },
    {
      name: 'no cached session: no refresh even when one is due',
      handlers: {},
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete'],
      authState: 'anonymous',
      autoConnect: false,
    },
    {
      name: 'every start-up call fails: still anonymous, and the window is still revealed',
      handlers: {
        'app:consumeStartupAutoRefresh': () => Promise.reject(new Error('gone')),
        'auth:getSession': () => fail('APP_STORE_READ_FAILED'),
        'app:notifyBootstrapComplete': () => Promise.reject(new Error('gone')),
      },
      calls: ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete'],
      authState: 'anonymous',
      autoConnect: false,
    },
  ];

  it.each(cases)('$name', async ({ handlers, calls, authState, autoConnect }) => {
    const { core, callbacks, result } = mountSession(handlers);
    expect(result.current.isBootstrapping).toBe(true);
    await advance();
    expect(channels(core)).toEqual(calls);
    expect(result.current.authState).toBe(authState);
    expect(callbacks.onStartupAutoConnect).toHaveBeenCalledTimes(autoConnect ? 1 : 0);
    // The start-up refresh sends no payload at all.
    expect(core.callsOf('auth:refreshSession').every((call) => !call.hasPayload)).toBe(true);
  });

  it('restores the snapshot, applies the selection before reporting signed in, and shows the due invoices of the refresh', async () => {
    const selectionApplied = deferred<void>();
    const { callbacks, result } = mountSession({
      'auth:getSession': () => ok(SESSION),
      'auth:refreshSession': () => ok(REFRESHED),
      'settings:get': () => ok({ autoConnect: false }),
    });
    callbacks.onApplyAuthenticatedSelectionState.mockImplementationOnce(() => selectionApplied.promise);
    await advance();
    // Nobody sees the snapshot or a signed-in state until the selection is applied.
    expect(result.current.currentUser).toBeNull();
    expect(result.current.authState).toBe('bootstrapping');
    expect(callbacks.onApplyAuthenticatedSelectionState).toHaveBeenCalledWith({
      dynamicRateCases: SESSION.dynamicRateCases,
      packages: SESSION.packages,
      serverTimezone: '+08:00',
      storeAccountData: expect.any(Function),
    });
    selectionApplied.resolve();
    await advance();
    expect(result.current.authState).toBe('verified');
    expect(result.current.currentUser).toEqual(REFRESHED.user);
    expect(result.current.purchasableProducts).toEqual(SESSION.purchasableProducts);
    expect(callbacks.onDueInvoicesDetected).toHaveBeenCalledExactlyOnceWith(2);
  });

  it('asks for the session without waiting for the refresh answer, and still reads that answer first', async () => {
    const refresh = deferred<ReturnType<typeof ok>>();
    const { core, result } = mountSession({
      'app:consumeStartupAutoRefresh': () => refresh.promise,
      'auth:getSession': () => ok(SESSION),
      'auth:refreshSession': () => ok(REFRESHED),
      'settings:get': () => ok({ autoConnect: false }),
    });
    await advance();
    expect(channels(core)).toEqual(['app:consumeStartupAutoRefresh', 'auth:getSession']);
    // The session answer alone does not end the start-up.
    expect(result.current.authState).toBe('bootstrapping');
    refresh.resolve(ok({ shouldRefresh: true }));
    await advance();
    expect(channels(core)).toEqual([
      'app:consumeStartupAutoRefresh',
      'auth:getSession',
      'app:notifyBootstrapComplete',
      'auth:refreshSession',
      'settings:get',
    ]);
  });

  it('stops after the session read when the page went away meanwhile', async () => {
    const session = deferred<ReturnType<typeof ok>>();
    const { core, callbacks, unmount } = mountSession({ 'auth:getSession': () => session.promise });
    await advance();
    unmount();
    session.resolve(ok(SESSION));
    await advance();
    expect(callbacks.onApplyAuthenticatedSelectionState).not.toHaveBeenCalled();
    expect(channels(core)).toEqual(['app:consumeStartupAutoRefresh', 'auth:getSession']);
  });
});

describe('refreshSessionInBackground', () => {
  async function signedIn(handlers: Record<string, ChannelHandler>) {
    const mounted = mountSession({
      'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: false }),
      'auth:getSession': () => ok(SESSION),
      'auth:logout': () => ok(null),
      ...handlers,
    });
    await advance();
    expect(mounted.result.current.authState).toBe('cached');
    return mounted;
  }

  it('runs one refresh at a time and marks its success for 2,000 ms', async () => {
    const reply = deferred<ReturnType<typeof ok>>();
    const { core, result } = await signedIn({ 'auth:refreshSession': () => reply.promise });
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true });
      second = result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true });
    });
    expect(await second).toBe(false);
    expect(result.current.isSessionRefreshing).toBe(true);
    expect(core.callsOf('auth:refreshSession')).toEqual([
      { channel: 'auth:refreshSession', payload: { checkRuntimeConfigChange: true }, hasPayload: true },
    ]);
    reply.resolve(ok(REFRESHED));
    await advance();
    expect(await first).toBe(true);
    expect(result.current).toMatchObject({ authState: 'verified', isSessionRefreshing: false, isSessionRefreshSucceeded: true });
    await advance(1999);
    expect(result.current.isSessionRefreshSucceeded).toBe(true);
    await advance(1);
    expect(result.current.isSessionRefreshSucceeded).toBe(false);
  });

  it('reports a changed runtime configuration', async () => {
    const { callbacks, result } = await signedIn({ 'auth:refreshSession': () => ok({ ...REFRESHED, runtimeConfigChanged: true }) });
    await act(() => result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true }));
    expect(callbacks.onRuntimeConfigChanged).toHaveBeenCalledOnce();
    // Due invoices are reported only by the start-up refresh.
    expect(callbacks.onDueInvoicesDetected).not.toHaveBeenCalled();
  });

  it.each([...RELOGIN_CODES])('signs out after %s', async (code) => {
    const logout = deferred<ReturnType<typeof ok>>();
    const { core, callbacks, result } = await signedIn({
      'auth:refreshSession': () => fail(code),
      'auth:logout': () => logout.promise,
    });
    let refreshed!: Promise<boolean>;
    act(() => {
      refreshed = result.current.refreshSessionInBackground();
    });
    await advance();
    expect(result.current.authState).toBe('reauth-required');
    expect(core.callsOf('auth:logout')).toHaveLength(1);
    logout.resolve(ok(null));
    await advance();
    expect(await refreshed).toBe(false);
    expect(callbacks.onResetApplicationState).toHaveBeenCalledOnce();
    expect(result.current).toMatchObject({ authState: 'anonymous', currentUser: null, packages: [], serverTimezone: null });
  });

  it.each<[string, ChannelHandler]>([
    ['a network failure', () => fail('API_NETWORK_ERROR')],
    ['a time-out', () => fail('API_REQUEST_TIMEOUT')],
    ['a rejected call', () => Promise.reject(new Error('gone'))],
  ])('keeps the session after %s', async (_name, handler) => {
    const { core, callbacks, result } = await signedIn({ 'auth:refreshSession': handler });
    let refreshed!: boolean;
    await act(async () => {
      refreshed = await result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true });
    });
    expect(refreshed).toBe(false);
    expect(result.current).toMatchObject({
      authState: 'cached',
      currentUser: SESSION.user,
      isSessionRefreshing: false,
      isSessionRefreshSucceeded: false,
    });
    expect(core.callsOf('auth:logout')).toHaveLength(0);
    expect(callbacks.onResetApplicationState).not.toHaveBeenCalled();
  });

  it('writes nothing when the user signed out while it was under way', async () => {
    const reply = deferred<ReturnType<typeof ok>>();
    const { callbacks, result } = await signedIn({ 'auth:refreshSession': () => reply.promise });
    let refreshed!: Promise<boolean>;
    act(() => {
      refreshed = result.current.refreshSessionInBackground({ checkRuntimeConfigChange: true });
    });
    await act(() => result.current.handleLogout());
    expect(result.current.authState).toBe('anonymous');
    reply.resolve(ok({ ...REFRESHED, runtimeConfigChanged: true }));
    await advance();
    expect(await refreshed).toBe(false);
    expect(result.current).toMatchObject({ authState: 'anonymous', currentUser: null, isSessionRefreshing: false, isSessionRefreshSucceeded: false });
    // Only the start-up restore applied a selection; the late reply applied nothing.
    expect(callbacks.onApplyAuthenticatedSelectionState).toHaveBeenCalledTimes(1);
    expect(callbacks.onRuntimeConfigChanged).not.toHaveBeenCalled();
  });

  it('keeps the signed-out state when sign-out lands while the refreshed selection is being applied', async () => {
    const selectionApplied = deferred<void>();
    const { result, callbacks } = await signedIn({ 'auth:refreshSession': () => ok(REFRESHED) });
    callbacks.onApplyAuthenticatedSelectionState.mockImplementationOnce(() => selectionApplied.promise);
    let refreshed!: Promise<boolean>;
    act(() => {
      refreshed = result.current.refreshSessionInBackground();
    });
    await advance();
    await act(() => result.current.handleLogout());
    selectionApplied.resolve();
    await advance();
    expect(await refreshed).toBe(false);
    expect(result.current.authState).toBe('anonymous');
    expect(result.current.isSessionRefreshSucceeded).toBe(false);
  });

  it.each<[string, unknown, number | null]>([
    ['2.7 counts as 2', 2.7, 2],
    ['a numeric text is no count', '3', null],
    ['0', 0, null],
    ['a negative number', -1, null],
    ['missing', undefined, null],
  ])('due invoices at start-up: %s', async (_name, numDueInvoices, expected) => {
    const { callbacks } = mountSession({
      'auth:getSession': () => ok(SESSION),
      'auth:refreshSession': () => ok({ ...SESSION, user: { numDueInvoices } }),
      'settings:get': () => ok({ autoConnect: false }),
    });
    await advance();
    expect(callbacks.onDueInvoicesDetected.mock.calls).toEqual(expected === null ? [] : [[expected]]);
  });
});

describe('sign-in and sign-out', () => {
  it('signs in as verified and signs out even when the core fails to', async () => {
    const { core, callbacks, result } = mountSession({ 'auth:logout': () => Promise.reject(new Error('gone')) });
    await advance();
    await act(() => result.current.handleLoginSuccess(SESSION));
    expect(result.current).toMatchObject({ authState: 'verified', isAuthenticated: true, packages: SESSION.packages });
    await act(() => result.current.handleLogout());
    expect(result.current).toMatchObject({ authState: 'anonymous', isAuthenticated: false, dynamicRateCases: {}, purchasableProducts: [] });
    expect(callbacks.onResetApplicationState).toHaveBeenCalledOnce();
    expect(core.callsOf('vpn:stop')).toHaveLength(0);
  });
});

describe('remembered e-mail', () => {
  const legacy = 'zuf.auth.login.credentials.v1';
  const key = 'zuf.auth.login.email.v2';
  it.each<[string, string | null, { email: string } | null, string | null]>([
    ['nothing stored', null, null, null],
    ['stored address, trimmed', '{"email":"  a@b.c "}', { email: 'a@b.c' }, '{"email":"  a@b.c "}'],
    ['text that is not JSON stays', 'a@b.c', null, 'a@b.c'],
    ['a value without a text address is removed', '{"email":5}', null, null],
    ['a list is removed', '[]', null, null],
  ])('%s', (_name, stored, expected, left) => {
    window.localStorage.setItem(legacy, '{"password":"x"}');
    if (stored !== null) {
      window.localStorage.setItem(key, stored);
    }
    expect(readRememberedEmail()).toEqual(expected);
    expect(window.localStorage.getItem(key)).toBe(left);
    expect(window.localStorage.getItem(legacy)).toBeNull();
  });

  it('stores only the trimmed address, and every storage function drops the older key', () => {
    window.localStorage.setItem(legacy, 'x');
    rememberEmail('  a@b.c ');
    expect(window.localStorage.getItem(key)).toBe('{"email":"a@b.c"}');
    expect(window.localStorage.getItem(legacy)).toBeNull();
    window.localStorage.setItem(legacy, 'x');
    removeLegacyCredentials();
    expect(window.localStorage.getItem(legacy)).toBeNull();
  });

  it('gives nothing when storage refuses access', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readRememberedEmail()).toBeNull();
  });
});
