import { fireEvent, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { renderPage } from '../testing/renderPage';
import { ConfirmDialog } from './ConfirmDialog';
import { InfoDialog } from './InfoDialog';
import { NoticeCard } from './NoticeCard';

describe('ConfirmDialog', () => {
  it('focuses cancel, and cancels on Escape or beside the dialog unless the action runs', async () => {
    const user = userEvent.setup();
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    const dialog = (isConfirming: boolean) => (
      <ConfirmDialog
        open
        title="Sign out?"
        description="Really?"
        confirmText="Sign out"
        isConfirming={isConfirming}
        confirmTone="danger"
        onConfirm={onConfirm}
        onCancel={onCancel}
      />
    );
    const { rerender } = renderPage(dialog(false));
    const box = screen.getByRole('dialog', { name: 'Sign out?' });
    expect(box.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Sign out' }).className).toContain('confirm-dialog-button--confirm-danger');

    const escape = fireEvent.keyDown(window, { key: 'Escape' });
    expect(escape).toBe(false);
    expect(onCancel).toHaveBeenCalledTimes(1);
    await user.click(box);
    expect(onCancel).toHaveBeenCalledTimes(1);
    await user.click(box.parentElement as HTMLElement);
    expect(onCancel).toHaveBeenCalledTimes(2);

    rerender(dialog(true));
    expect(screen.getByRole('button', { name: 'Please wait...' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(box.parentElement as HTMLElement);
    expect(onCancel).toHaveBeenCalledTimes(2);

    rerender(dialog(false));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    rerender(<ConfirmDialog open={false} title="Sign out?" description="" confirmText="Sign out" onConfirm={onConfirm} onCancel={onCancel} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});

describe('InfoDialog and NoticeCard', () => {
  it('block without a way out, and tell without blocking', async () => {
    const user = userEvent.setup();
    const onDismiss = vi.fn();
    renderPage(
      <>
        <InfoDialog open title="Core Files" description="Downloading" />
        <NoticeCard title="Due invoices" description="Pay soon" dismissLabel="Dismiss notice" onDismiss={onDismiss} />
      </>,
    );
    const dialog = screen.getByRole('dialog', { name: 'Core Files' });
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(window, { key: 'Escape' });
    await user.click(dialog.parentElement as HTMLElement);
    expect(screen.getByRole('dialog', { name: 'Core Files' })).toBeTruthy();
    expect(dialog.getAttribute('aria-describedby')).toBe(screen.getByText('Downloading').id);

    const notice = screen.getByRole('status', { name: 'Due invoices' });
    expect([notice.getAttribute('aria-live'), notice.getAttribute('aria-atomic')]).toEqual(['polite', 'true']);
    expect(screen.getByRole('heading', { level: 2, name: 'Due invoices' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notice' }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
