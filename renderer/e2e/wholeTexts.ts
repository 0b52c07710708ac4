import type { Page } from 'playwright-core';
import type { Language } from '../src/i18n/languages';
import { dictionaries } from '../src/i18n/lookup';

/** A dictionary text as a pattern of a whole shown text: each placeholder stands for any text. */
function patternSource(text: string): string {
  const normalised = text.replace(/\s+/g, ' ').trim();
  const escaped = normalised.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return `^${escaped.replace(/\\\{[A-Za-z0-9_]+\\\}/g, '.+?')}$`;
}

/** The language's dictionary texts as patterns for findCutTexts. */
export function dictionaryPatternSources(language: Language): string[] {
  return [
    ...new Set(
      Object.values(dictionaries[language])
        .filter((text) => text.trim() !== '')
        .map(patternSource),
    ),
  ];
}

/**
 * Every shown element whose text matches one of the patterns and that does not show it whole: its
 * content is wider than its box (scrollWidth > clientWidth, the mark of an ellipsis or a clipped
 * line), or the text reaches past the edge of an ancestor that clips it. Texts filled in from the
 * account (node and plan names, e-mail addresses) are no dictionary texts and may be cut. Each
 * entry names the element and its text. Runs in the page, so it uses nothing from outside itself.
 */
export function findCutTexts(patternSources: string[]): string[] {
  const patterns = patternSources.map((source) => new RegExp(source, 's'));
  const normalise = (text: string) => text.replace(/\s+/g, ' ').trim();
  const isDictionaryText = (text: string) => text !== '' && patterns.some((pattern) => pattern.test(text));
  const describe = (element: Element, text: string) => {
    const classes = [...element.classList].join('.');
    return `${element.tagName.toLowerCase()}${classes ? '.' + classes : ''} "${text}"`;
  };
  const shown = (element: Element) => {
    if (element.getClientRects().length === 0) {
      return false;
    }
    if (getComputedStyle(element).visibility === 'hidden') {
      return false;
    }
    // Texts for screen readers alone are clipped to nothing on purpose.
    for (let current: Element | null = element; current; current = current.parentElement) {
      const style = getComputedStyle(current);
      if (style.clip === 'rect(0px, 0px, 0px, 0px)' || style.opacity === '0') {
        return false;
      }
      const box = current.getBoundingClientRect();
      if (style.overflow === 'hidden' && box.width <= 1 && box.height <= 1) {
        return false;
      }
    }
    return true;
  };
  // The box that lays the text out: inline elements have no width of their own.
  const layoutBox = (element: Element): Element => {
    let current: Element | null = element;
    while (current && getComputedStyle(current).display === 'inline' && current.parentElement) {
      current = current.parentElement;
    }
    return current ?? element;
  };
  const cut: string[] = [];
  for (const element of document.body.querySelectorAll('*')) {
    if (element.closest('svg, script, style, noscript')) {
      continue;
    }
    const own = normalise(
      [...element.childNodes]
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => node.textContent ?? '')
        .join(' '),
    );
    const whole = normalise(element.textContent ?? '');
    const text = isDictionaryText(own) ? own : isDictionaryText(whole) ? whole : '';
    if (text === '' || !shown(element)) {
      continue;
    }
    const box = layoutBox(element);
    if (box.scrollWidth > box.clientWidth + 1) {
      cut.push(describe(element, text) + ` is ${box.scrollWidth}px wide inside a box of ${box.clientWidth}px`);
      continue;
    }
    // An ancestor that clips: the text's own extent must lie inside its inner box.
    const range = document.createRange();
    range.selectNodeContents(element);
    const extent = range.getBoundingClientRect();
    for (let ancestor = box.parentElement; ancestor && ancestor !== document.body; ancestor = ancestor.parentElement) {
      const style = getComputedStyle(ancestor);
      if (style.overflowX === 'visible') {
        continue;
      }
      // A horizontal scroller shows every part of its content on scrolling.
      if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && ancestor.scrollWidth > ancestor.clientWidth) {
        continue;
      }
      const inner = ancestor.getBoundingClientRect();
      const left = inner.left + ancestor.clientLeft;
      const right = left + ancestor.clientWidth;
      if (extent.left < left - 1 || extent.right > right + 1) {
        cut.push(describe(element, text) + ` reaches past the edge of ${describe(ancestor, '').slice(0, -3)}`);
        break;
      }
    }
  }
  return cut;
}

/** findCutTexts over the language's dictionary in a browser page. */
export async function cutDictionaryTexts(page: Page, language: Language): Promise<string[]> {
  return page.evaluate(findCutTexts, dictionaryPatternSources(language));
}
