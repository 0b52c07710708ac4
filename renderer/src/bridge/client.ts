import type { CallName, EventName } from './channels';
import type { IpcResponse, Unsubscribe } from './types';

/**
 * What the desktop host injects at document start. This module is the only code in the page that
 * touches it; everything else calls `window.app`.
 */
export interface ViewhostInternals {
  invoke(command: string, args: unknown): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void): number;
  listen(event: string, handlerId: number): Promise<unknown>;
  unlisten(event: string, eventId: number): unknown;
}

declare global {
  interface Window {
    __VIEWHOST_INTERNALS__?: ViewhostInternals;
  }
}

const LOG_PREFIX = '[viewhost-bridge]';

export function viewhostInternals(): ViewhostInternals | undefined {
  if (typeof window === 'undefined') {
    return undefined;
  }
  const internals = window.__VIEWHOST_INTERNALS__;
  return internals !== null && typeof internals === 'object' ? internals : undefined;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Checks that a reply is the core's envelope. Anything else becomes a rejection, which every caller
 * already treats as a failed call, so no caller ever reads a half-formed reply.
 */
function checkEnvelope<T>(channel: string, reply: unknown): IpcResponse<T> {
  if (isRecord(reply) && typeof reply.ok === 'boolean') {
    if (reply.ok) {
      return { ok: true, data: (reply.data ?? null) as T, error: null };
    }
    const error = reply.error;
    if (isRecord(error) && typeof error.code === 'string' && typeof error.message === 'string') {
      const checked = { code: error.code, message: error.message };
      return {
        ok: false,
        data: null,
        error: 'details' in error && error.details !== undefined ? { ...checked, details: error.details } : checked,
      };
    }
  }
  throw new TypeError(`${LOG_PREFIX} Malformed reply on ${channel}`);
}

/**
 * Sends one channel call through the host's single bridge command. There is no time-out, retry or
 * queue: calls run concurrently and callers that care about order guard themselves.
 */
export function invokeChannel<T = unknown>(
  channel: CallName,
  payload?: unknown,
  internals: ViewhostInternals | undefined = viewhostInternals(),
): Promise<IpcResponse<T>> {
  if (!internals) {
    return Promise.reject(new Error(`${LOG_PREFIX} The desktop bridge is not available`));
  }
  // The core reads a missing payload as null; an explicit null or undefined key is not sent.
  const request: { channel: string; payload?: unknown } = { channel };
  if (payload !== undefined) {
    request.payload = payload;
  }
  try {
    return internals.invoke('ipc_invoke', { request }).then((reply) => checkEnvelope<T>(channel, reply));
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Starts listening to one event and returns at once a function that stops it. Listening is
 * asynchronous; an unsubscribe that comes first takes effect as soon as the listen finishes.
 */
export function subscribeEvent<T>(
  event: EventName,
  handler: (payload: T) => void,
  internals: ViewhostInternals | undefined = viewhostInternals(),
): Unsubscribe {
  let stop: (() => void) | null = null;
  let cancelled = false;

  const logFailure = (failure: unknown) => {
    console.error(`${LOG_PREFIX} Failed to subscribe to ${event}`, failure);
  };

  if (!internals) {
    logFailure(new Error('The desktop bridge is not available'));
    return () => {
      cancelled = true;
    };
  }

  let listening: Promise<unknown>;
  try {
    const callbackId = internals.transformCallback((message) => {
      // The host may still deliver an event that was already in flight when the subscriber left.
      if (!cancelled && isRecord(message)) {
        handler(message.payload as T);
      }
    });
    listening = internals.listen(event, callbackId);
  } catch (error) {
    listening = Promise.reject(error);
  }

  listening.then(
    (eventId) => {
      if (typeof eventId !== 'number') {
        logFailure(new TypeError(`Unexpected event id ${String(eventId)}`));
        return;
      }
      stop = () => {
        try {
          const result = internals.unlisten(event, eventId);
          if (result instanceof Promise) {
            result.catch(() => undefined);
          }
        } catch {
          // Stopping is best effort; the handler is already muted by the cancelled flag.
        }
      };
      if (cancelled) {
        const stopNow = stop;
        stop = null;
        stopNow();
      }
    },
    (failure) => logFailure(failure),
  );

  return () => {
    cancelled = true;
    if (stop) {
      const stopNow = stop;
      stop = null;
      stopNow();
    }
  };
}
