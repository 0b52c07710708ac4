/**
 * The settings screen's working copy of the nine settings: loaded when the screen opens, changed
 * by the controls (language and look take effect on the page at once), and saved on leaving in
 * one "settings:set" request that carries only the fields that differ from the saved record. A
 * window that closes while the screen is open (the close control, the window manager, the tray's
 * quit) saves the same request first, so what the screen showed is kept.
 */

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Settings } from '../../bridge/types';
import { useI18n } from '../../i18n/I18nProvider';
import { errorText } from '../../i18n/lookup';
import { useWindowClose } from '../../state/windowClose';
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
  const { holdWindowClose } = useWindowClose();
  const [isLoading, setIsLoading] = useState(true);
  const [isSaving, setIsSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [working, setWorking] = useState<Settings>(DEFAULT_SETTINGS);
  const workingRef = useRef<Settings>(DEFAULT_SETTINGS);
  const savedRef = useRef<Settings>(DEFAULT_SETTINGS);
  const mountedRef = useRef(true);
  // Whether the working copy started from the stored record (not while loading, nor after a failed load).
  const loadedRef = useRef(false);
  // The save that leaving started, for a close that comes meanwhile.
  const leavingSaveRef = useRef<Promise<unknown> | null>(null);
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
    loadedRef.current = false;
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
        loadedRef.current = true;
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

  // The window goes with the screen open: the change is saved as leaving would save it. No
  // screen is left to show a failure, so it is only logged (the core logs it as well).
  useEffect(
    () =>
      holdWindowClose(async () => {
        await leavingSaveRef.current;
        const patch = diffSettings(workingRef.current, savedRef.current);
        if (!loadedRef.current || Object.keys(patch).length === 0) {
          return;
        }
        try {
          const reply = await window.app.settings.set(patch);
          if (reply.ok) {
            savedRef.current = settingsFrom(reply.data);
          } else {
            console.warn(`[settings] The change was not saved before the window closed: ${reply.error.code} ${reply.error.message}`);
          }
        } catch (failure) {
          console.warn('[settings] The change was not saved before the window closed:', failure);
        }
      }),
    [holdWindowClose],
  );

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
      const request = window.app.settings.set(patch);
      leavingSaveRef.current = request.catch(() => undefined);
      const reply = await request;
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
