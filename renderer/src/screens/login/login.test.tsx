import { cleanup, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, installFakeCore, ok } from '../../testing/fakeCore';
import { renderPage } from '../../testing/renderPage';
import type { IpcResponse } from '../../bridge/types';
import { readRememberedEmail, rememberEmail } from '../../state/rememberedEmail';
import { LoginScreen } from './LoginScreen';

// One website link configured and one not, so both ways a link fails are seen.
vi.mock('../../lib/buildConstants', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../lib/buildConstants')>();
  return { ...actual, buildConstants: { ...actual.buildConstants, logUpUrl: '', resetPasswordUrl: 'https://site.example/password/reset' } };
});

afterEach(() => {
  window.localStorage.clear();
});

function renderLogin(onLoginSuccess = vi.fn(async () => undefined)) {
  renderPage(<LoginScreen onLoginSuccess={onLoginSuccess} />);
  return {
    onLoginSuccess,
    email: () => screen.getByPlaceholderText('Email address') as HTMLInputElement,
    password: () => screen.getByPlaceholderText('Password') as HTMLInputElement,
    submit: () => screen.getByRole('button', { name: 'Sign in' }),
  };
}

describe('LoginScreen', () => {
  it('checks the form before it asks the core, and sends the trimmed address with the password as typed', async () => {
    const user = userEvent.setup();
    const cases: Array<[string, string, string | null]> = [
      ['mira@example', 'secret', 'Please enter a valid email address.'],
      ['mira @example.com', 'secret', 'Please enter a valid email address.'],
      ['a@b@c.d', 'secret', 'Please enter a valid email address.'],
      ['mira@example.com', '   ', 'Please enter your password.'],
      ['  mira@example.com  ', '  pass word ', null],
    ];
    for (const [email, password, error] of cases) {
      const core = installFakeCore({ 'auth:login': () => ok({ user: { email } }) });
      const form = renderLogin();
      await user.type(form.email(), email);
      await user.type(form.password(), password);
      await user.click(form.submit());
      if (error) {
        expect(screen.getByRole('status', { name: 'Login Failed' }).textContent, email).toContain(error);
        expect(form.email().getAttribute('aria-invalid'), email).toBe('true');
        expect(core.calls, email).toEqual([]);
      } else {
        await waitFor(() => expect(form.onLoginSuccess).toHaveBeenCalledWith({ user: { email } }));
        expect(core.callsOf('auth:login')[0].payload).toEqual({ email: 'mira@example.com', password: '  pass word ' });
        expect(readRememberedEmail()).toEqual({ email: 'mira@example.com' });
      }
      cleanup();
    }
  });

  it('shows the text of a refused sign-in, a failed request and a failed website opening; typing clears it', async () => {
    const user = userEvent.setup();
    const cases: Array<[() => IpcResponse | Promise<IpcResponse>, string]> = [
      [() => fail('VALIDATION_ERROR', 'password too short'), 'Invalid input.'],
      [() => fail('SOME_NEW_CODE', 'The core says no'), 'The core says no'],
      [() => Promise.reject(new Error('bridge gone')), 'Login request failed. Please try again later.'],
    ];
    for (const [answer, text] of cases) {
      installFakeCore({ 'auth:login': answer });
      const onLoginSuccess = vi.fn(async () => undefined);
      const form = renderLogin(onLoginSuccess);
      await user.type(form.email(), 'mira@example.com');
      await user.type(form.password(), 'short');
      await user.click(form.submit());
      expect(await screen.findByText(text)).toBeTruthy();
      expect(onLoginSuccess).not.toHaveBeenCalled();
      expect(form.password().value).toBe('short');
      await user.type(form.password(), 'x');
      expect(screen.queryByRole('status', { name: 'Login Failed' })).toBeNull();
      cleanup();
    }

    // A link that cannot open says so, and leaves the fields unmarked even after a field error.
    // Without a configured website address it does not ask the core.
    const links: Array<[string, () => IpcResponse | Promise<IpcResponse>, number]> = [
      ['Create an account', () => ok(null), 0],
      ['Forgot password?', () => fail('INTERNAL_ERROR', 'Failed to open external URL'), 1],
      ['Forgot password?', () => Promise.reject(new Error('bridge gone')), 1],
    ];
    for (const [link, answer, asked] of links) {
      const core = installFakeCore({ 'app:openExternal': answer });
      const form = renderLogin();
      await user.click(form.submit());
      expect(form.email().getAttribute('aria-invalid'), link).toBe('true');
      await user.click(screen.getByRole('button', { name: link }));
      expect(await screen.findByText('Failed to open page. Please try again later.')).toBeTruthy();
      expect(form.email().getAttribute('aria-invalid'), link).toBeNull();
      expect(form.password().getAttribute('aria-invalid'), link).toBeNull();
      expect(core.callsOf('app:openExternal'), link).toHaveLength(asked);
      await user.click(screen.getByRole('button', { name: 'Dismiss notice' }));
      expect(screen.queryByRole('status', { name: 'Login Failed' })).toBeNull();
      cleanup();
    }
  });

  it('sends one sign-in for two quick presses and locks the form meanwhile', async () => {
    const user = userEvent.setup();
    const reply = deferred<IpcResponse>();
    const core = installFakeCore({ 'auth:login': () => reply.promise });
    const form = renderLogin();
    await user.type(form.email(), 'mira@example.com');
    await user.type(form.password(), 'secret');
    await user.dblClick(form.submit());
    expect(core.callsOf('auth:login')).toHaveLength(1);
    const busy = screen.getByRole('button', { name: 'Signing in...' });
    for (const control of [
      form.email(),
      form.password(),
      busy,
      screen.getByRole('button', { name: 'Show password' }),
      screen.getByRole('button', { name: 'Forgot password?' }),
    ]) {
      expect(control, control.outerHTML).toHaveProperty('disabled', true);
    }
    reply.resolve(ok({}));
    await waitFor(() => expect(form.onLoginSuccess).toHaveBeenCalledTimes(1));
  });

  it('starts with the remembered address and shows the password on request', async () => {
    const user = userEvent.setup();
    installFakeCore();
    rememberEmail('  kept@example.com ');
    const form = renderLogin();
    expect(form.email().value).toBe('kept@example.com');
    await user.click(screen.getByRole('button', { name: 'Show password' }));
    expect(form.password().type).toBe('text');
    expect(screen.getByRole('button', { name: 'Hide password' }).getAttribute('aria-pressed')).toBe('true');
  });
});
