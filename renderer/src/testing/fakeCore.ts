import { createAppApi } from '../bridge/app';
import type { ViewhostInternals } from '../bridge/client';
import type { IpcError, IpcResponse } from '../bridge/types';

/** Answers one channel: an envelope, or a promise of one (for replies a test releases later). */
export type ChannelHandler = (payload: unknown) => IpcResponse | Promise<IpcResponse>;

export interface RecordedCall {
  channel: string;
  payload: unknown;
  hasPayload: boolean;
}

export interface FakeCore {
  /** Every channel call in the order the page sent it. */
  readonly calls: RecordedCall[];
  /** Channels the page called without the test expecting them; checked after every test. */
  readonly unexpected: string[];
  /** Adds or replaces the answer of a channel. */
  on(channel: string, handler: ChannelHandler): void;
  /** Delivers an event to every page listener of it, the way the host does. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(channel: string): RecordedCall[];
  readonly internals: ViewhostInternals;
}

export function ok<T>(data: T): IpcResponse<T> {
  return { ok: true, data, error: null };
}

export function fail(code: string, message = code, details?: unknown): IpcResponse<never> {
  const error: IpcError = details === undefined ? { code, message } : { code, message, details };
  return { ok: false, data: null, error };
}

const activeCores: FakeCore[] = [];

/** Cores whose unexpected calls the shared test set-up checks after each test. */
export function takeActiveCores(): FakeCore[] {
  return activeCores.splice(0, activeCores.length);
}

/**
 * Installs a stand-in for the host's injected object and the real `window.app` on top of it. A
 * channel the test did not list rejects and is recorded, and the test fails afterwards.
 */
export function installFakeCore(handlers: Record<string, ChannelHandler> = {}): FakeCore {
  const table = new Map(Object.entries(handlers));
  const calls: RecordedCall[] = [];
  const unexpected: string[] = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners = new Map<number, { event: string; callbackId: number }>();
  let nextId = 1;

  const internals: ViewhostInternals = {
    invoke(command, args) {
      const request = (args as { request?: Record<string, unknown> } | undefined)?.request;
      if (command !== 'ipc_invoke' || !request || typeof request.channel !== 'string') {
        unexpected.push(`command ${command}`);
        return Promise.reject(new Error(`fake core: unreadable request ${JSON.stringify(args)}`));
      }
      const channel = request.channel;
      calls.push({ channel, payload: request.payload, hasPayload: 'payload' in request });
      const handler = table.get(channel);
      if (!handler) {
        unexpected.push(channel);
        return Promise.reject(new Error(`fake core: the test did not expect the channel ${channel}`));
      }
      return Promise.resolve(handler(request.payload));
    },
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    listen(event, callbackId) {
      const id = nextId++;
      listeners.set(id, { event, callbackId });
      return Promise.resolve(id);
    },
    unlisten(_event, eventId) {
      listeners.delete(eventId);
      return Promise.resolve();
    },
  };

  const core: FakeCore = {
    calls,
    unexpected,
    internals,
    on(channel, handler) {
      table.set(channel, handler);
    },
    emit(event, payload) {
      for (const [id, listener] of [...listeners]) {
        if (listener.event === event) {
          callbacks.get(listener.callbackId)?.({ event, id, payload });
        }
      }
    },
    listenerCount(event) {
      return [...listeners.values()].filter((listener) => listener.event === event).length;
    },
    callsOf(channel) {
      return calls.filter((call) => call.channel === channel);
    },
  };

  window.__VIEWHOST_INTERNALS__ = internals;
  window.app = createAppApi();
  activeCores.push(core);
  return core;
}

/** A reply the test hands out later, to exercise replies that arrive after a change. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
