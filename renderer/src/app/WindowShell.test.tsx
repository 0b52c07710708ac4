import { fireEvent, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { ReactNode } from 'react';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { InfoDialog } from '../components/InfoDialog';
import { installFakeCore, ok } from '../testing/fakeCore';
import { renderPage } from '../testing/renderPage';
import { WindowShell } from './WindowShell';

describe('a modal dialog keeps the keyboard', () => {
  // The window with its controls, a control behind the dialog, and the dialog when given.
  const windowWith = (dialog: ReactNode) => (
    <WindowShell userAgent="X11; Linux x86_64">
      <button type="button">Opener</button>
      {dialog}
    </WindowShell>
  );
  const inside = (dialog: HTMLElement) => dialog.contains(document.activeElement);

  it('moves the focus in, goes round its buttons, holds the rest inert and gives the focus back', async () => {
    installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }) });
    const user = userEvent.setup();
    const confirm = (isConfirming: boolean) => (
      <ConfirmDialog
        open
        title="Sign out?"
        description="Really?"
        confirmText="Sign out"
        isConfirming={isConfirming}
        onConfirm={() => {}}
        onCancel={() => {}}
      />
    );
    const { rerender } = renderPage(windowWith(null));
    const opener = screen.getByRole('button', { name: 'Opener' });
    opener.focus();
    rerender(windowWith(confirm(false)));
    const dialog = screen.getByRole('dialog', { name: 'Sign out?' });
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    const signOut = screen.getByRole('button', { name: 'Sign out' });
    expect(document.activeElement).toBe(cancel);
    expect(opener.hasAttribute('inert')).toBe(true);
    expect(dialog.closest('[inert]')).toBeNull();
    // The title bar above the mask keeps its pointer use; Tab never reaches it (below).
    expect(document.querySelector('.app-window-drag-region')?.hasAttribute('inert')).toBe(false);

    const visited: Array<Element | null> = [];
    for (const key of ['{Tab}', '{Tab}', '{Tab}', '{Shift>}{Tab}{/Shift}', '{Shift>}{Tab}{/Shift}']) {
      await user.keyboard(key);
      visited.push(document.activeElement);
    }
    expect(visited).toEqual([signOut, cancel, signOut, cancel, signOut]);

    // While the action runs both buttons are disabled: the dialog itself keeps the focus.
    rerender(windowWith(confirm(true)));
    expect(document.activeElement).toBe(dialog);
    await user.tab();
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(dialog);

    rerender(windowWith(null));
    expect(document.activeElement).toBe(opener);
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
  });

  it('keeps the focus on a dialog without buttons, also when the mask is pressed', async () => {
    installFakeCore({ 'window:isMaximized': () => ok({ isMaximized: false }) });
    const user = userEvent.setup();
    const { rerender } = renderPage(windowWith(null));
    const opener = screen.getByRole('button', { name: 'Opener' });
    opener.focus();
    rerender(windowWith(<InfoDialog open title="Core Files" description="Downloading" />));
    const dialog = screen.getByRole('dialog', { name: 'Core Files' });
    expect(document.activeElement).toBe(dialog);
    await user.tab();
    expect(inside(dialog)).toBe(true);
    await user.tab({ shift: true });
    expect(inside(dialog)).toBe(true);
    expect(fireEvent.mouseDown(dialog.parentElement as HTMLElement)).toBe(false);
    // Focus set from code on something behind is taken back.
    opener.focus();
    expect(document.activeElement).toBe(dialog);
    rerender(windowWith(null));
    expect(document.activeElement).toBe(opener);
  });
});
