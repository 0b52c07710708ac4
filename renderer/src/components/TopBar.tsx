import type { ReactNode } from 'react';

export interface TopBarProps {
  /** The screen's own class beside "app-topbar", e.g. "nodes-topbar". */
  className: string;
  title?: ReactNode;
  left?: ReactNode;
  right?: ReactNode;
}

/** A screen's top bar: action groups pinned left and right, the title centred between them. */
export function TopBar({ className, title, left, right }: TopBarProps) {
  return (
    <header className={`app-topbar ${className}`}>
      <div className="app-topbar-actions app-topbar-actions--left">{left}</div>
      {title === undefined ? <span /> : <h1 className="app-topbar-title">{title}</h1>}
      <div className="app-topbar-actions app-topbar-actions--right">{right}</div>
    </header>
  );
}

export interface TopBarButtonProps {
  label: string;
  iconClassName: string;
  onClick: () => void;
  disabled?: boolean;
  className?: string;
  pressed?: boolean;
  busy?: boolean;
}

/** A round icon button of a top bar, named for assistive technology by `label`. */
export function TopBarButton({ label, iconClassName, onClick, disabled, className, pressed, busy }: TopBarButtonProps) {
  return (
    <button
      type="button"
      className={className ? `app-topbar-action ${className}` : 'app-topbar-action'}
      aria-label={label}
      aria-pressed={pressed}
      aria-busy={busy}
      disabled={disabled}
      onClick={onClick}
    >
      <i className={iconClassName} aria-hidden="true" />
    </button>
  );
}

/** The back button every secondary screen has at the left of its top bar. */
export function BackButton({
  label,
  onClick,
  disabled,
  iconClassName = 'fa-solid fa-caret-left',
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  iconClassName?: string;
}) {
  return <TopBarButton label={label} iconClassName={iconClassName} onClick={onClick} disabled={disabled} />;
}
