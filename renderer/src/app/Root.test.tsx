import { act, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n/I18nProvider';
import { WindowCloseProvider } from '../state/windowClose';
import { applyTheme } from '../theme/theme';
import type { IpcResponse } from '../bridge/types';
import { deferred, fail, installFakeCore, ok, type ChannelHandler } from '../testing/fakeCore';
import { installListLayout } from '../testing/listLayout';
import { Root } from './Root';
import { useRootNotices } from './useRootNotices';
import { WindowShell } from './WindowShell';

const SESSION = { user: { email: 'a@b.c', name: 'A' }, packages: [], purchasableProducts: [] };
const SESSION_WITH_PLANS = {
  ...SESSION,
  packages: [
    { sid: 4, package_name: 'First', node: [{ id: 'n1', name: 'Near' }] },
    {
      sid: 5,
      package_name: 'Second',
      node: [
        { id: 'm1', name: 'Close' },
        { id: 'm2', name: 'Far' },
      ],
    },
  ],
};
const START_UP_CHANNELS = ['app:consumeStartupAutoRefresh', 'auth:getSession', 'app:notifyBootstrapComplete'];

function startPage(handlers: Record<string, ChannelHandler> = {}) {
  const core = installFakeCore({
    'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: false }),
    'auth:getSession': () => ok(null),
    'app:notifyBootstrapComplete': () => ok(null),
    'settings:get': () => fail('APP_STORE_READ_FAILED'),
    // What the state hooks read when they mount.
    'selection:get': () => ok({ modeKey: 'mode.smart' }),
    'vpn:getStatus': () => ok({ state: 'disconnected', detail: null, connectedAtMs: null }),
    'singboxDownload:getStatus': () => ok({ isDownloading: false }),
    ...handlers,
  });
  const view = render(
    <I18nProvider>
      <WindowCloseProvider>
        <Root />
      </WindowCloseProvider>
    </I18nProvider>,
  );
  return { core, ...view };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('Root start-up', () => {
  it('shows the start-up screen, then sign-in, after the start-up calls in order', async () => {
    const { core, container } = startPage();
    expect(container.querySelector('.app-bootstrap-screen')?.textContent).toBe('Tamri');
    expect(await screen.findByRole('region', { name: 'Sign in' })).toBeTruthy();
    await waitFor(() => expect(core.callsOf('app:notifyBootstrapComplete')).toHaveLength(1));
    expect(core.calls.map((call) => call.channel).filter((channel) => START_UP_CHANNELS.includes(channel))).toEqual(START_UP_CHANNELS);
    expect(container.querySelector('.app-bootstrap-screen')).toBeNull();
    expect(document.title).toBe('Tamri');
    expect(document.documentElement.getAttribute('data-app-focus')).toBe('login');
  });

  it('restores a cached session, refreshes it and connects with the stored node when the setting asks', async () => {
    const account = { ...SESSION, packages: [{ sid: 4, node: [{ id: 'n1' }, { id: 'n2' }] }] };
    const { core } = startPage({
      'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: true }),
      'auth:getSession': () => ok(account),
      'auth:refreshSession': () => ok(account),
      'settings:get': () => ok({ autoConnect: true }),
      'selection:get': () => ok({ modeKey: 'mode.global', productSid: 4, nodeId: 'n2' }),
      'vpn:start': () => ok({ state: 'connecting', detail: null, connectedAtMs: null }),
    });
    await waitFor(() => expect(core.callsOf('vpn:start')).toHaveLength(1));
    const order = core.calls
      .map((call) => call.channel)
      .filter((channel) => [...START_UP_CHANNELS, 'auth:refreshSession', 'vpn:start'].includes(channel));
    expect(order).toEqual([...START_UP_CHANNELS, 'auth:refreshSession', 'vpn:start']);
    expect(core.callsOf('vpn:start')[0].payload).toEqual({ profileId: 'n2' });
    expect(await screen.findByRole('region', { name: 'Home' })).toBeTruthy();
  });

  it('applies the stored theme colour and appearance once the settings are read', async () => {
    applyTheme('#1fe996', 'dark');
    const { core } = startPage({
      'settings:get': () => ok({ themeColor: 'color1', theme: 'light' }),
    });
    await waitFor(() => expect(document.documentElement.getAttribute('data-theme')).toBe('light'));
    expect(document.documentElement.style.getPropertyValue('--app-primary-color')).toBe('#2563eb');
    // The root's read for the theme and the latency state's read for the test mode and language.
    expect(core.callsOf('settings:get')).toHaveLength(2);
  });

  it('keeps the start-up theme when the settings cannot be read, and still boots', async () => {
    applyTheme('#1fe996', 'dark');
    const { core } = startPage({
      'settings:get': () => Promise.reject(new Error('unreadable')),
      'auth:getSession': () => Promise.reject(new Error('unreadable')),
    });
    expect(await screen.findByRole('region', { name: 'Sign in' })).toBeTruthy();
    await waitFor(() => expect(core.callsOf('app:notifyBootstrapComplete')).toHaveLength(1));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('removes the older stored credentials', async () => {
    window.localStorage.setItem('zuf.auth.login.credentials.v1', '{"password":"x"}');
    startPage();
    expect(await screen.findByRole('region', { name: 'Sign in' })).toBeTruthy();
    expect(window.localStorage.getItem('zuf.auth.login.credentials.v1')).toBeNull();
  });
});

describe('Root views', () => {
  // The node list draws the rows in its view.
  let undoListLayout: () => void;
  beforeEach(() => {
    undoListLayout = installListLayout();
  });
  afterEach(() => undoListLayout());

  it('walks the signed-in views and returns from the store to where it was opened', async () => {
    const user = userEvent.setup();
    const { core } = startPage({
      'auth:getSession': () => ok(SESSION_WITH_PLANS),
      'selection:get': () => ok({ modeKey: 'mode.global', productSid: 4, nodeId: 'n1' }),
      'selection:set': (payload) => ok({ selection: payload }),
      'app:getAvatar': () => ok({ dataUrl: null, url: '' }),
      'product:list': () => ok({ products: [] }),
    });
    const home = () => screen.findByRole('region', { name: 'Home' });
    const back = (name: string) => user.click(screen.getByRole('button', { name }));

    await home();
    // The focus attribute follows the view in an effect, which may commit after the region shows.
    await waitFor(() => expect(document.documentElement.getAttribute('data-app-focus')).toBe('workspace'));

    const table: Array<[string, string, string]> = [
      ['Choose node', 'Nodes', 'Back to home'],
      ['Choose plan', 'Plans', 'Back to home'],
      ['Settings', 'Settings', 'Back to home'],
      ['User center', 'User center', 'Back to home'],
    ];
    for (const [open, region, backName] of table) {
      await user.click(await screen.findByRole('button', { name: open }));
      expect(screen.getByRole('region', { name: region }), open).toBeTruthy();
      await back(backName);
      expect(await home(), open).toBeTruthy();
    }

    // Opened from the plans, the store goes back to the plans.
    await user.click(screen.getByRole('button', { name: 'Choose plan' }));
    await user.click(screen.getByRole('button', { name: 'Open the store' }));
    expect(screen.getByRole('region', { name: 'Store' })).toBeTruthy();
    await back('Back');
    expect(screen.getByRole('region', { name: 'Plans' })).toBeTruthy();

    // Choosing a plan or a node returns home at once; the choice is sent in the background.
    await user.click(screen.getByRole('button', { name: 'Select product Second-5' }));
    expect(await home()).toBeTruthy();
    expect(core.callsOf('selection:set').at(-1)?.payload).toEqual({ productSid: 5, nodeId: 'm1' });
    await user.click(screen.getByRole('button', { name: 'Choose node' }));
    await user.click(screen.getByRole('button', { name: 'Select node Far' }));
    expect(await home()).toBeTruthy();
    expect(core.callsOf('selection:set').at(-1)?.payload).toEqual({ nodeId: 'm2' });
    expect(screen.getByRole('button', { name: 'Choose node' }).textContent).toContain('Far');
  });

  it('names unnamed nodes in the new language as soon as the language changes', async () => {
    const user = userEvent.setup();
    const { container } = startPage({
      'auth:getSession': () => ok({ ...SESSION, packages: [{ sid: 4, node: [{ id: 'n1', name: ' ' }] }] }),
      'selection:get': () => ok({ modeKey: 'mode.global', productSid: 4, nodeId: 'n1' }),
      'settings:get': () => ok({ language: 'en-US' }),
      'settings:set': (patch) => ok({ language: 'zh-CN', ...(patch as object) }),
    });
    await screen.findByRole('region', { name: 'Home' });
    const nodeName = () => container.querySelector('.node-country')?.textContent;
    expect(nodeName()).toBe('Unnamed node');
    await user.click(screen.getByRole('button', { name: 'Settings' }));
    await user.click(await screen.findByRole('button', { name: 'Language 中文' }));
    await user.click(screen.getByRole('button', { name: '返回首页' }));
    await waitFor(() => expect(nodeName()).toBe('未命名节点'));
  });

  it('shows the refreshed plans only together with the selection applied to them', async () => {
    const user = userEvent.setup();
    const [first, second] = SESSION_WITH_PLANS.packages;
    const reads: Array<ReturnType<typeof deferred<IpcResponse>>> = [];
    const { container } = startPage({
      'auth:getSession': () => ok(SESSION_WITH_PLANS),
      // The refreshed account lists the plans the other way round.
      'auth:refreshSession': () => ok({ ...SESSION_WITH_PLANS, packages: [second, first] }),
      'selection:get': () => {
        const read = deferred<IpcResponse>();
        reads.push(read);
        return read.promise;
      },
    });
    const stored = ok({ modeKey: 'mode.global', productSid: 5, nodeId: 'm2' });
    await waitFor(() => expect(reads.length).toBeGreaterThan(0));
    await act(async () => reads.forEach((read) => read.resolve(stored)));
    await screen.findByRole('region', { name: 'Home' });
    const shown = () => [container.querySelector('.product-card-name')?.textContent, container.querySelector('.node-country')?.textContent];
    await waitFor(() => expect(shown()).toEqual(['Second-5', 'Far']));

    const before = reads.length;
    await user.click(screen.getByRole('button', { name: 'Refresh account' }));
    await waitFor(() => expect(reads.length).toBe(before + 1));
    // The read of the stored selection is still under way: the old plans and choice stay.
    expect(shown()).toEqual(['Second-5', 'Far']);
    await act(async () => reads.at(-1)?.resolve(stored));
    expect(shown()).toEqual(['Second-5', 'Far']);
  });

  it('keeps naming the running node while connected after choices the running VPN cannot serve', async () => {
    const user = userEvent.setup();
    let stored: Record<string, unknown> = { modeKey: 'mode.global', productSid: 4, nodeId: 'n1' };
    const status = (state: string, ts: number) => ({ state, detail: null, connectedAtMs: state === 'connected' ? 1000 : null, ts });
    // The refreshed account leaves the running plan without nodes.
    const refreshed = { ...SESSION_WITH_PLANS, packages: [{ ...SESSION_WITH_PLANS.packages[0], node: [] }, SESSION_WITH_PLANS.packages[1]] };
    const { core, container } = startPage({
      'auth:getSession': () => ok(SESSION_WITH_PLANS),
      'auth:refreshSession': () => ok({ ...refreshed, runtimeConfigChanged: true }),
      'selection:get': () => ok(stored),
      'selection:set': (patch) => {
        stored = { ...stored, ...(patch as object) };
        return ok({ ...stored, runtimeConfigChanged: stored.productSid !== 4 });
      },
      'vpn:getTraffic': () => ok({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 1 }),
      'product:list': () => ok({ products: [] }),
    });
    const shown = () => [container.querySelector('.product-card-name')?.textContent, container.querySelector('.node-country')?.textContent];
    const settle = () => act(async () => undefined);
    await screen.findByRole('region', { name: 'Home' });
    await waitFor(() => expect(shown()).toEqual(['First-4', 'Near']));

    // The VPN connects (from the tray) while the plans are open; another plan, then one of its
    // nodes, are saved for the next start while the card names the node that runs.
    await user.click(screen.getByRole('button', { name: 'Choose plan' }));
    act(() => core.emit('vpn:onStatus', status('connected', 2)));
    await user.click(screen.getByRole('button', { name: 'Select product Second-5' }));
    await waitFor(() => expect(screen.getByText('Node Configuration Changed')).toBeTruthy());
    expect(shown()).toEqual([undefined, 'Near']);
    await user.click(screen.getByRole('button', { name: 'Choose node' }));
    await user.click(screen.getByRole('button', { name: 'Select node Far' }));
    await waitFor(() => expect(core.callsOf('selection:set')).toHaveLength(2));
    await settle();
    expect(shown()).toEqual([undefined, 'Near']);

    // Once the VPN is off the card follows the stored choice again.
    act(() => core.emit('vpn:onStatus', status('disconnected', 3)));
    expect(shown()).toEqual(['Second-5', 'Far']);

    // Connected on the first plan, a refresh that the running VPN cannot follow keeps its node named.
    await user.click(screen.getByRole('button', { name: 'Choose plan' }));
    await user.click(screen.getByRole('button', { name: 'Select product First-4' }));
    act(() => core.emit('vpn:onStatus', status('connected', 4)));
    await settle();
    expect(shown()).toEqual([undefined, 'Near']);
    await user.click(screen.getByRole('button', { name: 'Refresh account' }));
    await waitFor(() => expect(core.callsOf('auth:refreshSession')).toHaveLength(1));
    await settle();
    expect(shown()).toEqual([undefined, 'Near']);
    act(() => core.emit('vpn:onStatus', status('disconnected', 5)));
    expect(shown()).toEqual(['First-4', undefined]);
  });

  it('opens the store from the purchase guide of an account without plans and goes back home', async () => {
    const user = userEvent.setup();
    startPage({ 'auth:getSession': () => ok(SESSION), 'product:list': () => ok({ products: [] }) });
    await user.click(await screen.findByRole('button', { name: 'Open the store' }));
    expect(screen.getByRole('region', { name: 'Store' })).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(await screen.findByRole('region', { name: 'Home' })).toBeTruthy();
  });

  it('returns to sign-in on sign-out and to home on the next sign-in', async () => {
    const user = userEvent.setup();
    const { core } = startPage({
      'auth:getSession': () => ok(SESSION),
      'auth:logout': () => ok(null),
      'auth:login': () => ok(SESSION),
      'app:getAvatar': () => ok({ dataUrl: null, url: '' }),
    });
    await user.click(await screen.findByRole('button', { name: 'User center' }));
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Sign out?' })).getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('region', { name: 'Sign in' })).toBeTruthy();
    await waitFor(() => expect(document.documentElement.getAttribute('data-app-focus')).toBe('login'));

    await user.type(screen.getByPlaceholderText('Email address'), ' a@b.c ');
    await user.type(screen.getByPlaceholderText('Password'), 'secret');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('region', { name: 'Home' })).toBeTruthy();
    expect(core.callsOf('auth:login')[0].payload).toEqual({ email: 'a@b.c', password: 'secret' });
  });

  it('shows a tunnel that outlived the sign-out as connected after the next sign-in', async () => {
    const user = userEvent.setup();
    const connected = { state: 'connected', detail: null, connectedAtMs: 1000 };
    let heardAtSignIn = () => undefined as void;
    const { core } = startPage({
      'auth:getSession': () => ok(SESSION),
      'vpn:getStatus': () => ok(connected),
      'vpn:getTraffic': () => ok({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 1 }),
      'auth:logout': () => ok(null),
      // The core tells the new session what runs before it answers the sign-in.
      'auth:login': () => {
        heardAtSignIn();
        return ok(SESSION);
      },
      'app:getAvatar': () => ok({ dataUrl: null, url: '' }),
    });
    heardAtSignIn = () => core.emit('vpn:onStatus', { ...connected, ts: 7 });
    expect(await screen.findByRole('button', { name: 'Connection status Connected' })).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'User center' }));
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Sign out?' })).getByRole('button', { name: 'Sign out' }));
    // An earlier sign-in may have left its address in the field.
    await user.clear(await screen.findByPlaceholderText('Email address'));
    await user.type(screen.getByPlaceholderText('Email address'), 'a@b.c');
    await user.type(screen.getByPlaceholderText('Password'), 'secret');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('button', { name: 'Connection status Connected' })).toBeTruthy();
  });

  it('removes its focus mark when it goes, unless someone replaced it', async () => {
    const first = startPage();
    await screen.findByRole('region', { name: 'Sign in' });
    first.unmount();
    expect(document.documentElement.hasAttribute('data-app-focus')).toBe(false);

    const second = startPage();
    await screen.findByRole('region', { name: 'Sign in' });
    document.documentElement.setAttribute('data-app-focus', 'elsewhere');
    second.unmount();
    expect(document.documentElement.getAttribute('data-app-focus')).toBe('elsewhere');
    document.documentElement.removeAttribute('data-app-focus');
  });
});

describe('WindowShell', () => {
  it('draws the title bar and controls by platform', () => {
    installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }) });
    const cases: Array<[string, string, boolean, boolean]> = [
      ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'app-window-shell app-window-shell--custom-controls', true, true],
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'app-window-shell app-window-shell--custom-controls', true, true],
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'app-window-shell app-window-shell--native-mac', true, false],
      ['SomeDevice/1.0', 'app-window-shell', false, false],
    ];
    for (const [userAgent, shellClass, titleBar, controls] of cases) {
      const { container, unmount } = render(
        <WindowShell userAgent={userAgent}>
          <p>content</p>
        </WindowShell>,
      );
      const shell = container.firstElementChild as HTMLElement;
      expect(shell.className, userAgent).toBe(shellClass);
      const header = shell.querySelector('header');
      expect(header !== null, userAgent).toBe(titleBar);
      if (header) {
        expect(header.getAttribute('data-viewhost-drag-region'), userAgent).toBe('');
      }
      expect(screen.queryByRole('group', { name: 'Window controls' }) !== null, userAgent).toBe(controls);
      expect(shell.querySelector('.app-window-content')?.textContent, userAgent).toBe('content');
      unmount();
    }
  });
});

describe('root notices', () => {
  it('hide each slot 6,000 ms after its last report and clear it at once when dismissed', () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useRootNotices());
    act(() => result.current.reportDueInvoices(2));
    act(() => vi.advanceTimersByTime(4000));
    act(() => result.current.reportDueInvoices(3));
    act(() => vi.advanceTimersByTime(4000));
    expect(result.current.dueInvoiceCount).toBe(3);
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current.dueInvoiceCount).toBeNull();

    act(() => result.current.reportRuntimeConfigChanged());
    expect(result.current.isRuntimeConfigChanged).toBe(true);
    act(() => result.current.dismissRuntimeConfigChanged());
    expect(result.current.isRuntimeConfigChanged).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
