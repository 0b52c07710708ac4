import { afterEach, describe, expect, it, vi } from 'vitest';
import { holdStartupScreenWhileHidden } from './startupScreen';

let visibility: DocumentVisibilityState = 'visible';

function setVisibility(next: DocumentVisibilityState) {
  visibility = next;
  document.dispatchEvent(new Event('visibilitychange'));
}

function startupScreen(): HTMLElement {
  document.body.innerHTML = '<div id="root"><div class="app-bootstrap-screen"><div class="app-bootstrap-name">Tamri</div></div></div>';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  return document.querySelector<HTMLElement>('.app-bootstrap-screen') as HTMLElement;
}

afterEach(() => {
  document.body.replaceChildren();
});

describe('holdStartupScreenWhileHidden', () => {
  it('leaves the start-up screen of a page that is already shown', () => {
    visibility = 'visible';
    const screen = startupScreen();
    holdStartupScreenWhileHidden();
    expect(screen.style.display).toBe('');
  });

  it('lays the start-up screen out only once the hidden window is shown, and keeps it then', () => {
    visibility = 'hidden';
    const screen = startupScreen();
    holdStartupScreenWhileHidden();
    expect(screen.style.display).toBe('none');

    setVisibility('hidden');
    expect(screen.style.display).toBe('none');
    setVisibility('visible');
    expect(screen.style.display).toBe('');
    // Hidden again (the window closed to the tray), the screen stays as it is drawn.
    setVisibility('hidden');
    expect(screen.style.display).toBe('');
  });
});
