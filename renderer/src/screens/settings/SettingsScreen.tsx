import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { buildTime, themeColorKeys } from '../../app/buildConstants';
import type { Settings, ThemePreference, UsageRegion } from '../../bridge/types';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { StatusBlock } from '../../components/StatusBlock';
import { BackButton, TopBar, TopBarButton } from '../../components/TopBar';
import type { TextKey } from '../../i18n/dictionaries/en-US';
import { useI18n } from '../../i18n/I18nProvider';
import type { Language } from '../../i18n/languages';
import { errorText } from '../../i18n/lookup';
import { applyTheme, themeColorValue } from '../../theme/theme';
import { DEFAULT_SETTINGS, diffSettings, formatBuildTime, settingsFrom } from './settingsModel';
import { SettingsCard, SettingsNote, SettingsOption, SettingsToggleCard } from './SettingsToggleCard';

const USAGE_REGIONS: ReadonlyArray<{ value: UsageRegion; flag: string }> = [
  { value: 'mainland-china', flag: 'cn' },
  { value: 'russia', flag: 'ru' },
  { value: 'iran', flag: 'ir' },
  { value: 'other', flag: 'un' },
];

const LATENCY_MODES = [
  { value: 'tcp', label: 'TCP', iconClassName: 'fa-solid fa-arrow-right-arrow-left', ariaKey: 'settings.latency.tcp.aria' },
  { value: 'connect', label: 'Connect', iconClassName: 'fa-brands fa-chrome', ariaKey: 'settings.latency.connect.aria' },
] as const;

// The settings screen lists Chinese first; the language table itself keeps English, the default, first.
const LANGUAGE_OPTIONS: readonly Language[] = ['zh-CN', 'en-US', 'ru-RU'];

const THEMES: ReadonlyArray<{ value: ThemePreference; iconClassName: string }> = [
  { value: 'light', iconClassName: 'fa-solid fa-sun' },
  { value: 'dark', iconClassName: 'fa-solid fa-moon' },
  { value: 'system', iconClassName: 'fa-solid fa-desktop' },
];

export interface SettingsScreenProps {
  onBack: () => void;
}

/**
 * The nine settings as a working copy. Language and look change at once; everything is saved in
 * one request with only the changed fields when the user leaves.
 */
export function SettingsScreen({ onBack }: SettingsScreenProps) {
  const { t, locale, setLocale } = useI18n();
  const [isLoading, setIsLoading] = useState(true);
  const [isSaving, setIsSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [isResetDialogOpen, setIsResetDialogOpen] = useState(false);
  const [working, setWorking] = useState<Settings>(DEFAULT_SETTINGS);
  const workingRef = useRef<Settings>(DEFAULT_SETTINGS);
  const savedRef = useRef<Settings>(DEFAULT_SETTINGS);
  const mountedRef = useRef(true);
  const localeRef = useRef(locale);
  useLayoutEffect(() => {
    localeRef.current = locale;
  });

  const updateWorking = (next: Settings) => {
    workingRef.current = next;
    setWorking(next);
  };

  const applyAll = useCallback(
    (record: Settings) => {
      updateWorking(record);
      setLocale(record.language);
      applyTheme(themeColorValue(record.themeColor), record.theme);
      setSaveError(null);
    },
    [setLocale],
  );

  const applyChange = (change: Partial<Settings>) => {
    if (change.language !== undefined) {
      setLocale(change.language);
    }
    setSaveError(null);
    const next = { ...workingRef.current, ...change };
    updateWorking(next);
    if (change.theme !== undefined || change.themeColor !== undefined) {
      applyTheme(themeColorValue(next.themeColor), next.theme);
    }
  };

  const load = useCallback(async () => {
    setIsLoading(true);
    setLoadError(null);
    setSaveError(null);
    try {
      const reply = await window.app.settings.get();
      if (!mountedRef.current) {
        return;
      }
      if (reply.ok) {
        savedRef.current = settingsFrom(reply.data);
        applyAll(savedRef.current);
      } else {
        setLoadError(errorText(reply.error, { locale: localeRef.current }));
      }
    } catch {
      if (mountedRef.current) {
        setLoadError(t('settings.loadError.message'));
      }
    }
    if (mountedRef.current) {
      setIsLoading(false);
    }
  }, [applyAll, t]);

  useEffect(() => {
    mountedRef.current = true;
    void load();
    return () => {
      mountedRef.current = false;
    };
    // Loaded once per opening of the screen; `load` changes with the language, which loads nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const leave = async () => {
    if (isLoading || isSaving) {
      return;
    }
    if (loadError !== null) {
      onBack();
      return;
    }
    const patch = diffSettings(workingRef.current, savedRef.current);
    if (Object.keys(patch).length === 0) {
      onBack();
      return;
    }
    setIsSaving(true);
    setSaveError(null);
    try {
      const reply = await window.app.settings.set(patch);
      if (!mountedRef.current) {
        return;
      }
      if (reply.ok) {
        savedRef.current = settingsFrom(reply.data);
        applyAll(savedRef.current);
        // Saving stays shown until the screen has gone.
        onBack();
        return;
      }
      setSaveError(errorText(reply.error, { locale: localeRef.current }));
    } catch {
      if (!mountedRef.current) {
        return;
      }
      setSaveError(t('settings.saveError.message'));
    }
    setIsSaving(false);
  };

  const confirmReset = () => {
    if (isSaving) {
      return;
    }
    applyAll({ ...DEFAULT_SETTINGS });
    setIsResetDialogOpen(false);
  };

  let body;
  if (isLoading) {
    body = (
      <StatusBlock label={t('settings.loading.aria')} iconClassName="fa-solid fa-spinner settings-loading-icon" text={t('settings.loading.text')} />
    );
  } else if (loadError !== null) {
    body = (
      <StatusBlock iconClassName="fa-solid fa-triangle-exclamation" title={t('settings.loadError.title')} text={loadError}>
        <button type="button" className="app-status-block-button" onClick={() => void load()}>
          {t('settings.loadError.retry')}
        </button>
      </StatusBlock>
    );
  } else {
    body = (
      <>
        {saveError !== null && (
          <p className="settings-save-error" role="alert">
            <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
            <span>{saveError}</span>
          </p>
        )}
        <div className="settings-list" role="group" aria-label={t('settings.list.aria')}>
          <SettingsToggleCard
            t={t}
            titleIconClassName="fa-solid fa-bolt"
            title={t('settings.autoConnect.title')}
            ariaLabel={t('settings.autoConnect.aria')}
            descriptionText={t('settings.autoConnect.description')}
            enabled={working.autoConnect}
            onChange={(autoConnect) => applyChange({ autoConnect })}
          />
          <SettingsCard
            titleIconClassName="fa-solid fa-earth-asia"
            title={t('settings.usageRegion.title')}
            ariaLabel={t('settings.usageRegion.aria')}
          >
            <div className="settings-option-grid settings-option-grid--two">
              {USAGE_REGIONS.map((region) => {
                const label = t(`settings.usageRegion.option.${region.value}` as TextKey);
                return (
                  <SettingsOption
                    key={region.value}
                    isActive={working.usageRegion === region.value}
                    ariaLabel={t('settings.usageRegion.option.aria', { label })}
                    onClick={() => applyChange({ usageRegion: region.value })}
                  >
                    <span className={`settings-region-flag fi fi-${region.flag}`} aria-hidden="true" />
                    <span>{label}</span>
                  </SettingsOption>
                );
              })}
            </div>
          </SettingsCard>
          <SettingsToggleCard
            t={t}
            titleIconClassName="fa-solid fa-rectangle-ad"
            title={t('settings.adBlock.title')}
            ariaLabel={t('settings.adBlock.aria')}
            descriptionText={t('settings.adBlock.description')}
            enabled={working.adBlockPrimaryEnabled}
            onChange={(adBlockPrimaryEnabled) => applyChange({ adBlockPrimaryEnabled })}
          />
          <SettingsToggleCard
            t={t}
            titleIconClassName="fa-solid fa-user-shield"
            title={t('settings.privacy.title')}
            ariaLabel={t('settings.privacy.aria')}
            descriptionText={t('settings.privacy.description')}
            enabled={working.privacyProtectionEnabled}
            onChange={(privacyProtectionEnabled) => applyChange({ privacyProtectionEnabled })}
          />
          <SettingsCard titleIconClassName="fa-solid fa-network-wired" title={t('settings.secureDns.title')} ariaLabel={t('settings.secureDns.aria')}>
            <input
              className="settings-secure-dns-input"
              type="text"
              spellCheck={false}
              autoComplete="off"
              value={working.secureDns}
              placeholder={t('settings.secureDns.placeholder')}
              aria-label={t('settings.secureDns.inputAria')}
              onChange={(event) => applyChange({ secureDns: event.target.value })}
            />
            <SettingsNote>{t('settings.secureDns.note')}</SettingsNote>
          </SettingsCard>
          <SettingsCard titleIconClassName="fa-solid fa-gauge-high" title={t('settings.latency.title')} ariaLabel={t('settings.latency.aria')}>
            <div className="settings-option-grid settings-option-grid--two">
              {LATENCY_MODES.map((mode) => (
                <SettingsOption
                  key={mode.value}
                  isActive={working.latencyTestMode === mode.value}
                  ariaLabel={t(mode.ariaKey)}
                  onClick={() => applyChange({ latencyTestMode: mode.value })}
                >
                  <i className={mode.iconClassName} aria-hidden="true" />
                  <span>{mode.label}</span>
                </SettingsOption>
              ))}
            </div>
            <SettingsNote>{t('settings.latency.connect.note')}</SettingsNote>
          </SettingsCard>
          <SettingsCard titleIconClassName="fa-solid fa-palette" title={t('settings.themeColor.title')} ariaLabel={t('settings.themeColor.aria')}>
            <div className="settings-color-grid" role="group" aria-label={t('settings.themeColor.gridAria')}>
              {themeColorKeys.map((key) => {
                const isActive = working.themeColor === key;
                const label = t(`settings.themeColor.option.${key}` as TextKey);
                return (
                  <SettingsOption
                    key={key}
                    className="settings-color-swatch"
                    isActive={isActive}
                    ariaLabel={t('settings.themeColor.option.aria', { color: label })}
                    onClick={() => applyChange({ themeColor: key })}
                  >
                    <span className="settings-color-swatch-fill" style={{ '--settings-color-swatch': themeColorValue(key) } as CSSProperties}>
                      {isActive && <i className="fa-solid fa-check" aria-hidden="true" />}
                    </span>
                  </SettingsOption>
                );
              })}
            </div>
          </SettingsCard>
          <SettingsCard titleIconClassName="fa-solid fa-circle-half-stroke" title={t('settings.theme.title')} ariaLabel={t('settings.theme.aria')}>
            <div className="settings-option-grid settings-option-grid--three">
              {THEMES.map((theme) => {
                const label = t(`settings.theme.option.${theme.value}` as TextKey);
                return (
                  <SettingsOption
                    key={theme.value}
                    isActive={working.theme === theme.value}
                    ariaLabel={t('settings.theme.option.aria', { label })}
                    onClick={() => applyChange({ theme: theme.value })}
                  >
                    <i className={theme.iconClassName} aria-hidden="true" />
                    <span>{label}</span>
                  </SettingsOption>
                );
              })}
            </div>
          </SettingsCard>
          <SettingsCard titleIconClassName="fa-solid fa-language" title={t('settings.language.title')} ariaLabel={t('settings.language.aria')}>
            <div className="settings-option-grid settings-option-grid--three">
              {LANGUAGE_OPTIONS.map((language) => {
                const label = t(`settings.language.option.${language}` as TextKey);
                return (
                  <SettingsOption
                    key={language}
                    isActive={working.language === language}
                    ariaLabel={t('settings.language.option.aria', { label })}
                    onClick={() => applyChange({ language })}
                  >
                    <span lang={language}>{label}</span>
                  </SettingsOption>
                );
              })}
            </div>
            <SettingsNote>{t('settings.language.description')}</SettingsNote>
          </SettingsCard>
          <p className="settings-build-info">{t('settings.buildInfo', { datetime: formatBuildTime(buildTime, locale) })}</p>
        </div>
      </>
    );
  }

  return (
    <div className="settings-screen">
      <section className="app-topbar-shell settings-shell" aria-label={t('settings.page.aria')}>
        <TopBar
          className="settings-topbar"
          left={
            <BackButton
              label={t('settings.back.aria')}
              iconClassName={isSaving ? 'fa-solid fa-spinner fa-spin' : 'fa-solid fa-caret-left'}
              disabled={isLoading || isSaving}
              onClick={() => void leave()}
            />
          }
          title={t('settings.title')}
          right={
            <TopBarButton
              label={t('settings.reset.aria')}
              iconClassName="fa-solid fa-rotate-left"
              disabled={isLoading || isSaving || loadError !== null}
              onClick={() => setIsResetDialogOpen(true)}
            />
          }
        />
        <div className="app-screen-body settings-body">{body}</div>
      </section>
      <ConfirmDialog
        open={isResetDialogOpen}
        title={t('settings.reset.dialog.title')}
        description={
          <>
            {t('settings.reset.dialog.desc1')}
            <br />
            {t('settings.reset.dialog.desc2')}
          </>
        }
        cancelText={t('settings.reset.dialog.cancel')}
        confirmText={t('settings.reset.dialog.confirm')}
        onConfirm={confirmReset}
        onCancel={() => setIsResetDialogOpen(false)}
      />
    </div>
  );
}
