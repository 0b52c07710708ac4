import DOMPurify from 'dompurify';

/**
 * What a product description may keep: text formatting, lists, quotes and links to web
 * addresses. No scripts, styles, frames, objects, forms, pictures, classes or ids survive, so a
 * description can neither run code, load anything, nor dress itself up as part of the window.
 */
const ALLOWED_TAGS = [
  'a',
  'b',
  'blockquote',
  'br',
  'code',
  'del',
  'div',
  'em',
  'h3',
  'h4',
  'h5',
  'h6',
  'hr',
  'i',
  'li',
  'ol',
  'p',
  'pre',
  's',
  'small',
  'span',
  'strong',
  'sub',
  'sup',
  'u',
  'ul',
];
const ALLOWED_ATTR = ['href', 'title'];
/** Only absolute web addresses: a relative one would point into the application's own pages. */
const WEB_ADDRESS = /^https?:\/\//i;

let purifier: ReturnType<typeof DOMPurify> | null = null;

function descriptionPurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) {
    return purifier;
  }
  // An instance of its own, so its hook never touches any other use of the sanitiser.
  const instance = DOMPurify(window);
  instance.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  purifier = instance;
  return instance;
}

export function sanitizeDescription(html: string): string {
  return descriptionPurifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: WEB_ADDRESS,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    KEEP_CONTENT: true,
  });
}

/**
 * The web address a click inside a description follows, or null when it hit no link. Links
 * never navigate the window itself: the caller opens the address in the user's browser.
 */
export function linkAddressOf(target: EventTarget | null, container: Element): string | null {
  if (!(target instanceof Element)) {
    return null;
  }
  const link = target.closest('a');
  if (!link || !container.contains(link)) {
    return null;
  }
  const href = link.getAttribute('href') ?? '';
  return WEB_ADDRESS.test(href.trim()) ? href.trim() : null;
}
