import type { ReactNode } from 'react';

export interface StatusBlockProps {
  iconClassName: string;
  title?: ReactNode;
  text?: ReactNode;
  label?: string;
  /** "status" for loading and empty lists (announced politely), "alert" for failures. */
  role?: 'status' | 'alert';
  className?: string;
  children?: ReactNode;
}

/** The centred block that stands in for a list while it loads, fails or is empty. */
export function StatusBlock({ iconClassName, title, text, label, role = 'status', className, children }: StatusBlockProps) {
  return (
    <div
      className={className ? `app-status-block ${className}` : 'app-status-block'}
      role={role}
      aria-live={role === 'status' ? 'polite' : undefined}
      aria-label={label}
    >
      <i className={`app-status-block-icon ${iconClassName}`} aria-hidden="true" />
      {title !== undefined && <p className="app-status-block-title">{title}</p>}
      {text !== undefined && <p className="app-status-block-text">{text}</p>}
      {children}
    </div>
  );
}
