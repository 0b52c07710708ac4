import type { ReactNode } from 'react';
import type { I18nValue } from '../../i18n/I18nProvider';

export interface SettingsCardProps {
  titleIconClassName: string;
  title: string;
  ariaLabel: string;
  className?: string;
  children: ReactNode;
}

/** One setting's card: a title line with its icon, then its controls. */
export function SettingsCard({ titleIconClassName, title, ariaLabel, className, children }: SettingsCardProps) {
  return (
    <section className={className ? `settings-card app-card ${className}` : 'settings-card app-card'} aria-label={ariaLabel}>
      <h2 className="settings-card-title">
        <i className={titleIconClassName} aria-hidden="true" />
        <span>{title}</span>
      </h2>
      {children}
    </section>
  );
}

export interface SettingsOptionProps {
  isActive: boolean;
  ariaLabel: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}

/** A choice among a setting's values; pressing it applies the value even when already chosen. */
export function SettingsOption({ isActive, ariaLabel, onClick, className, children }: SettingsOptionProps) {
  let optionClass = 'settings-option';
  if (isActive) {
    optionClass += ' settings-option--active';
  }
  if (className) {
    optionClass += ` ${className}`;
  }
  return (
    <button type="button" className={optionClass} aria-label={ariaLabel} aria-pressed={isActive} onClick={onClick}>
      {children}
    </button>
  );
}

/** A line under a card's controls that explains them. */
export function SettingsNote({ children }: { children: ReactNode }) {
  return (
    <p className="settings-note">
      <i className="fa-solid fa-circle-info" aria-hidden="true" />
      <span>{children}</span>
    </p>
  );
}

export interface SettingsToggleCardProps {
  t: I18nValue['t'];
  title: string;
  titleIconClassName: string;
  enabled: boolean;
  onChange: (enabled: boolean) => void;
  ariaLabel: string;
  descriptionText?: string;
}

/** An on/off setting as two options side by side. */
export function SettingsToggleCard({ t, title, titleIconClassName, enabled, onChange, ariaLabel, descriptionText }: SettingsToggleCardProps) {
  return (
    <SettingsCard titleIconClassName={titleIconClassName} title={title} ariaLabel={ariaLabel}>
      <div className="settings-option-grid settings-option-grid--two">
        <SettingsOption isActive={enabled} ariaLabel={t('settings.option.ariaOn', { title })} onClick={() => onChange(true)}>
          <i className="fa-solid fa-circle-check" aria-hidden="true" />
          <span>{t('settings.option.on')}</span>
        </SettingsOption>
        <SettingsOption isActive={!enabled} ariaLabel={t('settings.option.ariaOff', { title })} onClick={() => onChange(false)}>
          <i className="fa-solid fa-circle-xmark" aria-hidden="true" />
          <span>{t('settings.option.off')}</span>
        </SettingsOption>
      </div>
      {descriptionText && <SettingsNote>{descriptionText}</SettingsNote>}
    </SettingsCard>
  );
}
