import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { useWindowClose } from '../state/windowClose';

const ignore = () => undefined;

function stopDoubleClick(event: MouseEvent) {
  // A double click on the controls must not reach the title bar, which would toggle maximize.
  event.stopPropagation();
}

/** Minimize, maximize or restore, and close: the page's own title-bar buttons. */
export function WindowControls() {
  const { closeWindow } = useWindowClose();
  const [isMaximized, setIsMaximized] = useState(false);
  const [suppressCloseHover, setSuppressCloseHover] = useState(false);
  const pointerListener = useRef<(() => void) | null>(null);

  useEffect(() => {
    let mounted = true;
    const controls = window.app.windowControls;
    controls.isMaximized().then((reply) => {
      if (mounted && reply.ok && typeof reply.data?.isMaximized === 'boolean') {
        setIsMaximized(reply.data.isMaximized);
      }
    }, ignore);
    const unsubscribe = controls.onMaximizeChange((payload) => {
      if (mounted && typeof payload?.isMaximized === 'boolean') {
        setIsMaximized(payload.isMaximized);
      }
    });
    return () => {
      mounted = false;
      unsubscribe();
      if (pointerListener.current) {
        document.removeEventListener('pointermove', pointerListener.current);
        pointerListener.current = null;
      }
    };
  }, []);

  const close = () => {
    // The pointer still rests on the close button when the window is shown again; keep it from
    // lighting up red until the pointer moves.
    setSuppressCloseHover(true);
    if (!pointerListener.current) {
      const onMove = () => {
        pointerListener.current = null;
        setSuppressCloseHover(false);
      };
      pointerListener.current = onMove;
      document.addEventListener('pointermove', onMove, { once: true });
    }
    closeWindow().catch(ignore);
  };

  const className = suppressCloseHover ? 'window-controls window-controls--suppress-close-hover' : 'window-controls';
  return (
    <div className={className} role="group" aria-label="Window controls" data-viewhost-no-drag="" onDoubleClick={stopDoubleClick}>
      <button
        type="button"
        className="window-control-button"
        aria-label="Minimize"
        onClick={() => window.app.windowControls.minimize().catch(ignore)}
      >
        <i className="fa-solid fa-minus" aria-hidden="true" />
      </button>
      <button
        type="button"
        className="window-control-button"
        aria-label={isMaximized ? 'Restore' : 'Maximize'}
        onClick={() => window.app.windowControls.toggleMaximize().catch(ignore)}
      >
        <i className={isMaximized ? 'fa-regular fa-window-restore' : 'fa-regular fa-square'} aria-hidden="true" />
      </button>
      <button type="button" className="window-control-button window-control-button--close" aria-label="Close" onClick={close}>
        <i className="fa-solid fa-xmark" aria-hidden="true" />
      </button>
    </div>
  );
}
