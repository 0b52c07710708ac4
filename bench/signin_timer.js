// Run in the page by the sign-in benchmark, in the client and in the bare window alike: from
// the press of the sign-in button (its click, as the page's own handler sees it) to the first
// frame out with the home screen's connect ring in it. It reports the two moments in ms since
// the epoch, so that the core's own trace (on the monotonic clock) can be placed between them.
// In the bare window nobody reads the console: the figure goes out as the mark
// "/mark/signin-PRESSED-DRAWN" instead.
(() => {
  let pressedAt = null;
  const now = () => performance.timeOrigin + performance.now();
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const report = (drawnAt) => {
    const figure = { kind: 'signin', pressedAt, drawnAt };
    if (window.__fakeHost) {
      void fetch(`./mark/signin-${pressedAt.toFixed(3)}-${drawnAt.toFixed(3)}`);
    } else {
      console.log('E2E ' + JSON.stringify(figure));
    }
  };
  const look = async () => {
    if (!document.querySelector('.home-status-ring')) {
      return;
    }
    observer.disconnect();
    // The frame after the one that drew the ring starts only once that one is out.
    await frame();
    await frame();
    report(now());
  };
  const observer = new MutationObserver(() => void look());
  document.addEventListener(
    'click',
    (event) => {
      const target = event.target instanceof Element ? event.target.closest('.login-submit') : null;
      if (target && pressedAt === null) {
        pressedAt = now();
        observer.observe(document, { subtree: true, childList: true });
      }
    },
    true,
  );
})();
