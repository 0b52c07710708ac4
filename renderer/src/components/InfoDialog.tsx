import { useEffect, useId, useRef, type ReactNode } from 'react';

export interface InfoDialogProps {
  open: boolean;
  title: string;
  description: ReactNode;
}

/**
 * A modal message without buttons that blocks the window while something the user must wait
 * for runs. Only its owner closes it; Escape and clicks do nothing.
 */
export function InfoDialog({ open, title, description }: InfoDialogProps) {
  const titleId = useId();
  const descriptionId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (open) {
      dialogRef.current?.focus();
    }
  }, [open]);

  if (!open) {
    return null;
  }
  return (
    <div className="confirm-dialog-mask" role="presentation">
      <div
        ref={dialogRef}
        className="confirm-dialog confirm-dialog--info"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        tabIndex={-1}
      >
        <h2 className="confirm-dialog-title" id={titleId}>
          {title}
        </h2>
        <p className="confirm-dialog-description" id={descriptionId}>
          {description}
        </p>
      </div>
    </div>
  );
}
