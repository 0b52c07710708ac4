import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import type { LoginData, VpnState } from '../../bridge/types';
import type { View } from '../views';

const LEGACY_CREDENTIALS_KEY = 'zuf.auth.login.credentials.v1';

export function removeLegacyCredentials(): void {
  try {
    window.localStorage?.removeItem(LEGACY_CREDENTIALS_KEY);
  } catch {
    // Storage may be unavailable; there is nothing to clean up then.
  }
}

export type AuthState = 'bootstrapping' | 'anonymous' | 'cached' | 'verified' | 'reauth-required';

export interface SessionCallbacks {
  isMountedRef: MutableRefObject<boolean>;
  onApplyAuthenticatedSelectionState: (state: {
    dynamicRateCases: Record<string, unknown>;
    packages: unknown[];
    serverTimezone: string | null;
  }) => Promise<void>;
  onStartupAutoConnect: () => Promise<void>;
  onResetApplicationState: () => void;
  onRuntimeConfigChanged: () => void;
  onDueInvoicesDetected: (count: number) => void;
}

export interface CurrentUser {
  name?: unknown;
  email?: unknown;
  clientId?: unknown;
  balance?: unknown;
  currency?: unknown;
  numDueInvoices?: unknown;
  numOverdueInvoices?: unknown;
  numActiveTickets?: unknown;
  affiliateId?: unknown;
  affiliateBalance?: unknown;
  affiliateVisitors?: unknown;
}

interface Snapshot {
  currentUser: CurrentUser | null;
  packages: unknown[];
  purchasableProducts: unknown[];
  dynamicRateCases: Record<string, unknown>;
  serverTimezone: string | null;
}

const EMPTY_SNAPSHOT: Snapshot = {
  currentUser: null,
  packages: [],
  purchasableProducts: [],
  dynamicRateCases: {},
  serverTimezone: null,
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function snapshotOf(data: LoginData): Snapshot {
  return {
    currentUser: isRecord(data.user) ? (data.user as CurrentUser) : null,
    packages: Array.isArray(data.packages) ? data.packages : [],
    purchasableProducts: Array.isArray(data.purchasableProducts) ? data.purchasableProducts : [],
    dynamicRateCases: isRecord(data.dynamicRateCases) ? data.dynamicRateCases : {},
    serverTimezone:
      typeof data.serverTimezone === 'string' && data.serverTimezone.trim() !== '' ? data.serverTimezone.trim() : null,
  };
}

/**
 * Session stand-in: restores the cached session and then tells the core the page has booted, in
 * the page's start order. It refreshes nothing and never connects on its own.
 */
export function useSession(callbacks: SessionCallbacks) {
  const [authState, setAuthState] = useState<AuthState>('bootstrapping');
  const [snapshot, setSnapshot] = useState<Snapshot>(EMPTY_SNAPSHOT);
  const callbacksRef = useRef(callbacks);
  callbacksRef.current = callbacks;
  const bootstrapNoticeSent = useRef(false);

  const applyLoginData = useCallback(async (data: LoginData, target: AuthState) => {
    const next = snapshotOf(data);
    setSnapshot(next);
    await callbacksRef.current.onApplyAuthenticatedSelectionState({
      dynamicRateCases: next.dynamicRateCases,
      packages: next.packages,
      serverTimezone: next.serverTimezone,
    });
    setAuthState(target);
  }, []);

  useEffect(() => {
    const { isMountedRef } = callbacksRef.current;
    void (async () => {
      await window.app.consumeStartupAutoRefresh().catch(() => undefined);
      try {
        const reply = await window.app.auth.getSession();
        if (isMountedRef.current && reply.ok && reply.data) {
          await applyLoginData(reply.data, 'cached');
        }
      } catch {
        // No cached session: the sign-in screen is shown.
      }
      if (isMountedRef.current) {
        setAuthState((state) => (state === 'bootstrapping' ? 'anonymous' : state));
      }
    })();
  }, [applyLoginData]);

  useEffect(() => {
    if (authState === 'bootstrapping' || bootstrapNoticeSent.current) {
      return;
    }
    bootstrapNoticeSent.current = true;
    window.app.notifyBootstrapComplete().catch(() => undefined);
  }, [authState]);

  const handleLoginSuccess = useCallback((data: LoginData) => applyLoginData(data, 'verified'), [applyLoginData]);

  const handleLogout = useCallback(async () => {
    await window.app.auth.logout().catch(() => undefined);
    if (!callbacksRef.current.isMountedRef.current) {
      return;
    }
    setSnapshot(EMPTY_SNAPSHOT);
    setAuthState('anonymous');
    callbacksRef.current.onResetApplicationState();
  }, []);

  const refreshSessionInBackground = useCallback(
    async (_options: { checkRuntimeConfigChange?: boolean; showDueInvoiceNotice?: boolean } = {}) => false,
    [],
  );

  return {
    authState,
    ...snapshot,
    handleLoginSuccess,
    handleLogout,
    isAuthenticated: authState === 'cached' || authState === 'verified',
    isBootstrapping: authState === 'bootstrapping',
    isSessionRefreshSucceeded: false,
    isSessionRefreshing: false,
    refreshSessionInBackground,
  };
}

export interface NodeViewStandIn {
  id: string;
  name: string;
}

/** Plans, nodes and selection stand-in: nothing selected yet. */
export function useSelectionState(_inputs: Record<string, unknown>) {
  return {
    node: null as NodeViewStandIn | null,
    nodes: [] as NodeViewStandIn[],
    selectedNodeId: null as string | null,
    selectedPackage: null as unknown,
    selectedPackageIndex: null as number | null,
    selectedModeKey: 'mode.smart',
    selectMode: (_modeKey: string) => undefined,
    selectNode: (_node: NodeViewStandIn) => undefined,
    selectPackage: (_index: number) => undefined,
    applyAuthenticatedSelectionState: async () => undefined,
    resetSelectionState: () => undefined,
  };
}

/** VPN, traffic and download-dialog stand-in: disconnected, no dialogs. */
export function useVpnRuntime(_inputs: Record<string, unknown>) {
  return {
    vpnState: 'disconnected' as VpnState,
    connectedDurationSeconds: 0,
    trafficSnapshot: { uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 0 },
    trafficSamples: [] as Array<{ uploadRateBytes: number; downloadRateBytes: number; ts: number }>,
    isVpnActionInFlight: false,
    isSingboxDownloadDialogOpen: false,
    isWindowsDotNetRuntimeDialogOpen: false,
    isWindowsDotNetRuntimeDialogConfirming: false,
    toggleVpnConnection: async () => undefined,
    startVpnConnection: async (_nodeId?: string) => undefined,
    openWindowsDotNetRuntimeDownload: async () => undefined,
    dismissWindowsDotNetRuntimeDialog: () => undefined,
    resetVpnRuntimeState: () => undefined,
  };
}

/** Node latency stand-in: no test has run. */
export function useNodeLatency(_inputs: Record<string, unknown>) {
  return {
    isNodeLatencyTesting: false,
    isNodeLatencyTestDisabled: true,
    nodeLatencyTestMode: 'connect' as 'tcp' | 'connect',
    nodeLatencyStatusMessage: null as string | null,
    testNodeLatencies: async () => undefined,
    invalidateNodeLatencyTest: () => undefined,
    resetNodeLatencyState: () => undefined,
  };
}

/** Store catalogue stand-in: remembers where the store was opened from; lists nothing yet. */
export function useStoreState(_inputs: Record<string, unknown>) {
  const [storeBackView, setStoreBackView] = useState<Extract<View, 'home' | 'products'>>('home');
  return {
    storeProducts: [] as unknown[],
    isStoreLoading: false,
    storeLoadErrorMessage: null as string | null,
    storeBackView,
    loadStoreProducts: async () => undefined,
    openStore: (backView: 'home' | 'products') => setStoreBackView(backView),
    resetStoreState: () => setStoreBackView('home'),
  };
}
