/**
 * The settings screen's working copy of the nine settings: loaded when the screen opens, changed
 * by the controls (language and look take effect on the page at once), and saved on leaving in
 * one "settings:set" request that carries only the fields that differ from the saved record.
 */

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Settings } from '../../bridge/types';
import { useI18n } from '../../i18n/I18nProvider';
import { errorText } from '../../i18n/lookup';
import { applyTheme, themeColorValue } from '../../theme/theme';
import { DEFAULT_SETTINGS, diffSettings, settingsFrom } from './settingsModel';

export interface SettingsWorkingCopy {
  working: Settings;
  isLoading: boolean;
  isSaving: boolean;
  loadError: string | null;
  saveError: string | null;
  /** Reads the stored settings again (the retry after a failed load). */
  load: () => Promise<void>;
  /** Saves what changed, then calls `onBack`; with nothing changed, or after a failed load, only goes back. */
  leave: () => Promise<void>;
  /** Merges the fields into the working copy; nothing is sent until the user leaves. */
  applyChange: (change: Partial<Settings>) => void;
  /** The page defaults become the working copy; nothing is sent until the user leaves. */
  restoreDefaults: () => void;
}

/** Loads once per opening of the screen; `onBack` is called once the user may leave. */
export function useSettingsWorkingCopy({ onBack }: { onBack: () => void }): SettingsWorkingCopy {
  const { t, locale, setLocale } = useI18n();
  const [isLoading, setIsLoading] = useState(true);
  const [isSaving, setIsSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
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

  const restoreDefaults = () => applyAll({ ...DEFAULT_SETTINGS });

  return { working, isLoading, isSaving, loadError, saveError, load, leave, applyChange, restoreDefaults };
}
