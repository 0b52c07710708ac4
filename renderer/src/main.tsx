import './styles';
import { createRoot } from 'react-dom/client';
import { installAppApi } from './bridge/app';
import { appName, themePrimaryColor } from './app/buildConstants';
import { Root } from './app/Root';
import { WindowShell } from './app/WindowShell';
import { I18nProvider } from './i18n/I18nProvider';
import { applyTheme } from './theme/theme';

// The first frame already carries the theme, before anything renders.
applyTheme(themePrimaryColor, 'system');
const insideDesktopHost = installAppApi();

const container = document.getElementById('root');
if (container && insideDesktopHost) {
  // No StrictMode: its second run of effects would repeat the once-per-process start-up calls.
  createRoot(container).render(
    <I18nProvider>
      <WindowShell>
        <Root />
      </WindowShell>
    </I18nProvider>,
  );
} else if (container) {
  // Outside the desktop window there is no core to talk to; say so instead of spinning forever.
  const message = document.createElement('p');
  message.className = 'app-bootstrap-outside';
  message.textContent = `${appName} runs inside its desktop window.`;
  container.querySelector('.app-bootstrap-spinner')?.replaceWith(message);
}
