import { useCallback, useRef } from 'react';

/**
 * A ref for a list's active card that, the first time the card exists while the screen is
 * shown, scrolls it to the middle of the list and gives it the focus. Later searches or
 * re-renders do not scroll again.
 */
export function useFirstScrollTo<T extends HTMLElement>() {
  const hasScrolled = useRef(false);
  return useCallback((element: T | null) => {
    if (!element || hasScrolled.current) {
      return;
    }
    hasScrolled.current = true;
    element.scrollIntoView?.({ block: 'center', inline: 'nearest' });
    element.focus({ preventScroll: true });
  }, []);
}
