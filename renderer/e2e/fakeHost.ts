import type { ViewhostInternals } from '../src/bridge/client';

/**
 * The injected object the desktop host provides, with a scripted core behind it: for the page in
 * a plain browser, and for the page in the real window. `installFakeHost` runs inside the page
 * before any of its scripts, so it must not use anything from outside its own body.
 */
export interface FakeHostOptions {
  settings: Record<string, unknown>;
  /** "none": no cached session; "hold": the session read never answers; else the cached session. */
  session: 'none' | 'hold' | Record<string, unknown>;
  /** What "app:consumeStartupAutoRefresh" answers; true unless given (the first page of a process). */
  shouldRefresh?: boolean;
  /** The account data a sign-in with `password` answers. */
  login?: { password: string; data: Record<string, unknown> };
  selection?: Record<string, unknown>;
  products?: unknown[];
  /** Latency per node id that "nodeLatency:test" reports; a missing id reports no result. */
  latencies?: Record<string, number>;
  avatarDataUrl?: string | null;
  /** Whether "app:openExternal" refuses, as it does on a desktop without an opener. */
  openExternalFails?: boolean;
  isDownloading?: boolean;
  /** Whether a session refresh reports a changed node configuration. */
  runtimeConfigChanged?: boolean;
}

export interface RecordedRequest {
  channel: string;
  payload?: unknown;
}

export interface FakeHostRecord {
  calls: RecordedRequest[];
  unexpected: string[];
  /** Calls whose reply the page has not had yet. */
  inFlight: number;
}

/** The scripted core as the page and the test that runs it see it. */
export interface FakeHost {
  internals: ViewhostInternals;
  record: FakeHostRecord;
  /** Delivers an event to the page's listeners of it, the way the host does. */
  emit(event: string, payload: unknown): void;
}

/**
 * Installs the scripted core as the host's injected object. Given `desktop`, the real window's
 * own object, it installs nothing and returns an object for the page to use instead: the
 * bootstrap report and the window's own channels and event then reach the real window, which
 * reveals, moves and maximizes as it does for the application; everything else is scripted.
 */
export function installFakeHost(options: FakeHostOptions, desktop?: ViewhostInternals): FakeHost {
  const desktopChannels = ['app:notifyBootstrapComplete', 'window:minimize', 'window:toggleMaximize', 'window:close', 'window:isMaximized'];
  const desktopEvents = ['window:onMaximizeChange', 'window:onCloseRequested'];
  // Our callback and event ids, and the ones the real window gave for the same.
  const desktopCallbacks = new Map<number, number>();
  const desktopListens = new Map<number, Promise<unknown>>();
  const calls: RecordedRequest[] = [];
  const unexpected: string[] = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners = new Map<number, { event: string; callbackId: number }>();
  let nextId = 1;
  let maximized = false;
  let settings = { ...options.settings };
  let selection: Record<string, unknown> = { modeKey: 'mode.smart', ...(options.selection ?? {}) };
  let status: { state: string; detail: null; connectedAtMs: number | null } = { state: 'disconnected', detail: null, connectedAtMs: null };
  let trafficReads = 0;
  let upload = 0;
  let download = 0;

  const ok = (data: unknown) => ({ ok: true, data, error: null });
  const fail = (code: string, message: string) => ({ ok: false, data: null, error: { code, message } });
  const emit = (event: string, payload: unknown) => {
    for (const [id, listener] of listeners) {
      if (listener.event === event) {
        callbacks.get(listener.callbackId)?.({ event, id, payload });
      }
    }
  };
  const later = (fn: () => void) => setTimeout(fn, 0);
  const setStatus = (state: string) => {
    status = { state, detail: null, connectedAtMs: state === 'connected' ? Date.now() : null };
    later(() => emit('vpn:onStatus', { ...status, ts: Date.now() }));
    return ok(status);
  };

  // Every payload the page sends is an object, or nothing.
  type Payload = Record<string, unknown> | undefined;
  const answers: Record<string, (payload: Payload) => unknown> = {
    'app:consumeStartupAutoRefresh': () => ok({ shouldRefresh: options.shouldRefresh !== false }),
    'auth:getSession': () => {
      if (options.session === 'hold') {
        return new Promise(() => {});
      }
      return ok(options.session === 'none' ? null : options.session);
    },
    'app:notifyBootstrapComplete': () => ok(null),
    'auth:login': (payload) =>
      options.login && payload?.password === options.login.password
        ? ok(options.login.data)
        : fail('AUTH_INVALID_CREDENTIALS', 'Invalid credentials'),
    // The account is the one signed in with, else the cached one.
    'auth:refreshSession': () => {
      const account = options.login?.data ?? (typeof options.session === 'object' ? options.session : null);
      return account
        ? ok({ ...account, runtimeConfigChanged: options.runtimeConfigChanged === true })
        : fail('AUTH_REAUTH_REQUIRED', 'Sign in again');
    },
    'auth:logout': () => ok(null),
    'auth:getAutoAuth': () => ok(null),
    'app:openExternal': () => (options.openExternalFails ? fail('INTERNAL_ERROR', 'Failed to open external URL') : ok(null)),
    'app:getAvatar': () => ok({ dataUrl: options.avatarDataUrl ?? null, url: '' }),
    'settings:get': () => ok(settings),
    'settings:set': (payload) => {
      settings = { ...settings, ...(payload as Partial<typeof settings>) };
      return ok(settings);
    },
    'selection:get': () => ok(selection),
    'selection:set': (payload) => {
      const next = { ...selection, ...payload };
      if (JSON.stringify(next) !== JSON.stringify(selection)) {
        selection = next;
        later(() => emit('selection:onChange', { selection }));
      }
      return ok({ selection });
    },
    'singboxDownload:getStatus': () => ok({ isDownloading: options.isDownloading === true }),
    'vpn:getStatus': () => ok(status),
    'vpn:start': () => setStatus('connected'),
    'vpn:toggle': () => setStatus(status.state === 'connected' ? 'disconnected' : 'connected'),
    'vpn:getTraffic': () => {
      // Uneven steps, so that every poll draws a visibly different rate.
      trafficReads += 1;
      upload += 24_000 + (trafficReads % 4) * 18_000;
      download += 180_000 + (trafficReads % 3) * 260_000;
      return ok({ uploadTotalBytes: upload, downloadTotalBytes: download, ts: Date.now() });
    },
    'nodeLatency:test': (payload) => {
      const ids: string[] = Array.isArray(payload?.nodeIds) ? payload.nodeIds : [];
      const latencies = options.latencies ?? {};
      return ok({
        mode: settings.latencyTestMode === 'tcp' ? 'tcp' : 'connect',
        results: ids.map((nodeId) => ({ nodeId, latencyMs: Object.hasOwn(latencies, nodeId) ? latencies[nodeId] : null })),
      });
    },
    'nodeLatency:uploadResults': () => ok(null),
    'product:list': () => ok({ products: options.products ?? [] }),
    'window:isMaximized': () => ok({ isMaximized: maximized }),
    'window:minimize': () => ok(null),
    'window:toggleMaximize': () => {
      maximized = !maximized;
      later(() => emit('window:onMaximizeChange', { isMaximized: maximized }));
      return ok(null);
    },
  };

  const record: FakeHostRecord = { calls, unexpected, inFlight: 0 };
  const settle = (reply: Promise<unknown>) => {
    record.inFlight += 1;
    return reply.finally(() => {
      record.inFlight -= 1;
    });
  };
  const internals: ViewhostInternals = {
    invoke(command: string, args: unknown) {
      const request = (args as { request?: RecordedRequest } | undefined)?.request;
      if (command !== 'ipc_invoke' || !request) {
        unexpected.push(String(command));
        return Promise.reject(new Error('unknown command'));
      }
      calls.push(JSON.parse(JSON.stringify(request)));
      if (desktop && desktopChannels.includes(request.channel)) {
        return settle(desktop.invoke(command, args));
      }
      const answer = answers[request.channel];
      if (!answer) {
        unexpected.push(request.channel);
        return Promise.reject(new Error(`unexpected channel ${request.channel}`));
      }
      return settle(Promise.resolve(answer(request.payload as Payload)));
    },
    transformCallback(fn: (message: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      if (desktop) {
        desktopCallbacks.set(id, desktop.transformCallback(fn));
      }
      return id;
    },
    listen(event: string, callbackId: number) {
      const id = nextId++;
      listeners.set(id, { event, callbackId });
      const desktopCallback = desktopCallbacks.get(callbackId);
      if (desktop && desktopCallback !== undefined && desktopEvents.includes(event)) {
        desktopListens.set(id, desktop.listen(event, desktopCallback));
      }
      return Promise.resolve(id);
    },
    unlisten(event: string, id: number) {
      listeners.delete(id);
      const desktopListen = desktopListens.get(id);
      desktopListens.delete(id);
      desktopListen?.then(
        (desktopId) => desktop?.unlisten(event, desktopId as number),
        () => undefined,
      );
      return Promise.resolve();
    },
  };
  (window as unknown as { __fakeHost: FakeHostRecord }).__fakeHost = record;
  if (!desktop) {
    (window as unknown as { __VIEWHOST_INTERNALS__: unknown }).__VIEWHOST_INTERNALS__ = internals;
  }
  return { internals, record, emit };
}
