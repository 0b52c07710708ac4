import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IpcResponse } from '../../bridge/types';
import { deferred, installFakeCore, ok, type ChannelHandler } from '../../testing/fakeCore';
import { renderPage } from '../../testing/renderPage';
import { UserCenterScreen, type UserCenterScreenProps } from './UserCenterScreen';
import { amount, avatarInitial, count, positiveId } from './userValues';

vi.mock('../../lib/buildConstants', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../lib/buildConstants')>();
  return { ...actual, buildConstants: { ...actual.buildConstants, affiliatesUrlPrefix: 'https://site.example/aff.php?aff=' } };
});

const USER = {
  userName: 'Mira Holm',
  userEmail: ' mira@example.com ',
  userClientId: 4821.7,
  userBalance: 12.5,
  userCurrency: ' USD ',
  userNumDueInvoices: 2,
  userNumOverdueInvoices: -1,
  userNumActiveTickets: '3',
  userAffiliateId: 77,
  userAffiliateBalance: 0,
  userAffiliateVisitors: 41.9,
};

function openUserCenter(overrides: Partial<UserCenterScreenProps> = {}, handlers: Record<string, ChannelHandler> = {}) {
  const core = installFakeCore({ 'app:getAvatar': () => ok({ dataUrl: 'data:image/png;base64,AAAA', url: '' }), ...handlers });
  const props: UserCenterScreenProps = { onBack: vi.fn(), onLogout: vi.fn(async () => undefined), ...USER, ...overrides };
  return { core, props, ...renderPage(<UserCenterScreen {...props} />) };
}

afterEach(() => {
  vi.useRealTimers();
  Reflect.deleteProperty(navigator, 'clipboard');
});

describe('user centre values', () => {
  it('count only values that arrive as numbers', () => {
    expect([positiveId(4821.7), positiveId(0), positiveId('12'), positiveId(Number.NaN)]).toEqual([4821, null, null, null]);
    expect([count(2.9), count(-1), count('3'), count(null)]).toEqual([2, 0, null, null]);
    expect([amount(12.5), amount(0), amount('12.5')]).toEqual(['12.50', '0.00', null]);
    expect([avatarInitial(' mira ', 'x@y.z'), avatarInitial('  ', 'zed@y.z'), avatarInitial(null, ' '), avatarInitial('𝒜lice', null)]).toEqual([
      'M',
      'Z',
      'U',
      '𝒜',
    ]);
  });

  it('shows the account figures with placeholders for the unusable ones', async () => {
    openUserCenter();
    expect(screen.getByText('Client ID: 4821')).toBeTruthy();
    expect(screen.getByText('mira@example.com')).toBeTruthy();
    const balance = screen.getByRole('region', { name: 'Balance' });
    expect(within(balance).getByText('12.50 USD')).toBeTruthy();
    const billing = screen.getByRole('region', { name: 'Billing' });
    expect(billing.textContent).toContain('2 due invoice(s)');
    expect(billing.textContent).toContain('0 overdue invoice(s)');
    expect(screen.getByRole('region', { name: 'Support tickets' }).textContent).toContain('-- active ticket(s)');
    expect(screen.getByRole('region', { name: 'Referrals' }).textContent).toContain('41');
    expect(await screen.findByRole('img', { name: 'Avatar' })).toHaveProperty('src', 'data:image/png;base64,AAAA');
    cleanup();

    openUserCenter(
      { userName: null, userBalance: '12.5', userCurrency: '', userAffiliateId: null },
      { 'app:getAvatar': () => ok({ dataUrl: null, url: ' ' }) },
    );
    expect(screen.getByText('Unnamed user')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'Balance' })).getByText('-- ---')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Copy link' })).toHaveProperty('disabled', true);
    await waitFor(() => expect(screen.getByRole('region', { name: 'Profile' }).querySelector('.user-center-avatar-initial')?.textContent).toBe('M'));
  });
});

describe('avatar', () => {
  it('drops a reply for an older address, and falls back to the initial when the picture fails', async () => {
    const first = deferred<IpcResponse>();
    const replies: Record<string, () => Promise<IpcResponse> | IpcResponse> = {
      'a@example.com': () => first.promise,
      'b@example.com': () => ok({ dataUrl: null, url: 'https://avatars.example/b.png' }),
    };
    const { core, props, rerender } = openUserCenter(
      { userEmail: 'a@example.com' },
      {
        'app:getAvatar': (payload) => replies[(payload as { email: string }).email](),
      },
    );
    rerender(<UserCenterScreen {...props} userEmail="b@example.com" />);
    const picture = await screen.findByRole('img', { name: 'Avatar' });
    expect(picture.getAttribute('src')).toBe('https://avatars.example/b.png');
    await act(async () => first.resolve(ok({ dataUrl: 'data:image/png;base64,OLD', url: '' })));
    expect(screen.getByRole('img', { name: 'Avatar' }).getAttribute('src')).toBe('https://avatars.example/b.png');
    fireEvent.error(screen.getByRole('img', { name: 'Avatar' }));
    expect(screen.queryByRole('img', { name: 'Avatar' })).toBeNull();
    expect(core.callsOf('app:getAvatar').map((call) => call.payload)).toEqual([
      { email: 'a@example.com', size: 200 },
      { email: 'b@example.com', size: 200 },
    ]);
  });
});

describe('website buttons, copy and sign-out', () => {
  it('send one signed-in link per pending button, each button on its own', async () => {
    const user = userEvent.setup();
    const pending = deferred<IpcResponse>();
    const { core } = openUserCenter(
      {},
      {
        'auth:getAutoAuth': (payload) =>
          (payload as { redirectPath: string }).redirectPath.startsWith('clientarea.php?action=addfunds') ? pending.promise : ok(null),
      },
    );
    await user.click(screen.getByRole('button', { name: 'Top up your balance on the website' }));
    const busy = screen.getByRole('button', { name: 'Opening the top-up page...' });
    expect(busy).toHaveProperty('disabled', true);
    fireEvent.click(busy);
    await user.click(screen.getByRole('button', { name: 'Open the ticket center on the website' }));
    await user.click(screen.getByRole('button', { name: 'Open the billing center on the website' }));
    await user.click(screen.getByRole('button', { name: 'Open the referral center on the website' }));
    pending.resolve(ok(null));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Top up your balance on the website' })).toHaveProperty('disabled', false));
    expect(core.callsOf('auth:getAutoAuth').map((call) => (call.payload as { redirectPath: string }).redirectPath)).toEqual([
      'clientarea.php?action=addfunds',
      'supporttickets.php',
      'clientarea.php?action=invoices',
      'affiliates.php',
    ]);
  });

  it('copies the referral link and says so for 1,600 ms', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'));
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    Object.defineProperty(window, 'isSecureContext', { configurable: true, value: true });
    const execCommand = vi.fn(() => false);
    Object.defineProperty(document, 'execCommand', { configurable: true, value: execCommand });
    vi.useFakeTimers();
    openUserCenter();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy link' })));
    expect(writeText).toHaveBeenCalledWith('https://site.example/aff.php?aff=77');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    // A failed copy falls back to the copy command, which fails too; the timer starts again.
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copied' })));
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(document.querySelector('textarea')).toBeNull();
    expect(screen.getByRole('button', { name: 'Copy failed' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1599));
    expect(screen.getByRole('button', { name: 'Copy failed' })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('button', { name: 'Copy link' })).toBeTruthy();
    Reflect.deleteProperty(document, 'execCommand');
    Reflect.deleteProperty(window, 'isSecureContext');
  });

  it('signs out once from the dialog and keeps the dialog while it runs', async () => {
    const user = userEvent.setup();
    const logout = deferred<void>();
    const onLogout = vi.fn(() => logout.promise);
    openUserCenter({ onLogout });
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    const dialog = screen.getByRole('dialog', { name: 'Sign out?' });
    await user.click(within(dialog).getByRole('button', { name: 'Sign out' }));
    // Both the dialog's confirm button and the top bar's sign-out button wait, disabled.
    const waiting = screen.getAllByRole('button', { name: 'Signing out...' });
    expect(waiting.map((button) => (button as HTMLButtonElement).disabled)).toEqual([true, true]);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('dialog', { name: 'Sign out?' })).toBeTruthy();
    await act(async () => logout.resolve());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});
