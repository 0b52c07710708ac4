import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MutableRefObject } from 'react';
import type { IpcError, VpnState } from '../bridge/types';
import { isRecord, numberOf, trimmedText } from '../lib/values';
import type { StartFailure } from './startFailure';

export interface TrafficSnapshot {
  uploadTotalBytes: number;
  downloadTotalBytes: number;
  ts: number;
}

export interface TrafficSample {
  uploadRateBytes: number;
  downloadRateBytes: number;
  ts: number;
}

export interface VpnRuntimeInputs {
  isHomeView: boolean;
  isMountedRef: MutableRefObject<boolean>;
  isRendererVisible: boolean;
  selectedNodeId: string | null;
  /** The chosen plan; another one clears the notice of a failed start. */
  selectedPackage?: unknown;
}

export const TRAFFIC_POLL_INTERVAL_MS = 1000;
export const TRAFFIC_SAMPLE_LIMIT = 36;
const DOTNET_RUNTIME_MISSING = 'WINDOWS_DOTNET_RUNTIME_MISSING';
const DOTNET_RUNTIME_DOWNLOAD_URL = 'https://dotnet.microsoft.com/download/dotnet/8.0/runtime';
const VPN_STATES: readonly VpnState[] = ['disconnected', 'connecting', 'connected', 'error'];

// An "error" that came as a status: the core gives no code with it.
const STATUS_FAILURE: StartFailure = { code: null, message: '' };

const zeroTraffic = (): TrafficSnapshot => ({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: Date.now() });

function nonNegativeNumber(value: unknown): number {
  const number = numberOf(value);
  return number !== null && number > 0 ? number : 0;
}

/** The totals of one traffic reply; a missing or zero time is the page's own clock. */
function readTraffic(data: unknown): TrafficSnapshot {
  const record = isRecord(data) ? data : {};
  const ts = numberOf(record.ts);
  return {
    uploadTotalBytes: nonNegativeNumber(record.uploadTotalBytes),
    downloadTotalBytes: nonNegativeNumber(record.downloadTotalBytes),
    ts: ts === null || ts === 0 ? Date.now() : ts,
  };
}

/** Whole seconds connected, none when no connected-at time is held. */
function connectedSecondsSince(connectedAtMs: number | null): number {
  return connectedAtMs === null ? 0 : Math.max(0, Math.floor((Date.now() - connectedAtMs) / 1000));
}

/** The rates between two readings; the interval is at least one second, rates at least 0. */
function rateSample(previous: TrafficSnapshot, next: TrafficSnapshot): TrafficSample {
  const seconds = Math.max(1, (next.ts - previous.ts) / 1000);
  return {
    uploadRateBytes: Math.max(0, (next.uploadTotalBytes - previous.uploadTotalBytes) / seconds),
    downloadRateBytes: Math.max(0, (next.downloadTotalBytes - previous.downloadTotalBytes) / seconds),
    ts: next.ts,
  };
}

/**
 * Mirrors the core's VPN runtime: the status, connect and start requests, the connected time,
 * the traffic while it can be seen, and the download dialogs.
 */
export function useVpnRuntime(inputs: VpnRuntimeInputs) {
  const { isHomeView, isMountedRef, isRendererVisible } = inputs;
  const [vpnState, setVpnState] = useState<VpnState>('disconnected');
  const [connectedAtMs, setConnectedAtMs] = useState<number | null>(null);
  const [connectedDurationSeconds, setConnectedDurationSeconds] = useState(0);
  const [isVpnActionInFlight, setIsVpnActionInFlight] = useState(false);
  const [trafficSnapshot, setTrafficSnapshot] = useState<TrafficSnapshot>({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 0 });
  const [trafficSamples, setTrafficSamples] = useState<TrafficSample[]>([]);
  const [isSingboxDownloadDialogOpen, setIsSingboxDownloadDialogOpen] = useState(false);
  const [runtimeDownloadUrl, setRuntimeDownloadUrl] = useState<string | null>(null);
  const [isWindowsDotNetRuntimeDialogConfirming, setIsWindowsDotNetRuntimeDialogConfirming] = useState(false);
  const [startFailure, setStartFailure] = useState<StartFailure | null>(null);

  const selectedNodeIdRef = useRef(inputs.selectedNodeId);
  const vpnStateRef = useRef(vpnState);
  useLayoutEffect(() => {
    selectedNodeIdRef.current = inputs.selectedNodeId;
    vpnStateRef.current = vpnState;
  });
  const actionInFlightRef = useRef(false);
  // Each start or toggle takes a number; a reset starts a new one, so a request that was under way
  // then cannot clear the in-flight mark of a later one.
  const actionRef = useRef(0);
  const previousTotalsRef = useRef<TrafficSnapshot | null>(null);
  const runtimeDialogShownRef = useRef(false);
  const runtimeDownloadUrlRef = useRef<string | null>(null);
  const confirmingRef = useRef(false);
  // The status events applied so far. A reply carries no time of its own: one to a call sent
  // before an event arrived is not newer than that event, and is not applied over it.
  const statusEventsRef = useRef(0);

  /** Applies a status; false when it is not one. */
  const applyStatus = useCallback((status: unknown): boolean => {
    if (!isRecord(status) || !VPN_STATES.includes(status.state as VpnState)) {
      return false;
    }
    const state = status.state as VpnState;
    setVpnState(state);
    // A start under way or done clears the last failure; an "error" without a failed start of
    // the page's own (one from the tray, at start-up, or a runtime that failed later) is told
    // in general terms.
    if (state === 'error') {
      setStartFailure((failure) => failure ?? STATUS_FAILURE);
    } else if (state === 'connecting' || state === 'connected') {
      setStartFailure(null);
    }
    if (state !== 'connected') {
      setConnectedAtMs(null);
      setConnectedDurationSeconds(0);
      return true;
    }
    const reported = numberOf(status.connectedAtMs);
    setConnectedAtMs((held) => (reported !== null && reported > 0 ? reported : (held ?? Date.now())));
    return true;
  }, []);

  const openRuntimeDialogFor = useCallback((error: IpcError) => {
    if (error.code !== DOTNET_RUNTIME_MISSING || runtimeDialogShownRef.current) {
      return;
    }
    runtimeDialogShownRef.current = true;
    const url = (isRecord(error.details) ? trimmedText(error.details.downloadUrl) : null) ?? DOTNET_RUNTIME_DOWNLOAD_URL;
    runtimeDownloadUrlRef.current = url;
    setRuntimeDownloadUrl(url);
  }, []);

  /** Sends one start or toggle request; true when the core answered with a status. */
  const runAction = useCallback(
    async (send: () => ReturnType<typeof window.app.vpn.start>, isStart: boolean): Promise<boolean> => {
      const action = ++actionRef.current;
      actionInFlightRef.current = true;
      setIsVpnActionInFlight(true);
      if (isStart) {
        setStartFailure(null);
      }
      try {
        const eventsAtSend = statusEventsRef.current;
        const reply = await send();
        if (!isMountedRef.current) {
          return reply.ok;
        }
        if (reply.ok) {
          if (statusEventsRef.current === eventsAtSend) {
            applyStatus(reply.data);
          }
          return true;
        }
        setVpnState('error');
        // Only a start says why it failed; other actions stay silent.
        if (isStart) {
          setStartFailure({ code: reply.error.code, message: reply.error.message });
        }
        openRuntimeDialogFor(reply.error);
        return false;
      } catch {
        if (isMountedRef.current) {
          setVpnState('error');
          if (isStart) {
            setStartFailure(STATUS_FAILURE);
          }
        }
        return false;
      } finally {
        if (action === actionRef.current) {
          actionInFlightRef.current = false;
          if (isMountedRef.current) {
            setIsVpnActionInFlight(false);
          }
        }
      }
    },
    [applyStatus, isMountedRef, openRuntimeDialogFor],
  );

  const toggleVpnConnection = useCallback(async (): Promise<void> => {
    if (actionInFlightRef.current) {
      return;
    }
    const isStart = vpnStateRef.current !== 'connected' && vpnStateRef.current !== 'connecting';
    await runAction(() => window.app.vpn.toggle({ profileId: selectedNodeIdRef.current ?? 'default' }), isStart);
  }, [runAction]);

  const startVpnConnection = useCallback(
    async (nodeId?: string): Promise<boolean> => {
      if (actionInFlightRef.current) {
        return false;
      }
      return runAction(() => window.app.vpn.start({ profileId: nodeId ?? selectedNodeIdRef.current ?? 'default' }), true);
    },
    [runAction],
  );

  const openWindowsDotNetRuntimeDownload = useCallback(async (): Promise<void> => {
    const url = runtimeDownloadUrlRef.current;
    if (url === null || confirmingRef.current) {
      return;
    }
    confirmingRef.current = true;
    setIsWindowsDotNetRuntimeDialogConfirming(true);
    try {
      await window.app.openExternal({ url });
    } catch {
      // The dialog closes either way; the user can find the page themselves.
    }
    confirmingRef.current = false;
    if (isMountedRef.current) {
      runtimeDownloadUrlRef.current = null;
      setIsWindowsDotNetRuntimeDialogConfirming(false);
      setRuntimeDownloadUrl(null);
    }
  }, [isMountedRef]);

  const dismissWindowsDotNetRuntimeDialog = useCallback(() => {
    runtimeDownloadUrlRef.current = null;
    confirmingRef.current = false;
    setRuntimeDownloadUrl(null);
    setIsWindowsDotNetRuntimeDialogConfirming(false);
  }, []);

  const resetVpnState = useCallback(() => {
    actionRef.current += 1;
    actionInFlightRef.current = false;
    previousTotalsRef.current = null;
    runtimeDownloadUrlRef.current = null;
    confirmingRef.current = false;
    setVpnState('disconnected');
    setConnectedAtMs(null);
    setConnectedDurationSeconds(0);
    setIsVpnActionInFlight(false);
    setRuntimeDownloadUrl(null);
    setIsWindowsDotNetRuntimeDialogConfirming(false);
    setStartFailure(null);
    setTrafficSnapshot(zeroTraffic());
    setTrafficSamples([]);
  }, []);

  // Another plan is another start: the notice of the last one goes.
  const planSid = isRecord(inputs.selectedPackage) ? numberOf(inputs.selectedPackage.sid) : null;
  const shownPlanSidRef = useRef(planSid);
  useEffect(() => {
    if (shownPlanSidRef.current !== planSid) {
      shownPlanSidRef.current = planSid;
      setStartFailure(null);
    }
  }, [planSid]);

  // The status: subscribe first, then read it once, so no change between the two is missed.
  useEffect(() => {
    let subscribed = true;
    const unsubscribe = window.app.vpn.onStatus((status) => {
      if (subscribed && isMountedRef.current && applyStatus(status)) {
        statusEventsRef.current += 1;
      }
    });
    const eventsAtRead = statusEventsRef.current;
    window.app.vpn.getStatus().then(
      (reply) => {
        if (subscribed && isMountedRef.current && reply.ok && statusEventsRef.current === eventsAtRead) {
          applyStatus(reply.data);
        }
      },
      () => undefined,
    );
    return () => {
      subscribed = false;
      unsubscribe();
    };
  }, [applyStatus, isMountedRef]);

  useEffect(() => {
    let subscribed = true;
    const apply = (status: unknown) => {
      if (subscribed && isMountedRef.current && isRecord(status)) {
        setIsSingboxDownloadDialogOpen(status.isDownloading === true);
      }
    };
    const unsubscribe = window.app.singboxDownload.onStatus(apply);
    window.app.singboxDownload.getStatus().then(
      (reply) => {
        if (reply.ok) {
          apply(reply.data);
        }
      },
      () => undefined,
    );
    return () => {
      subscribed = false;
      unsubscribe();
    };
  }, [isMountedRef]);

  // The connected time at once whenever the status or the connected-at time changes; the timer
  // below keeps it counting.
  const connectedAtRef = useRef<number | null>(null);
  useLayoutEffect(() => {
    connectedAtRef.current = vpnState === 'connected' ? connectedAtMs : null;
    setConnectedDurationSeconds(connectedSecondsSince(connectedAtRef.current));
  }, [vpnState, connectedAtMs]);

  // One timer while connected draws the connected time and, while they can be seen (on the home
  // view, in a visible window), the traffic figures: each second's tick sets both together, so
  // the runtime card is drawn once a second, not once for each.
  useEffect(() => {
    if (vpnState !== 'connected') {
      previousTotalsRef.current = null;
      setTrafficSnapshot(zeroTraffic());
      setTrafficSamples([]);
      return undefined;
    }
    const polling = isHomeView && isRendererVisible;
    if (!polling) {
      // No rate may span the time away; what was drawn stays.
      previousTotalsRef.current = null;
    }
    let active = true;
    let waiting = false;
    const countDuration = () => setConnectedDurationSeconds(connectedSecondsSince(connectedAtRef.current));
    const tick = () => {
      if (!polling || waiting) {
        countDuration();
        return;
      }
      waiting = true;
      window.app.vpn
        .getTraffic()
        .then(
          (reply) => {
            if (!active || !isMountedRef.current) {
              return;
            }
            countDuration();
            if (!reply.ok) {
              return;
            }
            const totals = readTraffic(reply.data);
            const previous = previousTotalsRef.current;
            previousTotalsRef.current = totals;
            setTrafficSnapshot(totals);
            if (previous !== null && totals.ts > previous.ts) {
              const sample = rateSample(previous, totals);
              setTrafficSamples((samples) => [...samples, sample].slice(-TRAFFIC_SAMPLE_LIMIT));
            }
          },
          () => {
            if (active && isMountedRef.current) {
              countDuration();
            }
          },
        )
        .finally(() => {
          waiting = false;
        });
    };
    tick();
    const timer = setInterval(tick, TRAFFIC_POLL_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [vpnState, isHomeView, isRendererVisible, isMountedRef]);

  return {
    vpnState,
    connectedDurationSeconds,
    trafficSnapshot,
    trafficSamples,
    isVpnActionInFlight,
    isSingboxDownloadDialogOpen,
    isWindowsDotNetRuntimeDialogOpen: runtimeDownloadUrl !== null,
    isWindowsDotNetRuntimeDialogConfirming,
    startFailure,
    toggleVpnConnection,
    startVpnConnection,
    openWindowsDotNetRuntimeDownload,
    dismissWindowsDotNetRuntimeDialog,
    resetVpnState,
  };
}
