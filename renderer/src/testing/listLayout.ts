import { vi } from 'vitest';

/** The height of a windowed list's view in the tests. */
export const LIST_VIEW_HEIGHT = 600;

/** A node card's height in the tests: a card with time-dependent rates is taller. */
export function rowHeight(row: HTMLElement): number {
  return row.querySelector('.node-rate-dynamic-case--has-rule') ? 180 : 110;
}

const isList = (element: Element) => element.classList.contains('nodes-list');
const contentHeight = (list: Element) => parseFloat((list.firstElementChild as HTMLElement | null)?.style.height ?? '0') || 0;

/**
 * jsdom lays nothing out, and a windowed list draws nothing without a view: this gives the node
 * list a view of `LIST_VIEW_HEIGHT` pixels that scrolls over its content, and each row the height
 * of `rowHeight`, reported once the row is drawn as the browser's resize observer does. Returns
 * the undo.
 */
export function installListLayout(): () => void {
  const scrollTops = new WeakMap<Element, number>();
  const original = {
    clientHeight: Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight')?.get,
    scrollHeight: Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight')?.get,
    offsetHeight: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')?.get,
    scrollTop: Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop'),
  };
  const spies = [
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return isList(this) ? LIST_VIEW_HEIGHT : (original.clientHeight?.call(this) ?? 0);
    }),
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return isList(this) ? contentHeight(this) : (original.scrollHeight?.call(this) ?? 0);
    }),
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.index !== undefined ? rowHeight(this) : (original.offsetHeight?.call(this) ?? 0);
    }),
    vi.spyOn(HTMLElement.prototype, 'scrollTop', 'get').mockImplementation(function (this: HTMLElement) {
      return isList(this) ? (scrollTops.get(this) ?? 0) : (original.scrollTop?.get?.call(this) ?? 0);
    }),
    vi.spyOn(HTMLElement.prototype, 'scrollTop', 'set').mockImplementation(function (this: HTMLElement, top: number) {
      if (!isList(this)) {
        original.scrollTop?.set?.call(this, top);
        return;
      }
      scrollTops.set(this, Math.max(0, Math.min(top, contentHeight(this) - LIST_VIEW_HEIGHT)));
      // As in a browser, the scroll is reported in a later task.
      setTimeout(() => this.dispatchEvent(new Event('scroll')), 0);
    }),
  ];
  class LaidOutResizeObserver {
    constructor(private readonly callback: ResizeObserverCallback) {}
    observe(target: HTMLElement) {
      const entry = { target, borderBoxSize: [{ blockSize: target.offsetHeight, inlineSize: 0 }] };
      setTimeout(() => this.callback([entry as unknown as ResizeObserverEntry], this as unknown as ResizeObserver), 0);
    }
    unobserve() {}
    disconnect() {}
  }
  Object.defineProperty(window, 'ResizeObserver', { configurable: true, value: LaidOutResizeObserver });
  Object.defineProperty(HTMLElement.prototype, 'scrollTo', {
    configurable: true,
    value(this: HTMLElement, options: ScrollToOptions) {
      this.scrollTop = options.top ?? this.scrollTop;
    },
  });
  return () => {
    spies.forEach((spy) => spy.mockRestore());
    delete (HTMLElement.prototype as Partial<HTMLElement>).scrollTo;
    delete (window as { ResizeObserver?: unknown }).ResizeObserver;
  };
}
