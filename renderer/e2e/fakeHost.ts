/**
 * The injected object the desktop host provides, with a scripted core behind it, for the page
 * in a plain browser. It is a string because it runs in the page before any of its scripts.
 */
export interface FakeHostOptions {
  settings: Record<string, unknown>;
  /** "none": no cached session; "hold": the session read never answers (start-up screen stays). */
  session: 'none' | 'hold';
}

export function fakeHostScript(options: FakeHostOptions): string {
  return `(() => {
    const options = ${JSON.stringify(options)};
    const calls = [];
    const unexpected = [];
    const callbacks = new Map();
    const listeners = new Map();
    let nextId = 1;
    let maximized = false;
    const ok = (data) => ({ ok: true, data, error: null });
    const emit = (event, payload) => {
      for (const [id, listener] of listeners) {
        if (listener.event === event) callbacks.get(listener.callbackId)?.({ event, id, payload });
      }
    };
    const answers = {
      'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: true }),
      'auth:getSession': () => (options.session === 'hold' ? new Promise(() => {}) : ok(null)),
      'app:notifyBootstrapComplete': () => ok(null),
      'settings:get': () => ok(options.settings),
      'window:isMaximized': () => ok({ isMaximized: maximized }),
      'window:minimize': () => ok(null),
      'window:toggleMaximize': () => {
        maximized = !maximized;
        setTimeout(() => emit('window:onMaximizeChange', { isMaximized: maximized }), 0);
        return ok(null);
      },
    };
    window.__fakeHost = { calls, unexpected };
    window.__VIEWHOST_INTERNALS__ = {
      invoke(command, args) {
        const request = args && args.request;
        if (command !== 'ipc_invoke' || !request) {
          unexpected.push(String(command));
          return Promise.reject(new Error('unknown command'));
        }
        calls.push(request);
        const answer = answers[request.channel];
        if (!answer) {
          unexpected.push(request.channel);
          return Promise.reject(new Error('unexpected channel ' + request.channel));
        }
        return Promise.resolve(answer(request.payload));
      },
      transformCallback(fn) {
        const id = nextId++;
        callbacks.set(id, fn);
        return id;
      },
      listen(event, callbackId) {
        const id = nextId++;
        listeners.set(id, { event, callbackId });
        return Promise.resolve(id);
      },
      unlisten(event, id) {
        listeners.delete(id);
        return Promise.resolve();
      },
    };
  })();`;
}
