import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { ModalDialog } from './ModalDialog';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description: ReactNode;
  confirmText: string;
  cancelText?: string;
  confirmingText?: string;
  isConfirming?: boolean;
  confirmTone?: 'accent' | 'danger';
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * A modal question with cancel and confirm. Escape and a click beside the dialog cancel, except
 * while the confirmed action runs; the cancel button holds the focus, so Enter never confirms by
 * accident.
 */
export function ConfirmDialog({
  open,
  title,
  description,
  confirmText,
  cancelText,
  confirmingText,
  isConfirming = false,
  confirmTone = 'accent',
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const { t } = useI18n();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const onCancelRef = useRef(onCancel);
  useLayoutEffect(() => {
    onCancelRef.current = onCancel;
  });

  useEffect(() => {
    if (!open || isConfirming) {
      return undefined;
    }
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        onCancelRef.current();
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [open, isConfirming]);

  if (!open) {
    return null;
  }

  return (
    <ModalDialog
      className="confirm-dialog"
      title={title}
      description={description}
      // Cancel on opening, and again when the confirmed action ends while still open; while it
      // runs both buttons are disabled and the dialog itself holds the focus.
      initialFocusRef={cancelRef}
      focusKey={isConfirming}
      onMaskClick={isConfirming ? undefined : onCancel}
    >
      <div className="confirm-dialog-actions">
        <button
          ref={cancelRef}
          type="button"
          className="confirm-dialog-button confirm-dialog-button--cancel"
          disabled={isConfirming}
          onClick={onCancel}
        >
          {cancelText ?? t('dialog.cancel')}
        </button>
        <button
          type="button"
          className={`confirm-dialog-button confirm-dialog-button--confirm confirm-dialog-button--confirm-${confirmTone}`}
          disabled={isConfirming}
          onClick={onConfirm}
        >
          {isConfirming ? (confirmingText ?? t('dialog.confirming')) : confirmText}
        </button>
      </div>
    </ModalDialog>
  );
}
