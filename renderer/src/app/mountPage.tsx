import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { installAppApi } from '../bridge/app';
import type { ViewhostInternals } from '../bridge/client';
import { I18nProvider } from '../i18n/I18nProvider';
import { applyTheme } from '../theme/theme';
import { appName, themePrimaryColor } from './buildConstants';
import { Root } from './Root';
import { WindowShell } from './WindowShell';

/**
 * Draws the page into "#root": over the object the desktop host injected, or over the host
 * object given. Outside the desktop window it says so instead of spinning forever.
 */
export function mountPage(host?: ViewhostInternals): void {
  // The first frame already carries the theme, before anything renders.
  applyTheme(themePrimaryColor, 'system');
  const insideDesktopHost = installAppApi(host);

  const container = document.getElementById('root');
  if (container && insideDesktopHost) {
    // No StrictMode: its second run of effects would repeat the once-per-process start-up calls.
    // Drawn at once, inside this script, rather than in a later task: the start-up calls go out
    // with the first commit, and the hidden window waits for them.
    const root = createRoot(container);
    flushSync(() =>
      root.render(
        <I18nProvider>
          <WindowShell>
            <Root />
          </WindowShell>
        </I18nProvider>,
      ),
    );
  } else if (container) {
    const message = document.createElement('p');
    message.className = 'app-bootstrap-outside';
    message.textContent = `${appName} runs inside its desktop window.`;
    container.querySelector('.app-bootstrap-spinner')?.replaceWith(message);
  }
}
