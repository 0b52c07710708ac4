import { render, type RenderResult } from '@testing-library/react';
import type { ReactElement } from 'react';
import { I18nProvider } from '../i18n/I18nProvider';

/**
 * Renders a piece of the page inside the language provider, in the browser's language
 * (English); a rerender keeps the provider.
 */
export function renderPage(element: ReactElement): RenderResult {
  return render(element, { wrapper: I18nProvider });
}
