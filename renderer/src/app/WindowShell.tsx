import type { ReactNode } from 'react';
import { WindowCloseProvider } from '../state/windowClose';
import { WindowControls } from '../theme/WindowControls';

export type Platform = 'linux' | 'mac' | 'windows';

export function detectPlatform(userAgent: string): Platform | null {
  if (userAgent.includes('Linux')) {
    return 'linux';
  }
  if (userAgent.includes('Mac')) {
    return 'mac';
  }
  if (userAgent.includes('Windows')) {
    return 'windows';
  }
  return null;
}

/**
 * The window frame the page draws itself: a title bar that drags the window, with the window
 * controls where the platform has no native ones, and the content below it. The window's close
 * is held here for everything drawn in it.
 */
export function WindowShell({ children, userAgent = navigator.userAgent }: { children: ReactNode; userAgent?: string }) {
  const platform = detectPlatform(userAgent);
  const customControls = platform === 'linux' || platform === 'windows';

  let shellClass = 'app-window-shell';
  if (platform === 'mac') {
    shellClass += ' app-window-shell--native-mac';
  } else if (customControls) {
    shellClass += ' app-window-shell--custom-controls';
  }

  return (
    <WindowCloseProvider>
      <div className={shellClass}>
        {customControls && (
          <header className="app-window-drag-region app-window-drag-region--custom-controls" data-viewhost-drag-region="">
            <WindowControls />
          </header>
        )}
        {platform === 'mac' && (
          <header className="app-window-drag-region app-window-drag-region--native-mac" data-viewhost-drag-region="" aria-hidden="true" />
        )}
        <div className="app-window-content">{children}</div>
      </div>
    </WindowCloseProvider>
  );
}
