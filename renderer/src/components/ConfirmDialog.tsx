import { useEffect, useId, useRef, type MouseEvent, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';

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
  const titleId = useId();
  const descriptionId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const onCancelRef = useRef(onCancel);
  onCancelRef.current = onCancel;

  // On opening, and again when the confirmed action ends while still open.
  useEffect(() => {
    if (open && !isConfirming) {
      cancelRef.current?.focus();
    }
  }, [open, isConfirming]);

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

  const onMaskClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget && !isConfirming) {
      onCancel();
    }
  };

  return (
    <div className="confirm-dialog-mask" role="presentation" onClick={onMaskClick}>
      <div
        className="confirm-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        onClick={(event) => event.stopPropagation()}
      >
        <h2 className="confirm-dialog-title" id={titleId}>
          {title}
        </h2>
        <p className="confirm-dialog-description" id={descriptionId}>
          {description}
        </p>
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
      </div>
    </div>
  );
}
