import { useId, type ReactNode } from 'react';

export interface NoticeCardProps {
  title: string;
  description: ReactNode;
  /** Accessible name of the close button. */
  dismissLabel: string;
  onDismiss: () => void;
}

/**
 * The page's one non-blocking message: a card at the top of the window that lets clicks through
 * around it. It has no timer of its own; whoever shows it decides how long.
 */
export function NoticeCard({ title, description, dismissLabel, onDismiss }: NoticeCardProps) {
  const titleId = useId();
  const descriptionId = useId();
  return (
    <div className="notice-card-layer" role="presentation">
      <section className="notice-card" role="status" aria-live="polite" aria-atomic="true" aria-labelledby={titleId} aria-describedby={descriptionId}>
        <button type="button" className="notice-card-dismiss" aria-label={dismissLabel} onClick={onDismiss}>
          <i className="fa-solid fa-xmark" aria-hidden="true" />
        </button>
        <h2 className="notice-card-title" id={titleId}>
          {title}
        </h2>
        <p className="notice-card-description" id={descriptionId}>
          {description}
        </p>
      </section>
    </div>
  );
}
