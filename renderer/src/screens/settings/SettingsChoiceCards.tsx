/**
 * The settings cards that offer a choice among fixed values, and the secure DNS text: each shows
 * the working copy's value and reports a new one; pressing an option reports its value even when
 * it is already chosen.
 */

import type { CSSProperties, ReactNode } from 'react';
import { themeColorKeys } from '../../lib/buildConstants';
import type { LanguageSetting, LatencyTestMode, ThemeColorKey, ThemePreference, UsageRegion } from '../../bridge/types';
import type { TextKey } from '../../i18n/dictionaries/en-US';
import { useI18n, type I18nValue } from '../../i18n/I18nProvider';
import type { Language } from '../../i18n/languages';
import { themeColorValue } from '../../theme/theme';
import { SettingsCard, SettingsNote, SettingsOption } from './SettingsToggleCard';

interface ChoiceCardProps<T> {
  value: T;
  onChange: (value: T) => void;
}

interface Choice<T> {
  value: T;
  ariaLabel: string;
  content: ReactNode;
}

interface ChoiceGridProps<T> extends ChoiceCardProps<T> {
  className: string;
  choices: ReadonlyArray<Choice<T>>;
  /** Names the grid as a group of its own. */
  groupLabel?: string;
  choiceClassName?: string;
}

/** One option per choice; the one whose value is the current one is marked active and pressed. */
function ChoiceGrid<T extends string>({ className, choices, value, onChange, groupLabel, choiceClassName }: ChoiceGridProps<T>) {
  return (
    <div className={className} role={groupLabel === undefined ? undefined : 'group'} aria-label={groupLabel}>
      {choices.map((choice) => (
        <SettingsOption
          key={choice.value}
          className={choiceClassName}
          isActive={value === choice.value}
          ariaLabel={choice.ariaLabel}
          onClick={() => onChange(choice.value)}
        >
          {choice.content}
        </SettingsOption>
      ))}
    </div>
  );
}

/**
 * The choices of a setting whose option texts are "settings.<setting>.option.<value>", each named
 * by "settings.<setting>.option.aria" with its text as {label}.
 */
function labelledChoices<Item extends { value: string }>(
  t: I18nValue['t'],
  setting: 'usageRegion' | 'theme' | 'language',
  items: readonly Item[],
  content: (item: Item, label: string) => ReactNode,
): Array<Choice<Item['value']>> {
  return items.map((item) => {
    const label = t(`settings.${setting}.option.${item.value}` as TextKey);
    return { value: item.value, ariaLabel: t(`settings.${setting}.option.aria`, { label }), content: content(item, label) };
  });
}

const USAGE_REGIONS: ReadonlyArray<{ value: UsageRegion; flag: string }> = [
  { value: 'mainland-china', flag: 'cn' },
  { value: 'russia', flag: 'ru' },
  { value: 'iran', flag: 'ir' },
  { value: 'other', flag: 'un' },
];

export function UsageRegionCard(props: ChoiceCardProps<UsageRegion>) {
  const { t } = useI18n();
  const choices = labelledChoices(t, 'usageRegion', USAGE_REGIONS, (region, label) => (
    <>
      <span className={`settings-region-flag fi fi-${region.flag}`} aria-hidden="true" />
      <span>{label}</span>
    </>
  ));
  return (
    <SettingsCard titleIconClassName="fa-solid fa-earth-asia" title={t('settings.usageRegion.title')} ariaLabel={t('settings.usageRegion.aria')}>
      <ChoiceGrid className="settings-option-grid settings-option-grid--two" choices={choices} {...props} />
    </SettingsCard>
  );
}

/** Every keystroke is reported; the core, not the page, checks the address when it renders the configuration. */
export function SecureDnsCard({ value, onChange }: ChoiceCardProps<string>) {
  const { t } = useI18n();
  return (
    <SettingsCard titleIconClassName="fa-solid fa-network-wired" title={t('settings.secureDns.title')} ariaLabel={t('settings.secureDns.aria')}>
      <input
        className="settings-secure-dns-input"
        type="text"
        spellCheck={false}
        autoComplete="off"
        value={value}
        placeholder={t('settings.secureDns.placeholder')}
        aria-label={t('settings.secureDns.inputAria')}
        onChange={(event) => onChange(event.target.value)}
      />
      <SettingsNote>{t('settings.secureDns.note')}</SettingsNote>
    </SettingsCard>
  );
}

const LATENCY_MODES = [
  { value: 'tcp', label: 'TCP', iconClassName: 'fa-solid fa-arrow-right-arrow-left', ariaKey: 'settings.latency.tcp.aria' },
  { value: 'connect', label: 'Connect', iconClassName: 'fa-brands fa-chrome', ariaKey: 'settings.latency.connect.aria' },
] as const;

/** The two labels are the protocols' own names, the same in every language. */
export function LatencyTestCard(props: ChoiceCardProps<LatencyTestMode>) {
  const { t } = useI18n();
  const choices = LATENCY_MODES.map((mode) => ({
    value: mode.value,
    ariaLabel: t(mode.ariaKey),
    content: <IconLabel iconClassName={mode.iconClassName} label={mode.label} />,
  }));
  return (
    <SettingsCard titleIconClassName="fa-solid fa-gauge-high" title={t('settings.latency.title')} ariaLabel={t('settings.latency.aria')}>
      <ChoiceGrid className="settings-option-grid settings-option-grid--two" choices={choices} {...props} />
      <SettingsNote>{t('settings.latency.connect.note')}</SettingsNote>
    </SettingsCard>
  );
}

export function ThemeColorCard(props: ChoiceCardProps<ThemeColorKey>) {
  const { t } = useI18n();
  const choices = themeColorKeys.map((key) => ({
    value: key,
    ariaLabel: t('settings.themeColor.option.aria', { color: t(`settings.themeColor.option.${key}` as TextKey) }),
    content: (
      <span className="settings-color-swatch-fill" style={{ '--settings-color-swatch': themeColorValue(key) } as CSSProperties}>
        {props.value === key && <i className="fa-solid fa-check" aria-hidden="true" />}
      </span>
    ),
  }));
  return (
    <SettingsCard titleIconClassName="fa-solid fa-palette" title={t('settings.themeColor.title')} ariaLabel={t('settings.themeColor.aria')}>
      <ChoiceGrid
        className="settings-color-grid"
        groupLabel={t('settings.themeColor.gridAria')}
        choiceClassName="settings-color-swatch"
        choices={choices}
        {...props}
      />
    </SettingsCard>
  );
}

const THEMES: ReadonlyArray<{ value: ThemePreference; iconClassName: string }> = [
  { value: 'light', iconClassName: 'fa-solid fa-sun' },
  { value: 'dark', iconClassName: 'fa-solid fa-moon' },
  { value: 'system', iconClassName: 'fa-solid fa-desktop' },
];

export function AppearanceCard(props: ChoiceCardProps<ThemePreference>) {
  const { t } = useI18n();
  const choices = labelledChoices(t, 'theme', THEMES, (theme, label) => <IconLabel iconClassName={theme.iconClassName} label={label} />);
  return (
    <SettingsCard titleIconClassName="fa-solid fa-circle-half-stroke" title={t('settings.theme.title')} ariaLabel={t('settings.theme.aria')}>
      <ChoiceGrid className="settings-option-grid settings-option-grid--three" choices={choices} {...props} />
    </SettingsCard>
  );
}

// The settings screen lists Chinese first; the language table itself keeps English, the default, first.
const LANGUAGE_OPTIONS: ReadonlyArray<{ value: Language }> = [{ value: 'zh-CN' }, { value: 'en-US' }, { value: 'ru-RU' }];

export function LanguageCard(props: ChoiceCardProps<LanguageSetting>) {
  const { t } = useI18n();
  const choices = labelledChoices(t, 'language', LANGUAGE_OPTIONS, (language, label) => <span lang={language.value}>{label}</span>);
  return (
    <SettingsCard titleIconClassName="fa-solid fa-language" title={t('settings.language.title')} ariaLabel={t('settings.language.aria')}>
      <ChoiceGrid className="settings-option-grid settings-option-grid--three" choices={choices} {...props} />
      <SettingsNote>{t('settings.language.description')}</SettingsNote>
    </SettingsCard>
  );
}

function IconLabel({ iconClassName, label }: { iconClassName: string; label: string }) {
  return (
    <>
      <i className={iconClassName} aria-hidden="true" />
      <span>{label}</span>
    </>
  );
}
