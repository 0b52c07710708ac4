import { flushSync } from 'react-dom';
import { createRoot, type Root as ReactRoot } from 'react-dom/client';
import { installAppApi } from '../bridge/app';
import type { ViewhostInternals } from '../bridge/client';
import { I18nProvider } from '../i18n/I18nProvider';
import { applyTheme, themeColorValue } from '../theme/theme';
import { appName, themePrimaryColor } from './buildConstants';
import { Root } from './Root';
import { readStartupAnswers } from './startupAnswers';
import { WindowShell } from './WindowShell';

/**
 * Draws the page into "#root": over the object the desktop host injected, or over the host
 * object given. Outside the desktop window it says so instead of spinning forever.
 *
 * The page first asks the core its start-up questions (the static start-up screen of index.html
 * shows meanwhile) and then draws the first screen once, from the answers, with the stored
 * theme and language: the hidden window is revealed on that screen. Resolves to the React root
 * drawn, or null when the page runs outside the desktop window.
 */
export async function mountPage(host?: ViewhostInternals): Promise<ReactRoot | null> {
  applyTheme(themePrimaryColor, 'system');
  const insideDesktopHost = installAppApi(host);

  const container = document.getElementById('root');
  if (container && insideDesktopHost) {
    const startup = await readStartupAnswers((settings) => applyTheme(themeColorValue(settings.themeColor), settings.theme));
    // No StrictMode: its second run of effects would repeat the once-per-process start-up calls.
    // Drawn at once rather than in a later task: the bootstrap report goes out with the first
    // commit, and the hidden window waits for it.
    const root = createRoot(container);
    flushSync(() =>
      root.render(
        <I18nProvider initialLanguage={startup.settings?.language}>
          <WindowShell>
            <Root startup={startup} />
          </WindowShell>
        </I18nProvider>,
      ),
    );
    // What the first screen does not show arrives after it.
    void import('../styles/late');
    return root;
  }
  if (container) {
    const message = document.createElement('p');
    message.className = 'app-bootstrap-outside';
    message.textContent = `${appName} runs inside its desktop window.`;
    container.querySelector('.app-bootstrap-spinner')?.replaceWith(message);
  }
  return null;
}
