import type { Settings } from '../../bridge/types';
import type { Language } from '../../i18n/languages';

/** The page's defaults of the nine settings; the same as the core's. */
export const DEFAULT_SETTINGS: Readonly<Settings> = {
  language: 'en-US',
  theme: 'system',
  themeColor: 'brand',
  autoConnect: false,
  usageRegion: 'mainland-china',
  adBlockPrimaryEnabled: false,
  privacyProtectionEnabled: false,
  secureDns: '',
  latencyTestMode: 'connect',
};

/** The order in which the fields are compared, and in which a patch lists them. */
const FIELD_ORDER: readonly (keyof Settings)[] = [
  'language',
  'theme',
  'themeColor',
  'autoConnect',
  'usageRegion',
  'adBlockPrimaryEnabled',
  'privacyProtectionEnabled',
  'secureDns',
  'latencyTestMode',
];

/**
 * The fields of the working copy that differ from the saved record, with the working values.
 * The secure DNS text is compared and saved trimmed, so blanks alone are no change.
 */
export function diffSettings(working: Settings, saved: Settings): Partial<Settings> {
  const candidate: Settings = { ...working, secureDns: working.secureDns.trim() };
  const patch: Partial<Settings> = {};
  for (const field of FIELD_ORDER) {
    if (candidate[field] !== saved[field]) {
      (patch as Record<string, unknown>)[field] = candidate[field];
    }
  }
  return patch;
}

/** A settings reply as a full record: any field the reply lacks keeps its default. */
export function settingsFrom(data: unknown): Settings {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) {
    return { ...DEFAULT_SETTINGS };
  }
  return { ...DEFAULT_SETTINGS, ...(data as Partial<Settings>) };
}

const DATE_LOCALES: Readonly<Record<Language, string>> = {
  'zh-CN': 'zh-CN',
  'ru-RU': 'ru-RU',
  'en-US': 'en-GB',
};

/** The build time as year.month.day hour:minute in UTC, the same in every language. */
export function formatBuildTime(time: string, language: Language | string): string {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) {
    return time;
  }
  const locale = DATE_LOCALES[language as Language] ?? 'en-GB';
  let parts: Intl.DateTimeFormatPart[] = [];
  try {
    parts = new Intl.DateTimeFormat(locale, {
      timeZone: 'UTC',
      // "h23" so that midnight reads 00, never 24.
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
    }).formatToParts(date);
  } catch {
    parts = [];
  }
  const pad = (value: number) => String(value).padStart(2, '0');
  const part = (type: Intl.DateTimeFormatPartTypes, fallback: string) => parts.find((entry) => entry.type === type)?.value ?? fallback;
  const year = part('year', String(date.getUTCFullYear()));
  const month = part('month', pad(date.getUTCMonth() + 1));
  const day = part('day', pad(date.getUTCDate()));
  const hour = part('hour', pad(date.getUTCHours()));
  const minute = part('minute', pad(date.getUTCMinutes()));
  return `${year}.${month}.${day} ${hour}:${minute}`;
}
