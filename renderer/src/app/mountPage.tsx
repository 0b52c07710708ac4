import { flushSync } from 'react-dom';
import { createRoot, type Root as ReactRoot } from 'react-dom/client';
import type { ViewhostInternals } from '../bridge/client';
import { I18nProvider } from '../i18n/I18nProvider';
import { appName } from '../lib/buildConstants';
import { Root } from './Root';
import { loadLaterScreens } from './laterScreens';
import { askStartupQuestions } from './startupAnswers';
import { WindowShell } from './WindowShell';

/**
 * Draws the page into "#root": over the object the desktop host injected, or over the host
 * object given, from the start-up questions asked (by default it asks them now). Outside the
 * desktop window it says so instead of spinning forever.
 *
 * The page first asks the core its start-up questions (the static start-up screen of index.html
 * shows meanwhile) and then draws the first screen once, from the answers, with the stored
 * theme and language: the hidden window is revealed on that screen. Resolves to the React root
 * drawn, or null when the page runs outside the desktop window.
 */
export async function mountPage(host?: ViewhostInternals, asked = askStartupQuestions(host)): Promise<ReactRoot | null> {
  const container = document.getElementById('root');
  if (container && asked) {
    const startup = await asked;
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
    // What the first screen does not show arrives after it; the other screens once the window
    // draws frames, that is once it has been revealed.
    void import('../styles/late');
    requestAnimationFrame(() => setTimeout(() => void loadLaterScreens(), 0));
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
