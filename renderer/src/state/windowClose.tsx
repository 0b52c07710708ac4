/**
 * The window's close, for every way it comes: the page's close control, and the core's request
 * when the window manager closes the window or the tray quits. What the page shows but has not
 * saved yet (the settings screen saves only when it is left) is saved first, then the page asks
 * the core to close the window.
 */

/** Work that must end before the window goes; its own failure is its own to report. */
export type BeforeClose = () => Promise<void>;

const beforeClose = new Set<BeforeClose>();
let closing: Promise<void> | null = null;

/** Runs `work` before every close while it is held; gives the release. */
export function holdWindowClose(work: BeforeClose): () => void {
  beforeClose.add(work);
  return () => {
    beforeClose.delete(work);
  };
}

/** Finishes the held work, then asks for the close; a second call meanwhile joins the first. */
export function closeWindow(): Promise<void> {
  closing ??= (async () => {
    try {
      await Promise.all([...beforeClose].map((work) => work().catch(() => undefined)));
      await window.app.windowControls.close();
    } finally {
      closing = null;
    }
  })();
  return closing;
}

/** Answers the core's close requests for as long as the page runs; gives the unsubscribe. */
export function answerCloseRequests(): () => void {
  return window.app.windowControls.onCloseRequested(() => {
    closeWindow().catch(() => undefined);
  });
}
