import type { LanguageSetting } from '../bridge/types';

export type Language = LanguageSetting;

/** The page's languages in their fixed order; the first is the default and the fall-back. */
export const LANGUAGES: readonly Language[] = ['en-US', 'zh-CN', 'ru-RU'];

export const DEFAULT_LANGUAGE: Language = 'en-US';

const ALIASES: Readonly<Record<string, Language>> = {
  en: 'en-US',
  'en-us': 'en-US',
  ru: 'ru-RU',
  'ru-ru': 'ru-RU',
  zh: 'zh-CN',
  'zh-cn': 'zh-CN',
  'zh-hans': 'zh-CN',
  'zh-hans-cn': 'zh-CN',
};

/**
 * The language a text names, or undefined. Regional variants other than the listed aliases name
 * none (en-GB and zh-TW are not taken as English or simplified Chinese).
 */
export function resolveLanguage(text: unknown): Language | undefined {
  if (typeof text !== 'string') {
    return undefined;
  }
  const trimmed = text.trim();
  if (trimmed === '') {
    return undefined;
  }
  if ((LANGUAGES as readonly string[]).includes(trimmed)) {
    return trimmed as Language;
  }
  const lower = trimmed.toLowerCase();
  return Object.hasOwn(ALIASES, lower) ? ALIASES[lower] : undefined;
}
