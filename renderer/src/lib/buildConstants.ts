import type { ThemeColorKey } from '../bridge/types';

/** Addresses that the build takes from the generated constants file; empty when not configured. */
interface GeneratedConstants {
  websiteUrl: string;
  tagPictureHost: string;
}

declare const __TAMRI_BUILD_CONSTANTS__: GeneratedConstants;

/**
 * Joins a configured address and a fixed path with exactly one slash between them. An address that
 * is not configured gives an empty text, so callers can tell the link is unavailable.
 */
export function joinAddress(base: string, path: string): string {
  const trimmed = base.trim();
  if (trimmed === '') {
    return '';
  }
  return trimmed.endsWith('/') ? `${trimmed}${path}` : `${trimmed}/${path}`;
}

const generated: GeneratedConstants = __TAMRI_BUILD_CONSTANTS__;

export const appName = 'Tamri';

export const themePrimaryColor = '#1fe996';

export const themePresetColors = {
  color1: '#2563eb',
  color2: '#ef899f',
  color3: '#f59e0b',
  color4: '#7c3aed',
  color5: '#06b6d4',
  color6: '#84cc16',
  color7: '#ef4444',
} as const satisfies Record<Exclude<ThemeColorKey, 'brand'>, string>;

/** The theme colour keys in their display order. */
export const themeColorKeys: readonly ThemeColorKey[] = ['brand', 'color1', 'color2', 'color3', 'color4', 'color5', 'color6', 'color7'];

export const buildConstants = {
  appName,
  logUpUrl: joinAddress(generated.websiteUrl, 'register.php?aff=1'),
  resetPasswordUrl: joinAddress(generated.websiteUrl, 'password/reset'),
  affiliatesUrlPrefix: joinAddress(generated.websiteUrl, 'aff.php?aff='),
  tagPictureDownloadPrefix: joinAddress(generated.tagPictureHost, 'tag/?img='),
  themePrimaryColor,
  themePresetColors,
} as const;

declare const __TAMRI_BUILD_TIME__: string;

/** When the page was built, as an ISO 8601 text in UTC; fixed by the build for repeatable output. */
export const buildTime: string = __TAMRI_BUILD_TIME__;
