import { cleanup, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { ReactNode } from 'react';
import type { Settings } from '../../bridge/types';
import { fail, installFakeCore, ok, type ChannelHandler } from '../../testing/fakeCore';
import { renderPage } from '../../testing/renderPage';
import { WindowControls } from '../../theme/WindowControls';
import { WindowCloseProvider } from '../../state/windowClose';
import { DEFAULT_SETTINGS, diffSettings, formatBuildTime } from './settingsModel';
import { SettingsScreen } from './SettingsScreen';

const STORED: Settings = { ...DEFAULT_SETTINGS, theme: 'dark', themeColor: 'color2', adBlockPrimaryEnabled: true };

/** The screen in a window of its own; `besides` is drawn in the same window. */
function openSettings(handlers: Record<string, ChannelHandler> = {}, stored: Settings = STORED, besides?: ReactNode) {
  const core = installFakeCore({
    'settings:get': () => ok(stored),
    'settings:set': (patch) => ok({ ...stored, ...(patch as Partial<Settings>) }),
    ...handlers,
  });
  const onBack = vi.fn();
  renderPage(
    <WindowCloseProvider>
      <SettingsScreen onBack={onBack} />
      {besides}
    </WindowCloseProvider>,
  );
  return { core, onBack, back: () => screen.getByRole('button', { name: 'Back to home' }) };
}

const loaded = () => screen.findByRole('group', { name: 'Settings list' });

describe('settings changes', () => {
  it('list only the changed fields, in order, with the secure DNS text trimmed', () => {
    expect(diffSettings(STORED, STORED)).toEqual({});
    expect(diffSettings({ ...STORED, secureDns: '   ' }, STORED)).toEqual({});
    const patch = diffSettings({ ...STORED, latencyTestMode: 'tcp', secureDns: ' https://dns.example/q ', language: 'ru-RU' }, STORED);
    expect(Object.entries(patch)).toEqual([
      ['language', 'ru-RU'],
      ['secureDns', 'https://dns.example/q'],
      ['latencyTestMode', 'tcp'],
    ]);
  });

  it('formats the build time the same in every language', () => {
    for (const language of ['en-US', 'zh-CN', 'ru-RU', 'xx']) {
      expect(formatBuildTime('2026-05-15T17:40:39.999Z', language), language).toBe('2026.05.15 17:40');
      expect(formatBuildTime('2026-01-02T00:05:00Z', language), language).toBe('2026.01.02 00:05');
    }
    expect(formatBuildTime('yesterday', 'en-US')).toBe('yesterday');
  });
});

describe('SettingsScreen', () => {
  it('sends nothing when opened and left unchanged, or changed and changed back', async () => {
    const user = userEvent.setup();
    const { core, onBack, back } = openSettings();
    await loaded();
    expect(screen.getByText('Built at 2026.05.15 17:40')).toBeTruthy();
    const languageNames = within(screen.getByRole('region', { name: 'Language' }))
      .getAllByRole('button')
      .map((button) => button.textContent);
    expect(languageNames).toEqual(['中文', 'English', 'Русский']);
    await user.click(screen.getByRole('button', { name: 'Language Русский' }));
    expect(document.documentElement.lang).toBe('ru-RU');
    await user.click(screen.getByRole('button', { name: 'Язык: English' }));
    expect(document.documentElement.lang).toBe('en-US');
    await user.type(screen.getByRole('textbox', { name: 'Secure DNS server address' }), '   ');
    await user.click(back());
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(core.calls.map((call) => call.channel)).toEqual(['settings:get']);
  });

  it('applies the look at once and saves every change in one request on leaving', async () => {
    const user = userEvent.setup();
    const { core, onBack, back } = openSettings();
    await loaded();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    await user.click(screen.getByRole('button', { name: 'Appearance mode Light' }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    await user.click(screen.getByRole('button', { name: 'Choose Blue theme' }));
    expect(document.documentElement.style.getPropertyValue('--app-primary-color')).toBe('#2563eb');
    await user.click(screen.getByRole('button', { name: 'Auto connect on' }));
    await user.click(screen.getByRole('button', { name: 'Usage region Iran' }));
    await user.type(screen.getByRole('textbox', { name: 'Secure DNS server address' }), '  1.1.1.1  ');
    await user.click(screen.getByRole('button', { name: 'Test with a TCP connection' }));
    expect(screen.getByRole('button', { name: 'Test with a TCP connection' }).getAttribute('aria-pressed')).toBe('true');
    await user.click(back());
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(core.callsOf('settings:set').map((call) => call.payload)).toEqual([
      { theme: 'light', themeColor: 'color1', autoConnect: true, usageRegion: 'iran', secureDns: '1.1.1.1', latencyTestMode: 'tcp' },
    ]);
  });

  it('restores the defaults only locally until the user leaves', async () => {
    const user = userEvent.setup();
    const { core, onBack, back } = openSettings();
    await loaded();
    await user.click(screen.getByRole('button', { name: 'Restore defaults' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Restore defaults?' })).getByRole('button', { name: 'Restore' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.documentElement.getAttribute('data-theme-preference')).toBe('system');
    expect(core.callsOf('settings:set')).toHaveLength(0);
    await user.click(back());
    await waitFor(() => expect(onBack).toHaveBeenCalled());
    expect(core.callsOf('settings:set')[0].payload).toEqual({ theme: 'system', themeColor: 'brand', adBlockPrimaryEnabled: false });
  });

  it('keeps the user on the screen when saving fails, and tries the same change again', async () => {
    const user = userEvent.setup();
    let attempts = 0;
    const { core, onBack, back } = openSettings({
      'settings:set': (patch) => (++attempts === 1 ? fail('APP_STORE_WRITE_FAILED') : ok({ ...STORED, ...(patch as Partial<Settings>) })),
    });
    await loaded();
    await user.click(screen.getByRole('button', { name: 'Privacy protection on' }));
    await user.click(back());
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to write app storage.');
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Privacy protection on' }).getAttribute('aria-pressed')).toBe('true');
    await user.click(back());
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(core.callsOf('settings:set').map((call) => call.payload)).toEqual([
      { privacyProtectionEnabled: true },
      { privacyProtectionEnabled: true },
    ]);
  });

  it('shows a failed load with a retry, and leaves it without saving', async () => {
    const user = userEvent.setup();
    let reads = 0;
    const { core, onBack, back } = openSettings({
      'settings:get': () => (++reads === 1 ? Promise.reject(new Error('bridge gone')) : fail('APP_STORE_READ_FAILED')),
    });
    expect(await screen.findByText('Unable to load settings. Please try again later.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Restore defaults' })).toHaveProperty('disabled', true);
    await user.click(screen.getByRole('button', { name: 'Try again' }));
    expect(await screen.findByText('Failed to read app storage.')).toBeTruthy();
    await user.click(back());
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(core.calls.map((call) => call.channel)).toEqual(['settings:get', 'settings:get']);
  });
});

describe('a window closed on the settings screen', () => {
  // The page's close control, and the core's request when the window manager closes the window
  // or the tray quits: each saves what the screen shows, as Back would, before the close.
  const ways: Array<[string, (core: ReturnType<typeof installFakeCore>) => Promise<void>]> = [
    [
      'the close control',
      async () => {
        await userEvent.setup().click(screen.getByRole('button', { name: 'Close' }));
      },
    ],
    ['the core asks', async (core) => core.emit('window:onCloseRequested', {})],
  ];

  function openWithWindow(handlers: Record<string, ChannelHandler> = {}) {
    const order: string[] = [];
    const opened = openSettings(
      {
        'settings:set': (patch) => {
          order.push('settings:set');
          return handlers['settings:set']?.(patch) ?? ok({ ...STORED, ...(patch as Partial<Settings>) });
        },
        'window:close': () => {
          order.push('window:close');
          return ok({ ok: true });
        },
        'window:isMaximized': () => ok({ isMaximized: false }),
      },
      STORED,
      <WindowControls />,
    );
    return { ...opened, order };
  }

  it('saves the shown change first, then closes', async () => {
    for (const [way, close] of ways) {
      const user = userEvent.setup();
      const { core, onBack, order } = openWithWindow();
      await loaded();
      await user.click(screen.getByRole('button', { name: 'Language Русский' }));
      await user.click(screen.getByRole('button', { name: 'Защита приватности: вкл.' }));
      await close(core);
      await waitFor(() => expect(order, way).toEqual(['settings:set', 'window:close']));
      expect(core.callsOf('settings:set')[0].payload, way).toEqual({ language: 'ru-RU', privacyProtectionEnabled: true });
      expect(onBack, way).not.toHaveBeenCalled();
      cleanup();
    }
  });

  it('closes at once with nothing to save, and after a failed save that it logs', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      for (const [way, close] of ways) {
        const unchanged = openWithWindow();
        await loaded();
        await close(unchanged.core);
        await waitFor(() => expect(unchanged.order, way).toEqual(['window:close']));
        cleanup();

        const failing = openWithWindow({ 'settings:set': () => fail('APP_STORE_WRITE_FAILED', 'disk full') });
        await loaded();
        await userEvent.setup().click(screen.getByRole('button', { name: 'Privacy protection on' }));
        await close(failing.core);
        await waitFor(() => expect(failing.order, way).toEqual(['settings:set', 'window:close']));
        expect(String(warn.mock.calls.at(-1)?.[0]), way).toContain('APP_STORE_WRITE_FAILED disk full');
        cleanup();
      }
    } finally {
      warn.mockRestore();
    }
  });
});
