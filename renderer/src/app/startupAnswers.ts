import { installAppApi } from '../bridge/app';
import type { ViewhostInternals } from '../bridge/client';
import type { Settings, UserSelection } from '../bridge/types';
import { isRecord } from '../lib/values';
import { applyTheme, themeColorValue } from '../theme/theme';
import { themePrimaryColor } from '../lib/buildConstants';
import { holdStartupScreenWhileHidden } from './startupScreen';

/**
 * What the page asks the core before it draws anything: the first screen is drawn once, from
 * these answers, instead of a start-up screen followed by the real one.
 */
export interface StartupAnswers {
  /** Whether this process still owes its start-up refresh. */
  shouldRunStartupTasks: boolean;
  /** The cached session, or null when there is none or it could not be read. */
  session: Record<string, unknown> | null;
  /** The stored selection for that session; null without a session or when unreadable. */
  selection: UserSelection | null;
  /** The stored settings (theme and language), or null when unreadable. */
  settings: Settings | null;
  /** The window was opened by a start that needs a sign-in first (the tray's "Enable VPN"). */
  signInToConnect?: boolean;
}

async function answer<T>(send: () => Promise<{ ok: boolean; data?: T | null }>): Promise<T | null> {
  try {
    const reply = await send();
    return reply.ok ? (reply.data ?? null) : null;
  } catch {
    return null;
  }
}

/**
 * Sends the start-up questions at once, in the order the core expects them (the once-per-process
 * refresh flag, then the cached session), with the settings beside them; the stored selection
 * follows only when there is a session to apply it to. Failures read as the answers' defaults.
 * `onSettings` gets the settings as soon as they are read (the start-up screen takes the stored
 * theme while the session is still being read).
 */
export async function readStartupAnswers(onSettings: (settings: Settings) => void): Promise<StartupAnswers> {
  const refresh = answer(() => window.app.consumeStartupAutoRefresh());
  const session = answer(() => window.app.auth.getSession());
  const settings = answer(() => window.app.settings.get()).then((read) => {
    if (read) {
      onSettings(read);
    }
    return read;
  });
  const cached = await session;
  const restored = isRecord(cached) ? cached : null;
  const selection = restored ? await answer(() => window.app.selection.get()) : null;
  const refreshAnswer = await refresh;
  return {
    shouldRunStartupTasks: refreshAnswer?.shouldRefresh === true,
    signInToConnect: refreshAnswer?.signInToConnect === true,
    session: restored,
    selection,
    settings: await settings,
  };
}

/**
 * The page's first steps: the start-up theme, the bridge over the injected host object (or the
 * one given), and the start-up questions, whose answers come back while the rest of the page is
 * still being loaded. The stored theme is applied as soon as the settings are read; the start-up
 * screen is laid out only once the window is shown. Null outside the desktop window.
 */
export function askStartupQuestions(host?: ViewhostInternals): Promise<StartupAnswers> | null {
  applyTheme(themePrimaryColor, 'system');
  if (!installAppApi(host)) {
    return null;
  }
  holdStartupScreenWhileHidden();
  return readStartupAnswers((settings) => applyTheme(themeColorValue(settings.themeColor), settings.theme));
}
