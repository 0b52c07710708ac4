import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { TextKey } from './dictionaries/en-US';
import { DEFAULT_LANGUAGE, resolveLanguage, type Language } from './languages';
import { lookupText, type PlaceholderValues } from './lookup';

export interface I18nValue {
  locale: Language;
  setLocale: (language: string) => void;
  t: (key: TextKey, values?: PlaceholderValues) => string;
}

const I18nContext = createContext<I18nValue | null>(null);

function browserLanguage(): Language {
  const preferred = typeof navigator === 'undefined' ? undefined : navigator.language;
  return resolveLanguage(preferred) ?? DEFAULT_LANGUAGE;
}

/**
 * Holds the page's current language and keeps the document's `lang` equal to it. It starts in
 * `initialLanguage` when that is one of the page's languages (the stored one, read before the
 * first render), else in the browser's.
 */
export function I18nProvider({ children, initialLanguage }: { children: ReactNode; initialLanguage?: unknown }) {
  const [locale, setLocaleState] = useState<Language>(
    () => (typeof initialLanguage === 'string' ? resolveLanguage(initialLanguage) : undefined) ?? browserLanguage(),
  );

  const setLocale = useCallback((language: string) => {
    const resolved = resolveLanguage(language);
    if (resolved) {
      setLocaleState(resolved);
    }
  }, []);

  const t = useCallback((key: TextKey, values?: PlaceholderValues) => lookupText(locale, key, values), [locale]);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  const value = useMemo(() => ({ locale, setLocale, t }), [locale, setLocale, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) {
    throw new Error('useI18n must be used within I18nProvider');
  }
  return value;
}
