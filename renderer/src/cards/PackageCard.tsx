import type { CSSProperties, Ref } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { packageDisplayName, remainingPercent, remainingTrafficText, resetLine, serviceLine, speedLimitLine, usageRing } from './planFormat';

export interface PackageCardProps {
  /** One of the account's plans, as the account service sent it. */
  pkg: unknown;
  productCatalog: readonly unknown[];
  isActive?: boolean;
  className?: string;
  ariaLabel?: string;
  /** Without it the card cannot be pressed. */
  onClick?: () => void;
  buttonRef?: Ref<HTMLButtonElement>;
}

/** One plan as a selectable card: a ring of the remaining traffic, its name, service, reset and limit. */
export function PackageCard({ pkg, productCatalog, isActive = false, className, ariaLabel, onClick, buttonRef }: PackageCardProps) {
  const { t, locale } = useI18n();
  const name = packageDisplayName(pkg, productCatalog, locale, t);
  const ring = usageRing(remainingPercent(pkg));
  const lines = [serviceLine(pkg, t), resetLine(pkg, t), speedLimitLine(pkg, t)].filter((line) => line !== null);

  let cardClass = 'product-card selectable-card';
  if (isActive) {
    cardClass += ' selectable-card--active';
  }
  if (onClick) {
    cardClass += ' product-card--clickable';
  }
  if (className) {
    cardClass += ` ${className}`;
  }
  const ringStyle = {
    '--product-card-remaining-angle': `${ring.angle}deg`,
    '--product-card-remaining-color': ring.color,
  } as CSSProperties;

  return (
    <button
      ref={buttonRef}
      type="button"
      className={cardClass}
      aria-label={ariaLabel ?? t('product.select.aria', { name })}
      disabled={!onClick}
      onClick={onClick}
    >
      <span className="product-card-usage-wrap">
        <span className="product-card-usage-donut" style={ringStyle}>
          <span className="product-card-usage-inner">{ring.label}</span>
        </span>
        <span className="product-card-remaining-traffic">{remainingTrafficText(pkg, t)}</span>
      </span>
      <span className="product-card-main">
        <h3 className="product-card-name">{name}</h3>
        {lines.map((line) => (
          <span key={line.iconClassName} className={line.className ? `product-card-meta ${line.className}` : 'product-card-meta'}>
            <i className={line.iconClassName} aria-hidden="true" />
            <span>{line.text}</span>
          </span>
        ))}
      </span>
    </button>
  );
}
