import type { IpcError } from '../bridge/types';
import { enUS, type Dictionary, type TextKey } from './dictionaries/en-US';
import { ruRU } from './dictionaries/ru-RU';
import { zhCN } from './dictionaries/zh-CN';
import { DEFAULT_LANGUAGE, type Language } from './languages';

export type PlaceholderValues = Readonly<Record<string, unknown>>;

export const dictionaries: Readonly<Record<Language, Dictionary>> = {
  'en-US': enUS,
  'zh-CN': zhCN,
  'ru-RU': ruRU,
};

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function textOf(language: Language, key: string): string | undefined {
  const dictionary: Readonly<Record<string, string>> = dictionaries[language] ?? enUS;
  if (Object.hasOwn(dictionary, key)) {
    return dictionary[key];
  }
  const fallback: Readonly<Record<string, string>> = enUS;
  return Object.hasOwn(fallback, key) ? fallback[key] : undefined;
}

function hasText(language: Language, key: string): boolean {
  return textOf(language, key) !== undefined;
}

/**
 * The text of a key in a language, else in English, else the key itself. Placeholders are filled
 * in one pass, so a value that itself contains "{name}" is never expanded again; a placeholder
 * without a value (or with null or undefined) stays as written.
 */
export function lookupText(language: Language, key: TextKey | string, values?: PlaceholderValues): string {
  const text = textOf(language, key) ?? key;
  if (!values) {
    return text;
  }
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === null || value === undefined ? whole : String(value);
  });
}

function nonBlankText(value: unknown): string | undefined {
  if (typeof value !== 'string') {
    return undefined;
  }
  const trimmed = value.trim();
  return trimmed === '' ? undefined : trimmed;
}

function detailField(details: unknown, field: string): unknown {
  return details !== null && typeof details === 'object' && !Array.isArray(details) ? (details as Record<string, unknown>)[field] : undefined;
}

/** The body of a failed service reply, or its JSON "message" when it has one. */
function responseBodyDetail(details: unknown): string | undefined {
  const body = nonBlankText(detailField(details, 'body'));
  if (body === undefined) {
    return undefined;
  }
  try {
    const message = nonBlankText(detailField(JSON.parse(body), 'message'));
    return message ?? body;
  } catch {
    return body;
  }
}

function shownDetail(code: string | undefined, details: unknown): string | undefined {
  switch (code) {
    case 'WINDOWS_VPN_SERVICE_INSTALL_FAILED':
      return nonBlankText(detailField(details, 'reason'));
    case 'WINDOWS_VPN_SERVICE_RESPONSE_ERROR':
    case 'SINGBOX_SELECTOR_RESPONSE_ERROR':
      return responseBodyDetail(details);
    default:
      return undefined;
  }
}

/**
 * Turns a core error into the text the page shows: its own wording for a known code in the
 * user's language, else the core's message (which may itself be a dictionary key).
 */
export function errorText(error: Partial<IpcError> | null | undefined, options: { locale?: Language } = {}): string {
  const language = options.locale ?? DEFAULT_LANGUAGE;
  if (!error) {
    return lookupText(language, 'common.unknownError');
  }
  const message = nonBlankText(error.message);
  const messageText =
    message === undefined ? lookupText(language, 'common.unknownError') : hasText(language, message) ? lookupText(language, message) : message;

  const code = typeof error.code === 'string' ? error.code : undefined;
  const codeKey = code === undefined ? undefined : `error.${code}`;
  const mainText = codeKey !== undefined && hasText(language, codeKey) ? lookupText(language, codeKey) : messageText;

  const detail = shownDetail(code, error.details);
  return detail === undefined ? mainText : `${mainText}\n${detail}`;
}
