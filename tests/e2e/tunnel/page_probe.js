// Run in the application's own page by the end-to-end test build only. Whenever what the page
// shows changes, it writes one console line "E2E {json}" that lists the visible controls and
// labelled regions with their places in the window, so that a test outside can click and type
// where a person would, and read what a person would see; and one line for each "vpn:onStatus"
// event the page receives. It reads the page and changes nothing.
(() => {
  const SELECTOR = 'button, input, select, textarea, a[href], [role], [aria-label], [aria-pressed]';
  const clip = (text) => (text || '').replace(/\s+/g, ' ').trim().slice(0, 160);
  let last = '';
  // A pipe keeps a write whole only up to 4096 bytes: a longer line can be cut by the core's and
  // sing-box's own output written at the same moment. A long record goes out in parts that stay
  // below that (a UTF-16 unit is at most three bytes of UTF-8), and the test joins them.
  const PART_UNITS = 1000;
  let partId = 0;
  const emit = (line) => {
    if (line.length <= PART_UNITS) {
      console.log('E2E ' + line);
      return;
    }
    partId += 1;
    let at = 0;
    while (at < line.length) {
      let end = Math.min(at + PART_UNITS, line.length);
      // Never split a surrogate pair: each part must be a string JSON can carry.
      if (end < line.length && /[\uD800-\uDBFF]/.test(line[end - 1])) {
        end -= 1;
      }
      const last = end >= line.length;
      console.log('E2E ' + JSON.stringify({ kind: 'part', id: partId, last, data: line.slice(at, end) }));
      at = end;
    }
  };
  const report = () => {
    const controls = [];
    for (const element of document.querySelectorAll(SELECTOR)) {
      const rect = element.getBoundingClientRect();
      if (rect.width <= 0 || rect.height <= 0 || element.closest('[inert]')) {
        continue;
      }
      const langElement = element.querySelector('[lang]');
      const icon = element.querySelector('i');
      controls.push({
        tag: element.tagName.toLowerCase(),
        cls: typeof element.className === 'string' ? element.className : '',
        label: element.getAttribute('aria-label') || '',
        role: element.getAttribute('role') || '',
        // A password is never copied out; its length shows that it was typed whole.
        text: clip(element.innerText || (element.type === 'password' ? '' : element.value) || ''),
        valueLength: typeof element.value === 'string' ? element.value.length : null,
        placeholder: element.getAttribute('placeholder') || '',
        type: element.getAttribute('type') || '',
        pressed: element.getAttribute('aria-pressed'),
        disabled: element.disabled === true,
        lang: langElement ? langElement.getAttribute('lang') : '',
        icon: icon && typeof icon.className === 'string' ? icon.className : '',
        x: Math.round(rect.left + rect.width / 2),
        y: Math.round(rect.top + rect.height / 2),
        top: Math.round(rect.top),
        bottom: Math.round(rect.bottom),
      });
    }
    const view = {
      kind: 'view',
      lang: document.documentElement.lang || '',
      height: window.innerHeight,
      text: clip(document.body ? document.body.innerText : '').slice(0, 160),
      controls,
    };
    const line = JSON.stringify(view);
    if (line !== last) {
      last = line;
      emit(line);
    }
  };
  // Where presses land, so that a test can tell a lost click from one the page ignored.
  document.addEventListener('pointerdown', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    console.log('E2E ' + JSON.stringify({
      kind: 'press', x: event.clientX, y: event.clientY,
      cls: target && typeof target.className === 'string' ? target.className : '',
    }));
  }, true);
  // The core's status events as the page receives them, with their "ts", for the leak probe's
  // ledger of requests.
  const internals = window.__VIEWHOST_INTERNALS__;
  if (internals) {
    const callback = internals.transformCallback((message) => {
      console.log('E2E ' + JSON.stringify({ kind: 'event', event: 'vpn:onStatus', payload: message.payload }));
    });
    internals.listen('vpn:onStatus', callback);
  }
  new MutationObserver(report).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  // Scrolling moves controls without changing the document.
  setInterval(report, 250);
  report();
})();
