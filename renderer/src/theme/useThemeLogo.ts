import { useEffect, useState } from 'react';
import logoDark from '../assets/logo-dark.svg?url&inline';
import logoLight from '../assets/logo-light.svg?url&inline';
import { currentTheme, type ResolvedTheme } from './theme';

export const THEME_LOGOS: Readonly<Record<ResolvedTheme, string>> = { light: logoLight, dark: logoDark };

/** The word mark for the theme on the document, switched whenever "data-theme" changes. */
export function useThemeLogo(): string {
  const [theme, setTheme] = useState<ResolvedTheme>(currentTheme);

  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(currentTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    // The theme may have changed between the first render and this effect.
    setTheme(currentTheme());
    return () => observer.disconnect();
  }, []);

  return THEME_LOGOS[theme];
}
