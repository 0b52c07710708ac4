import { act, render, renderHook, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeCore, ok } from '../testing/fakeCore';
import { applyTheme, currentTheme, resolveTheme, themeColorValue } from './theme';
import { THEME_LOGOS, useThemeLogo } from './useThemeLogo';
import { WindowCloseProvider } from '../state/windowClose';
import { WindowControls } from './WindowControls';

/** A stand-in for the system colour-scheme query whose answer a test flips. */
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal(
    'matchMedia',
    vi.fn(() => query),
  );
  return {
    listeners,
    set(next: boolean) {
      dark = next;
      listeners.forEach((listener) => listener());
    },
  };
}

const root = () => document.documentElement;
const primary = () => root().style.getPropertyValue('--app-primary-color');
const primaryRgb = () => root().style.getPropertyValue('--app-primary-rgb');

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('applyTheme', () => {
  it('reads six hex digits with or without "#" and sets both brand properties', () => {
    const cases: Array<[string, string, string]> = [
      ['1FE996', '#1FE996', '31 233 150'],
      ['  #2563eb ', '#2563eb', '37 99 235'],
      ['#000000', '#000000', '0 0 0'],
    ];
    for (const [input, color, rgb] of cases) {
      applyTheme(input, 'dark');
      expect([primary(), primaryRgb()], input).toEqual([color, rgb]);
    }
  });

  it('changes neither colour nor theme for an unreadable colour', () => {
    applyTheme('#1fe996', 'dark');
    for (const input of ['', '#12345', '##1fe996', 'zzzzzz', '#1fe9961', 'red', '#1fe 996']) {
      applyTheme(input, 'light');
      expect([primary(), root().getAttribute('data-theme'), root().dataset.themePreference], input).toEqual(['#1fe996', 'dark', 'dark']);
    }
  });

  it('keeps the current preference when none is given', () => {
    applyTheme('#1fe996', 'light');
    applyTheme('#ef4444');
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(primary()).toBe('#ef4444');
  });

  it('follows the system only while the preference is "system"', () => {
    const system = fakeSystemScheme(true);
    applyTheme('#1fe996', 'system');
    expect(root().getAttribute('data-theme')).toBe('dark');
    expect(root().dataset.themePreference).toBe('system');

    system.set(false);
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(currentTheme()).toBe('light');

    // A second "system" call replaces the subscription instead of adding one.
    applyTheme('#1fe996', 'system');
    expect(system.listeners.size).toBe(1);

    applyTheme('#1fe996', 'dark');
    expect(system.listeners.size).toBe(0);
    system.set(false);
    expect(root().getAttribute('data-theme')).toBe('dark');
  });

  it('resolves "system" to dark without the system query', () => {
    vi.stubGlobal('matchMedia', undefined);
    expect(resolveTheme('system')).toBe('dark');
    expect(resolveTheme('light')).toBe('light');
    applyTheme('#1fe996', 'system');
    expect(root().getAttribute('data-theme')).toBe('dark');
  });
});

describe('themeColorValue', () => {
  it('gives the brand colour, the presets, and the brand colour for an unknown key', () => {
    expect(['brand', 'color1', 'color7', 'color8', 'toString'].map(themeColorValue)).toEqual(['#1fe996', '#2563eb', '#ef4444', '#1fe996', '#1fe996']);
  });
});

describe('useThemeLogo', () => {
  it('switches the word mark when the resolved theme changes', async () => {
    applyTheme('#1fe996', 'dark');
    const { result } = renderHook(() => useThemeLogo());
    expect(result.current).toBe(THEME_LOGOS.dark);
    await act(async () => applyTheme('#1fe996', 'light'));
    expect(result.current).toBe(THEME_LOGOS.light);
    expect(THEME_LOGOS.light).not.toBe(THEME_LOGOS.dark);
  });
});

describe('WindowControls', () => {
  it('names the maximize button after the window state and follows the event', async () => {
    const core = installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }) });
    render(<WindowControls />, { wrapper: WindowCloseProvider });
    const group = screen.getByRole('group', { name: 'Window controls' });
    expect(group).toBeTruthy();
    expect(await screen.findByRole('button', { name: 'Maximize' })).toBeTruthy();

    act(() => core.emit('window:onMaximizeChange', { isMaximized: true }));
    expect(screen.getByRole('button', { name: 'Restore' })).toBeTruthy();
    expect(screen.getAllByRole('button').map((button) => button.getAttribute('aria-label'))).toEqual(['Minimize', 'Restore', 'Close']);
  });

  it('sends each control to its channel', async () => {
    const core = installFakeCore({
      'window:isMaximized': () => ok({ isMaximized: true }),
      'window:minimize': () => ok(null),
      'window:toggleMaximize': () => ok(null),
      'window:close': () => ok(null),
    });
    const user = userEvent.setup();
    render(<WindowControls />, { wrapper: WindowCloseProvider });
    await user.click(await screen.findByRole('button', { name: 'Restore' }));
    await user.click(screen.getByRole('button', { name: 'Minimize' }));
    await user.click(screen.getByRole('button', { name: 'Close' }));
    expect(core.calls.map((call) => [call.channel, call.hasPayload])).toEqual([
      ['window:isMaximized', false],
      ['window:toggleMaximize', false],
      ['window:minimize', false],
      ['window:close', false],
    ]);
  });

  it('ignores a maximize reply that arrives after removal and stops listening', async () => {
    const reply = deferred<ReturnType<typeof ok<{ isMaximized: boolean }>>>();
    const core = installFakeCore({ 'window:isMaximized': () => reply.promise });
    const consoleError = vi.spyOn(console, 'error');
    const { unmount } = render(<WindowControls />, { wrapper: WindowCloseProvider });
    await act(async () => undefined);
    expect(core.listenerCount('window:onMaximizeChange')).toBe(1);
    unmount();
    expect(core.listenerCount('window:onMaximizeChange')).toBe(0);
    await act(async () => reply.resolve(ok({ isMaximized: true })));
    expect(consoleError).not.toHaveBeenCalled();
  });

  it('keeps the close button from lighting up after a close press until the pointer moves', async () => {
    installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }), 'window:close': () => ok(null) });
    render(<WindowControls />, { wrapper: WindowCloseProvider });
    const group = screen.getByRole('group', { name: 'Window controls' });
    act(() => screen.getByRole('button', { name: 'Close' }).click());
    expect(group.classList.contains('window-controls--suppress-close-hover')).toBe(true);
    act(() => {
      document.dispatchEvent(new Event('pointermove'));
    });
    expect(group.classList.contains('window-controls--suppress-close-hover')).toBe(false);
  });

  it('keeps double clicks inside the controls', () => {
    installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }) });
    const onTitleBarDoubleClick = vi.fn();
    render(
      <header onDoubleClick={onTitleBarDoubleClick}>
        <WindowControls />
      </header>,
      { wrapper: WindowCloseProvider },
    );
    const button = screen.getByRole('button', { name: 'Minimize' });
    act(() => {
      button.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(onTitleBarDoubleClick).not.toHaveBeenCalled();
  });
});
