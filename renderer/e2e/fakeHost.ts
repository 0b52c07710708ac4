/**
 * The injected object the desktop host provides, with a scripted core behind it, for the page
 * in a plain browser. It is a string because it runs in the page before any of its scripts.
 */
export interface FakeHostOptions {
  settings: Record<string, unknown>;
  /**
   * "none": no cached session; "hold": the session read never answers (start-up screen stays);
   * "cached": a signed-in account is cached, and refreshing it succeeds.
   */
  session: 'none' | 'hold' | 'cached';
  /** What "app:consumeStartupAutoRefresh" answers; true unless given (the first page of a process). */
  shouldRefresh?: boolean;
}

/** The cached account: one plan with two nodes, and a stored choice of the second node. */
export const FAKE_ACCOUNT = {
  user: { email: 'user@example.test', name: 'Test User', numDueInvoices: 0 },
  packages: [{ sid: 4, package_name: 'Plan', node: [{ id: 'n1', name: 'One' }, { id: 'n2', name: 'Two' }] }],
  purchasableProducts: [],
  dynamicRateCases: {},
  serverTimezone: '+08:00',
};
export const FAKE_SELECTION = { modeKey: 'mode.smart', productSid: 4, nodeId: 'n2' };

export function fakeHostScript(options: FakeHostOptions): string {
  return `(() => {
    const options = ${JSON.stringify(options)};
    const account = ${JSON.stringify(FAKE_ACCOUNT)};
    const selection = ${JSON.stringify(FAKE_SELECTION)};
    const calls = [];
    const state = { inFlight: 0 };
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
      'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: options.shouldRefresh !== false }),
      'auth:getSession': () =>
        options.session === 'hold' ? new Promise(() => {}) : ok(options.session === 'cached' ? account : null),
      'auth:refreshSession': () => ok({ ...account, runtimeConfigChanged: false }),
      'app:notifyBootstrapComplete': () => ok(null),
      'settings:get': () => ok(options.settings),
      'selection:get': () => ok(selection),
      'vpn:getStatus': () => ok({ state: 'disconnected', detail: null, connectedAtMs: null }),
      'vpn:start': () => ok({ state: 'connecting', detail: null, connectedAtMs: null }),
      'singboxDownload:getStatus': () => ok({ isDownloading: false }),
      'window:isMaximized': () => ok({ isMaximized: maximized }),
      'window:minimize': () => ok(null),
      'window:toggleMaximize': () => {
        maximized = !maximized;
        setTimeout(() => emit('window:onMaximizeChange', { isMaximized: maximized }), 0);
        return ok(null);
      },
    };
    window.__fakeHost = { calls, unexpected, state };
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
        state.inFlight += 1;
        return Promise.resolve(answer(request.payload)).finally(() => {
          state.inFlight -= 1;
        });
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
