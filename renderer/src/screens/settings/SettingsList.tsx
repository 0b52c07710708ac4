/** The settings screen's cards, in their order, over the working copy; then the build time. */

import { buildTime } from '../../lib/buildConstants';
import type { Settings } from '../../bridge/types';
import { useI18n } from '../../i18n/I18nProvider';
import { formatBuildTime } from './settingsModel';
import { AppearanceCard, LanguageCard, LatencyTestCard, SecureDnsCard, ThemeColorCard, UsageRegionCard } from './SettingsChoiceCards';
import { SettingsToggleCard } from './SettingsToggleCard';

export interface SettingsListProps {
  working: Settings;
  onChange: (change: Partial<Settings>) => void;
}

type ToggleField = 'autoConnect' | 'adBlockPrimaryEnabled' | 'privacyProtectionEnabled';

export function SettingsList({ working, onChange }: SettingsListProps) {
  const { t, locale } = useI18n();
  // The title, name and description of an on/off card are the three texts under its key.
  const toggleCard = (field: ToggleField, titleIconClassName: string, key: 'settings.autoConnect' | 'settings.adBlock' | 'settings.privacy') => (
    <SettingsToggleCard
      t={t}
      titleIconClassName={titleIconClassName}
      title={t(`${key}.title`)}
      ariaLabel={t(`${key}.aria`)}
      descriptionText={t(`${key}.description`)}
      enabled={working[field]}
      onChange={(enabled) => onChange({ [field]: enabled })}
    />
  );
  return (
    <div className="settings-list" role="group" aria-label={t('settings.list.aria')}>
      {toggleCard('autoConnect', 'fa-solid fa-bolt', 'settings.autoConnect')}
      <UsageRegionCard value={working.usageRegion} onChange={(usageRegion) => onChange({ usageRegion })} />
      {toggleCard('adBlockPrimaryEnabled', 'fa-solid fa-rectangle-ad', 'settings.adBlock')}
      {toggleCard('privacyProtectionEnabled', 'fa-solid fa-user-shield', 'settings.privacy')}
      <SecureDnsCard value={working.secureDns} onChange={(secureDns) => onChange({ secureDns })} />
      <LatencyTestCard value={working.latencyTestMode} onChange={(latencyTestMode) => onChange({ latencyTestMode })} />
      <ThemeColorCard value={working.themeColor} onChange={(themeColor) => onChange({ themeColor })} />
      <AppearanceCard value={working.theme} onChange={(theme) => onChange({ theme })} />
      <LanguageCard value={working.language} onChange={(language) => onChange({ language })} />
      <p className="settings-build-info">{t('settings.buildInfo', { datetime: formatBuildTime(buildTime, locale) })}</p>
    </div>
  );
}
