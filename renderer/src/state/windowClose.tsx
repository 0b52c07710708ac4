import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

/**
 * The window's close, for every way it comes: the page's close control, and the core's request
 * when the window manager closes the window or the tray quits. What the page shows but has not
 * saved yet (the settings screen saves only when it is left) is saved first, then the page asks
 * the core to close the window.
 */

/** Work that must end before the window goes; its own failure is its own to report. */
export type BeforeClose = () => Promise<void>;

export interface WindowClose {
  /** Runs `work` before every close while it is held; gives the release. */
  holdWindowClose(work: BeforeClose): () => void;
  /** Finishes the held work, then asks for the close; a second call meanwhile joins the first. */
  closeWindow(): Promise<void>;
}

function createWindowClose(): WindowClose {
  const beforeClose = new Set<BeforeClose>();
  let closing: Promise<void> | null = null;
  return {
    holdWindowClose(work) {
      beforeClose.add(work);
      return () => {
        beforeClose.delete(work);
      };
    },
    closeWindow() {
      closing ??= (async () => {
        try {
          await Promise.all([...beforeClose].map((work) => work().catch(() => undefined)));
          await window.app.windowControls.close();
        } finally {
          closing = null;
        }
      })();
      return closing;
    },
  };
}

const WindowCloseContext = createContext<WindowClose | null>(null);

/**
 * Holds the close of the window it is drawn in for everything below it, and answers the core's
 * close requests for as long as it is mounted.
 */
export function WindowCloseProvider({ children }: { children: ReactNode }) {
  const [windowClose] = useState(createWindowClose);
  useEffect(
    () =>
      window.app.windowControls.onCloseRequested(() => {
        windowClose.closeWindow().catch(() => undefined);
      }),
    [windowClose],
  );
  return <WindowCloseContext.Provider value={windowClose}>{children}</WindowCloseContext.Provider>;
}

/** The close of the window the caller is drawn in. */
export function useWindowClose(): WindowClose {
  const windowClose = useContext(WindowCloseContext);
  if (!windowClose) {
    throw new Error('useWindowClose is called outside a WindowCloseProvider');
  }
  return windowClose;
}
