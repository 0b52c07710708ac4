import { themePresetColors, themePrimaryColor } from '../lib/buildConstants';
import type { ThemeColorKey, ThemePreference } from '../bridge/types';

export type ResolvedTheme = 'light' | 'dark';

const SYSTEM_DARK_QUERY = '(prefers-color-scheme: dark)';
const COLOR_PATTERN = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/;

/** The one theme engine of the page: the preference in force and its system subscription. */
let currentPreference: ThemePreference = 'dark';
let stopFollowingSystem: (() => void) | null = null;

/** The colour of a theme colour key; an unknown key gives the brand colour. */
export function themeColorValue(name: ThemeColorKey | string): string {
  if (name !== 'brand' && Object.hasOwn(themePresetColors, name)) {
    return themePresetColors[name as keyof typeof themePresetColors];
  }
  return themePrimaryColor;
}

function normalizePreference(preference: unknown): ThemePreference {
  return preference === 'light' || preference === 'dark' ? preference : 'system';
}

function systemQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') {
    return null;
  }
  return window.matchMedia(SYSTEM_DARK_QUERY);
}

export function resolveTheme(preference: ThemePreference): ResolvedTheme {
  if (preference === 'light' || preference === 'dark') {
    return preference;
  }
  const query = systemQuery();
  return !query || query.matches ? 'dark' : 'light';
}

/** The resolved theme now on the document; the light palette applies only for "light". */
export function currentTheme(): ResolvedTheme {
  if (typeof document === 'undefined') {
    return 'dark';
  }
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

function applyPreference(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', resolveTheme(currentPreference));
  root.dataset.themePreference = currentPreference;
}

function followSystem(): void {
  stopFollowingSystem?.();
  stopFollowingSystem = null;
  if (currentPreference !== 'system') {
    return;
  }
  const query = systemQuery();
  if (!query) {
    return;
  }
  const onChange = () => applyPreference();
  if (typeof query.addEventListener === 'function') {
    query.addEventListener('change', onChange);
    stopFollowingSystem = () => query.removeEventListener('change', onChange);
  } else {
    query.addListener(onChange);
    stopFollowingSystem = () => query.removeListener(onChange);
  }
}

/**
 * Puts the brand colour and the theme on the document together. An unreadable colour changes
 * nothing at all, not even the theme.
 */
export function applyTheme(color: string, preference: ThemePreference = currentPreference): void {
  const trimmed = typeof color === 'string' ? color.trim() : '';
  const match = COLOR_PATTERN.exec(trimmed);
  if (!match || typeof document === 'undefined') {
    return;
  }
  const [red, green, blue] = match.slice(1).map((pair) => Number.parseInt(pair, 16));
  const style = document.documentElement.style;
  style.setProperty('--app-primary-color', trimmed.startsWith('#') ? trimmed : `#${trimmed}`);
  style.setProperty('--app-primary-rgb', `${red} ${green} ${blue}`);

  currentPreference = normalizePreference(preference);
  applyPreference();
  followSystem();
}
