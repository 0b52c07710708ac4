import type { ReactNode } from 'react';

/** Modal information stand-in: title and text, no buttons. */
export function InfoDialog({ open, title, description }: { open: boolean; title: string; description: ReactNode }) {
  if (!open) {
    return null;
  }
  return (
    <div className="confirm-dialog-mask" role="presentation">
      <div className="confirm-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p>{description}</p>
      </div>
    </div>
  );
}

/** Modal confirmation stand-in. */
export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  description: ReactNode;
  confirmText: string;
  cancelText: string;
  isConfirming?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  if (!props.open) {
    return null;
  }
  return (
    <div className="confirm-dialog-mask" role="presentation">
      <div className="confirm-dialog" role="dialog" aria-modal="true" aria-label={props.title}>
        <h2>{props.title}</h2>
        <p>{props.description}</p>
        <button type="button" className="confirm-dialog-button confirm-dialog-button--cancel" disabled={props.isConfirming} onClick={props.onCancel}>
          {props.cancelText}
        </button>
        <button
          type="button"
          className="confirm-dialog-button confirm-dialog-button--confirm confirm-dialog-button--confirm-accent"
          disabled={props.isConfirming}
          onClick={props.onConfirm}
        >
          {props.confirmText}
        </button>
      </div>
    </div>
  );
}

/** Non-blocking notice stand-in. */
export function NoticeCard(props: { title: string; description: ReactNode; dismissLabel: string; onDismiss: () => void }) {
  return (
    <div className="notice-card-layer" role="presentation">
      <section className="notice-card" role="status" aria-live="polite" aria-atomic="true" aria-label={props.title}>
        <button type="button" className="notice-card-dismiss" aria-label={props.dismissLabel} onClick={props.onDismiss}>
          <i className="fa-solid fa-xmark" aria-hidden="true" />
        </button>
        <h2 className="notice-card-title">{props.title}</h2>
        <p className="notice-card-description">{props.description}</p>
      </section>
    </div>
  );
}
