import { useEffect, useId, useLayoutEffect, useRef, type MouseEvent, type ReactNode, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The open dialogs, the newest last: only the newest keeps the keyboard.
const openDialogs: HTMLElement[] = [];
// How many open dialogs hold each element inert; an element that was inert before is left alone.
const inertHolds = new Map<Element, number>();
// The title bar is drawn above the mask and stays usable by pointer (drag, minimize, close);
// the keyboard cannot reach it, as it stays in the dialog.
const STAYS_REACHABLE = '[data-viewhost-drag-region]';

function holdInert(element: Element, held: Element[]) {
  const holds = inertHolds.get(element) ?? 0;
  if ((holds === 0 && element.hasAttribute('inert')) || element.matches(STAYS_REACHABLE)) {
    return;
  }
  inertHolds.set(element, holds + 1);
  element.setAttribute('inert', '');
  held.push(element);
}

/**
 * Makes everything beside the branch that leads from the body to the element inert, the title
 * bar aside, including what is added beside it while the dialog is open; returns the release.
 */
function makeRestInert(element: HTMLElement): () => void {
  const held: Element[] = [];
  const path = new Set<Element>();
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node instanceof Element && !path.has(node)) {
          holdInert(node, held);
        }
      }
    }
  });
  for (let node: Element = element; node !== document.body && node.parentElement; node = node.parentElement) {
    path.add(node);
    for (const sibling of node.parentElement.children) {
      if (sibling !== node) {
        holdInert(sibling, held);
      }
    }
    observer.observe(node.parentElement, { childList: true });
  }
  return () => {
    observer.disconnect();
    for (const element of held) {
      const holds = (inertHolds.get(element) ?? 1) - 1;
      if (holds > 0) {
        inertHolds.set(element, holds);
      } else {
        inertHolds.delete(element);
        element.removeAttribute('inert');
      }
    }
  };
}

function focusableIn(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

export interface ModalDialogProps {
  className: string;
  title: string;
  description: ReactNode;
  /** What takes the focus when the dialog opens and when `focusKey` changes; the dialog itself when it cannot. */
  initialFocusRef?: RefObject<HTMLElement | null>;
  focusKey?: unknown;
  onMaskClick?: () => void;
  children?: ReactNode;
}

/**
 * The mask and box of a modal dialog, mounted while it is open. It keeps the keyboard: focus
 * moves in when it opens, Tab and Shift+Tab go round its controls, the view behind is inert, and
 * the focus goes back where it was when it closes.
 */
export function ModalDialog({ className, title, description, initialFocusRef, focusKey, onMaskClick, children }: ModalDialogProps) {
  const titleId = useId();
  const descriptionId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);

  // Before any effect moves the focus, so that the element to return to is the one the user left.
  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) {
      return undefined;
    }
    const previous = document.activeElement;
    openDialogs.push(dialog);
    const releaseInert = makeRestInert(dialog.parentElement ?? dialog);
    const isNewest = () => openDialogs.at(-1) === dialog;

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || !isNewest()) {
        return;
      }
      // The dialog moves the focus itself, so it never reaches the window behind or the body.
      event.preventDefault();
      const targets = focusableIn(dialog);
      if (targets.length === 0) {
        dialog.focus();
        return;
      }
      const index = targets.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (index <= 0 ? targets.length - 1 : index - 1) : (index + 1) % targets.length;
      targets[next].focus();
    };
    // Focus that lands outside (set from code) is taken back.
    const onFocusIn = (event: FocusEvent) => {
      if (isNewest() && event.target instanceof Node && !dialog.contains(event.target)) {
        dialog.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn, true);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      releaseInert();
      const current = document.activeElement;
      const focusIsLost = current === null || current === document.body || dialog.contains(current);
      if (focusIsLost && previous instanceof HTMLElement && previous.isConnected) {
        previous.focus();
      }
    };
  }, []);

  useEffect(() => {
    const wanted = initialFocusRef?.current;
    if (wanted && wanted.matches(FOCUSABLE)) {
      wanted.focus();
    } else {
      dialogRef.current?.focus();
    }
  }, [initialFocusRef, focusKey]);

  const onMaskMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    // A press on the mask would move the focus to the body.
    if (event.target === event.currentTarget) {
      event.preventDefault();
    }
  };
  const onMaskClickEvent = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) {
      onMaskClick?.();
    }
  };

  return (
    <div className="confirm-dialog-mask" role="presentation" onMouseDown={onMaskMouseDown} onClick={onMaskClickEvent}>
      <div
        ref={dialogRef}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <h2 className="confirm-dialog-title" id={titleId}>
          {title}
        </h2>
        <p className="confirm-dialog-description" id={descriptionId}>
          {description}
        </p>
        {children}
      </div>
    </div>
  );
}
