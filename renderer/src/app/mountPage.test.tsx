import { act, screen, waitFor } from '@testing-library/react';
import type { Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fail, installFakeCore, ok, type ChannelHandler, type FakeCore } from '../testing/fakeCore';
import { mountPage } from './mountPage';

const NODES = ['One', 'Two'].map((name, index) => ({ id: `n${index + 1}`, name }));
const ACCOUNT = { user: { email: 'a@b.c', name: 'A' }, packages: [{ sid: 4, package_name: 'Plan', node: NODES }], purchasableProducts: [] };

let mounted: Root | null = null;

afterEach(() => {
  act(() => mounted?.unmount());
  mounted = null;
  document.body.replaceChildren();
});

/**
 * Starts the page as index.html does, over a fake core, and notes what "#root" holds after
 * every change of its content, until the bootstrap report. `watch` sees the core before the page
 * starts.
 */
async function startPage(handlers: Record<string, ChannelHandler>, watch?: (core: FakeCore) => void) {
  document.body.innerHTML = '<div id="root"><div class="app-bootstrap-screen" aria-hidden="true">Tamri</div></div>';
  const container = document.getElementById('root') as HTMLElement;
  const drawn: string[] = [];
  const observer = new MutationObserver(() => {
    const screenElement = container.querySelector('.app-bootstrap-screen, .home-screen, .login-screen');
    drawn.push(screenElement?.className ?? 'nothing');
  });
  observer.observe(container, { childList: true, subtree: true });
  const core = installFakeCore({
    'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: false }),
    'app:notifyBootstrapComplete': () => ok(null),
    'vpn:getStatus': () => ok({ state: 'disconnected', detail: null, connectedAtMs: null }),
    'singboxDownload:getStatus': () => ok({ isDownloading: false }),
    ...handlers,
  });
  watch?.(core);
  mounted = await act(() => mountPage());
  await waitFor(() => expect(core.callsOf('app:notifyBootstrapComplete')).toHaveLength(1));
  observer.disconnect();
  return { core, drawn };
}

describe('mountPage', () => {
  it('draws the first screen once, from the start-up answers, in the stored language and choice', async () => {
    const { core, drawn } = await startPage({
      'auth:getSession': () => ok(ACCOUNT),
      'settings:get': () => ok({ language: 'ru-RU', theme: 'light', themeColor: 'brand' }),
      'selection:get': () => ok({ modeKey: 'mode.global', productSid: 4, nodeId: 'n2' }),
    });
    // Straight from index.html's screen to home: no start-up screen of the page's own first.
    expect(drawn[0]).toBe('home-screen');
    expect(new Set(drawn)).toEqual(new Set(['home-screen']));
    expect(document.querySelector('.home-node-card')?.textContent).toContain('Two');
    expect(document.documentElement.lang).toBe('ru-RU');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    const order = core.calls.map((call) => call.channel);
    expect(order.slice(0, 2)).toEqual(['app:consumeStartupAutoRefresh', 'auth:getSession']);
    // The selection is applied to the session before the window is revealed.
    expect(order.indexOf('selection:get')).toBeLessThan(order.indexOf('app:notifyBootstrapComplete'));
  });

  it('goes straight to sign-in without a cached session, and boots when the settings fail', async () => {
    const { drawn } = await startPage({
      'auth:getSession': () => ok(null),
      'settings:get': () => fail('APP_STORE_READ_FAILED'),
      'selection:get': () => ok({ modeKey: 'mode.smart' }),
    });
    expect(new Set(drawn)).toEqual(new Set(['login-screen']));
    expect(screen.getByRole('textbox', { name: 'Email' })).toBeTruthy();
    expect(screen.queryByText('Sign in to connect')).toBeNull();
  });

  it('says why the sign-in shows when the window opened for a start, in each language', async () => {
    const cases: Array<[string, string]> = [
      ['en-US', 'Sign in to connect'],
      ['zh-CN', '登录后即可连接'],
      ['ru-RU', 'Войдите, чтобы подключиться'],
    ];
    for (const [language, text] of cases) {
      await startPage({
        'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: false, signInToConnect: true }),
        'auth:getSession': () => ok(null),
        'settings:get': () => ok({ language, theme: 'dark', themeColor: 'brand' }),
        'selection:get': () => ok({ modeKey: 'mode.smart' }),
      });
      expect(screen.getByRole('status').textContent, language).toBe(text);
      act(() => mounted?.unmount());
      mounted = null;
    }
  });

  it('listens to the events the core re-sends at the bootstrap notice before it sends it', async () => {
    // A title bar with the window controls, which follow the maximize event.
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
    const listened: string[] = [];
    let listenedAtNotice: string[] = [];
    await startPage(
      {
        'auth:getSession': () => ok(ACCOUNT),
        'settings:get': () => ok({ language: 'en-US', theme: 'light', themeColor: 'brand' }),
        'selection:get': () => ok({ modeKey: 'mode.smart' }),
        'window:isMaximized': () => ok({ isMaximized: false }),
        'app:notifyBootstrapComplete': () => {
          listenedAtNotice = [...listened];
          return ok(null);
        },
      },
      (core) => {
        const listen = core.internals.listen.bind(core.internals);
        core.internals.listen = (event, callbackId) => {
          listened.push(event);
          return listen(event, callbackId);
        };
      },
    );
    expect(listenedAtNotice).toEqual(expect.arrayContaining(['singboxDownload:onStatus', 'vpn:onStatus', 'window:onMaximizeChange']));
  });
});
