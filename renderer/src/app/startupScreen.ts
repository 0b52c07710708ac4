/**
 * Takes index.html's start-up screen out of layout while the page is hidden, and puts it back
 * as soon as the page is shown.
 *
 * The desktop window stays hidden until the first screen is drawn, so there the start-up screen
 * is normally never seen; laying it out anyway costs a look-up of its own font while the first
 * screen's script waits behind it. A window revealed before the first screen is drawn (from the
 * tray, by a second start) shows it as before.
 */
export function holdStartupScreenWhileHidden(): void {
  const startupScreen = document.querySelector<HTMLElement>('.app-bootstrap-screen');
  if (!startupScreen || document.visibilityState !== 'hidden') {
    return;
  }
  startupScreen.style.display = 'none';
  const restore = () => {
    if (document.visibilityState !== 'hidden') {
      startupScreen.style.removeProperty('display');
      document.removeEventListener('visibilitychange', restore);
    }
  };
  document.addEventListener('visibilitychange', restore);
}
