import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MutableRefObject } from 'react';
import type { LoginData } from '../bridge/types';
import { isRecord, trimmedText } from '../lib/values';

export type AuthState = 'bootstrapping' | 'anonymous' | 'cached' | 'verified' | 'reauth-required';

/** The account's user record as the core sends it; the screens read its fields leniently. */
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

export interface SessionSnapshot {
  currentUser: CurrentUser | null;
  packages: unknown[];
  purchasableProducts: unknown[];
  dynamicRateCases: Record<string, unknown>;
  serverTimezone: string | null;
}

export interface SessionCallbacks {
  isMountedRef: MutableRefObject<boolean>;
  /**
   * Applies the stored selection to new account data. `storeAccountData` stores the session's
   * copy of the data; the selection calls it in the same step in which it sets its choice, so
   * that the plans and the choice on them are drawn together.
   */
  onApplyAuthenticatedSelectionState: (state: {
    dynamicRateCases: Record<string, unknown>;
    packages: unknown[];
    serverTimezone: string | null;
    storeAccountData: () => void;
  }) => Promise<void>;
  onStartupAutoConnect: () => Promise<void>;
  onResetApplicationState: () => void;
  onRuntimeConfigChanged: () => void;
  onDueInvoicesDetected: (count: number) => void;
  /**
   * The start-up answers, when the page read them before its first render: the session then
   * starts from them, signed in or not, and is never drawn as bootstrapping.
   */
  startup?: { shouldRunStartupTasks: boolean; session: Record<string, unknown> | null };
}

export interface RefreshOptions {
  checkRuntimeConfigChange?: boolean;
  showDueInvoiceNotice?: boolean;
}

/** A failed refresh with one of these codes needs a new sign-in. */
export const RELOGIN_CODES: ReadonlySet<string> = new Set([
  'AUTH_REAUTH_REQUIRED',
  'AUTH_INVALID_CREDENTIALS',
  'AUTH_CLIENT_NOT_FOUND',
  'AUTH_INVALID_EMAIL',
  'AUTH_MISSING_REQUIRED_FIELDS',
]);

const SUCCESS_MARK_MS = 2000;

const EMPTY_SNAPSHOT: SessionSnapshot = {
  currentUser: null,
  packages: [],
  purchasableProducts: [],
  dynamicRateCases: {},
  serverTimezone: null,
};

/**
 * Sends a call now and keeps its outcome until it is read: a failure read later is thrown then,
 * and never reported as unhandled meanwhile.
 */
function settled<T>(send: () => Promise<T>): () => Promise<T> {
  const outcome = (async () => send())().then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
  return async () => {
    const result = await outcome;
    if (!result.ok) {
      throw result.error;
    }
    return result.value;
  };
}

export function normalizeLoginData(data: unknown): SessionSnapshot {
  const record = isRecord(data) ? data : {};
  return {
    currentUser: isRecord(record.user) ? (record.user as CurrentUser) : null,
    packages: Array.isArray(record.packages) ? record.packages : [],
    purchasableProducts: Array.isArray(record.purchasableProducts) ? record.purchasableProducts : [],
    dynamicRateCases: isRecord(record.dynamicRateCases) ? record.dynamicRateCases : {},
    serverTimezone: trimmedText(record.serverTimezone),
  };
}

/** The count of due invoices in a refreshed snapshot: a finite number, truncated, at least 0. */
function dueInvoiceCount(data: LoginData): number {
  const count = isRecord(data.user) ? data.user.numDueInvoices : undefined;
  return typeof count === 'number' && Number.isFinite(count) ? Math.max(0, Math.trunc(count)) : 0;
}

interface StartupRecord {
  restoredFromCache: boolean;
  shouldRunStartupTasks: boolean;
}

type RefreshOutcome = 'succeeded' | 'failed' | 'needs-sign-in' | 'dropped';

/**
 * Whether a user is signed in, with the account snapshot every screen draws from; runs the page's
 * start-up sequence, the background refresh, sign-in and sign-out.
 */
export function useSession(callbacks: SessionCallbacks) {
  const { startup } = callbacks;
  const [authState, setAuthState] = useState<AuthState>(() => {
    if (!startup) {
      return 'bootstrapping';
    }
    return startup.session ? 'cached' : 'anonymous';
  });
  const [snapshot, setSnapshot] = useState<SessionSnapshot>(() => (startup?.session ? normalizeLoginData(startup.session) : EMPTY_SNAPSHOT));
  const [isSessionRefreshing, setIsSessionRefreshing] = useState(false);
  const [isSessionRefreshSucceeded, setIsSessionRefreshSucceeded] = useState(false);

  const callbacksRef = useRef(callbacks);
  useLayoutEffect(() => {
    callbacksRef.current = callbacks;
  });
  const isMounted = useCallback(() => callbacksRef.current.isMountedRef.current, []);

  const refreshInFlightRef = useRef(false);
  const successTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Answers read before the first render need no restore: the record is theirs at once.
  const startupRef = useRef<{ started: boolean; record: StartupRecord; restored: Promise<void> }>({
    started: startup !== undefined,
    record: { restoredFromCache: Boolean(startup?.session), shouldRunStartupTasks: startup?.shouldRunStartupTasks ?? false },
    restored: Promise.resolve(),
  });
  const bootstrapNoticeSentRef = useRef(false);
  // One number per signed-in period: a sign-out starts the next, and a reply that belongs to an
  // older period (a refresh that was under way) writes nothing.
  const sessionEpochRef = useRef(0);
  // Each application of login data takes a number; only the latest may set the signed-in state.
  const applicationRef = useRef(0);

  const cancelSuccessTimer = useCallback(() => {
    if (successTimerRef.current !== null) {
      clearTimeout(successTimerRef.current);
      successTimerRef.current = null;
    }
  }, []);

  /** Applies login data; false when it was overtaken or the page went away meanwhile. */
  const applyLoginData = useCallback(
    async (data: unknown, target: AuthState, epoch: number): Promise<boolean> => {
      const application = ++applicationRef.current;
      const next = normalizeLoginData(data);
      const isCurrent = () => isMounted() && application === applicationRef.current && epoch === sessionEpochRef.current;
      let isStored = false;
      const storeAccountData = () => {
        if (!isStored && isCurrent()) {
          isStored = true;
          setSnapshot(next);
        }
      };
      await callbacksRef.current.onApplyAuthenticatedSelectionState({
        dynamicRateCases: next.dynamicRateCases,
        packages: next.packages,
        serverTimezone: next.serverTimezone,
        storeAccountData,
      });
      // The signed-in state comes only after the selection, so no screen draws one without it.
      if (!isCurrent()) {
        return false;
      }
      // When no choice was set on this data (its selection read was overtaken), it is stored now.
      storeAccountData();
      setAuthState(target);
      return true;
    },
    [isMounted],
  );

  const handleLogout = useCallback(async () => {
    sessionEpochRef.current += 1;
    try {
      await window.app.auth.logout();
    } catch {
      // Signing out of the page does not depend on the core's answer.
    }
    if (!isMounted()) {
      return;
    }
    cancelSuccessTimer();
    setSnapshot(EMPTY_SNAPSHOT);
    setIsSessionRefreshing(false);
    setIsSessionRefreshSucceeded(false);
    setAuthState('anonymous');
    callbacksRef.current.onResetApplicationState();
  }, [cancelSuccessTimer, isMounted]);

  const refreshSessionInBackground = useCallback(
    async (options: RefreshOptions = {}): Promise<boolean> => {
      if (refreshInFlightRef.current) {
        return false;
      }
      refreshInFlightRef.current = true;
      const epoch = sessionEpochRef.current;
      if (isMounted()) {
        cancelSuccessTimer();
        setIsSessionRefreshSucceeded(false);
        setIsSessionRefreshing(true);
      }

      let outcome: RefreshOutcome;
      try {
        const reply =
          options.checkRuntimeConfigChange === true
            ? await window.app.auth.refreshSession({ checkRuntimeConfigChange: true })
            : await window.app.auth.refreshSession();
        if (!isMounted() || epoch !== sessionEpochRef.current) {
          outcome = 'dropped';
        } else if (!reply.ok) {
          outcome = RELOGIN_CODES.has(reply.error.code) ? 'needs-sign-in' : 'failed';
        } else if (!(await applyLoginData(reply.data, 'verified', epoch))) {
          outcome = 'dropped';
        } else {
          const data = isRecord(reply.data) ? (reply.data as LoginData) : {};
          if (data.runtimeConfigChanged === true) {
            callbacksRef.current.onRuntimeConfigChanged();
          }
          const dueCount = options.showDueInvoiceNotice === true ? dueInvoiceCount(data) : 0;
          if (dueCount > 0) {
            callbacksRef.current.onDueInvoicesDetected(dueCount);
          }
          outcome = 'succeeded';
        }
      } catch {
        outcome = 'failed';
      }

      refreshInFlightRef.current = false;
      if (isMounted()) {
        setIsSessionRefreshing(false);
      }
      switch (outcome) {
        case 'succeeded':
          if (isMounted()) {
            setIsSessionRefreshSucceeded(true);
            cancelSuccessTimer();
            successTimerRef.current = setTimeout(() => {
              successTimerRef.current = null;
              if (isMounted()) {
                setIsSessionRefreshSucceeded(false);
              }
            }, SUCCESS_MARK_MS);
          }
          return true;
        case 'needs-sign-in':
          if (isMounted()) {
            setAuthState('reauth-required');
          }
          await handleLogout();
          return false;
        default:
          return false;
      }
    },
    [applyLoginData, cancelSuccessTimer, handleLogout, isMounted],
  );

  const handleLoginSuccess = useCallback(
    async (data: LoginData) => {
      await applyLoginData(data, 'verified', sessionEpochRef.current);
    },
    [applyLoginData],
  );

  // Start-up restore, once per page: whether this process still owes its refresh, then the
  // cached session. Layout effects here and below: they run as soon as the screen is in the
  // document, not after the browser's next rendering, and the hidden window waits for them.
  useLayoutEffect(() => {
    const startup = startupRef.current;
    if (startup.started) {
      return;
    }
    startup.started = true;
    // Both questions go out at once, in this order, and their answers are read in this order:
    // the window waits for them, and neither answer depends on the other.
    const refreshAnswer = settled(() => window.app.consumeStartupAutoRefresh());
    const sessionAnswer = settled(() => window.app.auth.getSession());
    startup.restored = (async () => {
      let shouldRunStartupTasks: boolean;
      try {
        const reply = await refreshAnswer();
        shouldRunStartupTasks = reply.ok && reply.data?.shouldRefresh === true;
      } catch {
        shouldRunStartupTasks = false;
      }
      let restoredFromCache = false;
      try {
        const reply = await sessionAnswer();
        if (isMounted() && reply.ok && isRecord(reply.data)) {
          restoredFromCache = await applyLoginData(reply.data, 'cached', sessionEpochRef.current);
        }
      } catch {
        // No usable cached session: the sign-in screen is shown.
      }
      startup.record = { restoredFromCache, shouldRunStartupTasks };
      if (isMounted()) {
        setAuthState((state) => (state === 'bootstrapping' ? 'anonymous' : state));
      }
    })();
  }, [applyLoginData, isMounted]);

  // Bootstrap completion: the first time there is something to show, the core reveals the window
  // and sends the download, VPN and maximize states again as events; then the refresh this
  // process owes, and the automatic connection. The page listens to those events in effects of
  // the commit that mounts it, some of which run after this one (the VPN state's, later in the
  // root); all of a commit's effects run in one go, so the notice waits the one step past them.
  useEffect(() => {
    if (authState === 'bootstrapping' || bootstrapNoticeSentRef.current) {
      return;
    }
    bootstrapNoticeSentRef.current = true;
    void (async () => {
      await Promise.resolve();
      try {
        await window.app.notifyBootstrapComplete();
      } catch {
        // The window is revealed by the core; a failed notice must not stop the page.
      }
      if (!isMounted()) {
        return;
      }
      await startupRef.current.restored;
      const { restoredFromCache, shouldRunStartupTasks } = startupRef.current.record;
      if (!restoredFromCache || !shouldRunStartupTasks) {
        return;
      }
      // The refresh turns "cached" into "verified"; that does not stop these steps, unmounting does.
      const refreshed = await refreshSessionInBackground({ showDueInvoiceNotice: true });
      if (!refreshed || !isMounted()) {
        return;
      }
      let autoConnect: boolean;
      try {
        const reply = await window.app.settings.get();
        autoConnect = reply.ok && reply.data?.autoConnect === true;
      } catch {
        autoConnect = false;
      }
      if (autoConnect && isMounted()) {
        await callbacksRef.current.onStartupAutoConnect();
      }
    })();
  }, [authState, isMounted, refreshSessionInBackground]);

  useEffect(() => cancelSuccessTimer, [cancelSuccessTimer]);

  return {
    authState,
    ...snapshot,
    handleLoginSuccess,
    handleLogout,
    isAuthenticated: authState === 'cached' || authState === 'verified',
    isBootstrapping: authState === 'bootstrapping',
    isSessionRefreshSucceeded,
    isSessionRefreshing,
    refreshSessionInBackground,
  };
}
