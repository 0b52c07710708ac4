import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { LoginData } from '../bridge/types';
import { useI18n } from '../i18n/I18nProvider';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { InfoDialog } from '../components/InfoDialog';
import { NoticeCard } from '../components/NoticeCard';
import { HomeScreen } from '../screens/home/HomeScreen';
import { LoginScreen } from '../screens/login/LoginScreen';
import type { NodeLatencyById } from '../state/nodeRecords';
import { removeLegacyCredentials } from '../state/rememberedEmail';
import { useNodeLatency } from '../state/useNodeLatency';
import { useRunningChoice, type ShownChoice } from '../state/useRunningChoice';
import { useSelectionState, type AccountSelectionData } from '../state/useSelectionState';
import { normalizeLoginData, useSession, type CurrentUser } from '../state/useSession';
import { useStoreState } from '../state/useStoreState';
import { useVpnRuntime } from '../state/useVpnRuntime';
import { applyTheme, themeColorValue } from '../theme/theme';
import { appName } from '../lib/buildConstants';
import { NodesScreen, ProductsScreen, SettingsScreen, StoreScreen, UserCenterScreen } from './laterScreens';
import { useRootNotices } from './useRootNotices';
import type { StartupAnswers } from './startupAnswers';
import { effectiveView, type View } from './views';

const FOCUS_ATTRIBUTE = 'data-app-focus';

function isDocumentVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState === 'visible';
}

function userField(user: CurrentUser | null, field: keyof CurrentUser): unknown {
  const value = user?.[field];
  return value === undefined ? null : value;
}

/** Owns the shared page state, wires the state hooks to each other and picks what the window shows. */
export interface RootProps {
  /** The start-up answers read before the first render; without them the root reads them itself. */
  startup?: StartupAnswers;
}

export function Root({ startup }: RootProps = {}) {
  const { locale, setLocale, t } = useI18n();
  const isMountedRef = useRef(true);
  const [currentView, setCurrentView] = useState<View>('home');
  const [isRendererVisible, setIsRendererVisible] = useState(isDocumentVisible);
  const [nodeLatencyById, setNodeLatencyById] = useState<NodeLatencyById>({});
  const startupRef = useRef(startup);
  // Told by the core once: this window opened for a start that needs a sign-in first.
  const [isSignInToConnect, setIsSignInToConnect] = useState(startup?.signInToConnect === true);
  const [startupSelection] = useState(() =>
    startup?.session ? { account: normalizeLoginData(startup.session), selection: startup.selection } : null,
  );
  const nodeListFallbackTextRef = useRef({ unnamedNode: t('node.unnamed'), noTag: t('node.noTag') });
  const notices = useRootNotices();
  const { reportRuntimeConfigChanged } = notices;

  // The session hook is created first but needs the other hooks' operations: it gets stable
  // callbacks that look them up when called, so no hook depends on being created first.
  const operations = useRef({
    invalidateNodeLatencyTest: () => {},
    resetNodeLatency: () => {},
    applyAuthenticatedSelectionState: async (_state: AccountSelectionData) => {},
    startVpnConnection: async () => {},
    resetApplicationState: () => {},
    shownChoice: (): ShownChoice => ({ selectedPackage: null, node: null }),
    holdRunningChoice: (_before: ShownChoice) => {},
    releaseRunningChoice: () => {},
  });
  // The plan and node shown before the latest account data was applied: a refresh that the
  // running VPN cannot follow leaves them running.
  const shownBeforeAccountDataRef = useRef<ShownChoice>({ selectedPackage: null, node: null });

  const session = useSession({
    isMountedRef,
    onApplyAuthenticatedSelectionState: useCallback(async (state) => {
      shownBeforeAccountDataRef.current = operations.current.shownChoice();
      operations.current.resetNodeLatency();
      await operations.current.applyAuthenticatedSelectionState(state);
    }, []),
    onStartupAutoConnect: useCallback(() => operations.current.startVpnConnection(), []),
    onResetApplicationState: useCallback(() => operations.current.resetApplicationState(), []),
    onRuntimeConfigChanged: useCallback(() => {
      reportRuntimeConfigChanged();
      operations.current.holdRunningChoice(shownBeforeAccountDataRef.current);
    }, [reportRuntimeConfigChanged]),
    onDueInvoicesDetected: notices.reportDueInvoices,
    startup: startup && { shouldRunStartupTasks: startup.shouldRunStartupTasks, session: startup.session },
  });

  const { isAuthenticated } = session;
  const view = effectiveView(currentView, isAuthenticated);

  const selection = useSelectionState({
    isMountedRef,
    packages: session.packages,
    dynamicRateCases: session.dynamicRateCases,
    serverTimezone: session.serverTimezone,
    isRendererVisible,
    nodeLatencyById,
    nodeListFallbackTextRef,
    onInvalidateNodeLatencyTest: useCallback(() => operations.current.invalidateNodeLatencyTest(), []),
    onRuntimeConfigChanged: useCallback(
      (shownBefore: ShownChoice) => {
        reportRuntimeConfigChanged();
        operations.current.holdRunningChoice(shownBefore);
      },
      [reportRuntimeConfigChanged],
    ),
    onRuntimeConfigServed: useCallback(() => operations.current.releaseRunningChoice(), []),
    startup: startupSelection,
  });
  const vpn = useVpnRuntime({
    isMountedRef,
    isHomeView: isAuthenticated && view === 'home',
    isRendererVisible,
    selectedNodeId: selection.selectedNodeId,
    selectedPackage: selection.selectedPackage,
  });
  const running = useRunningChoice(vpn.vpnState, { selectedPackage: selection.selectedPackage, node: selection.selectedNode });
  const latency = useNodeLatency({
    isMountedRef,
    isNodesView: isAuthenticated && view === 'nodes',
    locale,
    setLocale,
    nodes: selection.nodes,
    setNodeLatencyById,
    setNodes: selection.setNodes,
    setSelectedNode: selection.setSelectedNode,
    t,
    vpnState: vpn.vpnState,
  });
  const store = useStoreState({ isMountedRef, locale, t });

  useLayoutEffect(() => {
    operations.current = {
      invalidateNodeLatencyTest: latency.invalidateNodeLatencyTest,
      resetNodeLatency: latency.resetNodeLatencyState,
      applyAuthenticatedSelectionState: selection.applyAuthenticatedSelectionState,
      startVpnConnection: async () => {
        await vpn.startVpnConnection();
      },
      shownChoice: () => running.shownRef.current,
      holdRunningChoice: running.holdRunningChoice,
      releaseRunningChoice: running.releaseRunningChoice,
      resetApplicationState: () => {
        selection.resetSelectionState();
        latency.resetNodeLatencyState();
        vpn.resetVpnState();
        store.resetStoreState();
        setCurrentView('home');
      },
    };
  });

  useEffect(() => {
    isMountedRef.current = true;
    removeLegacyCredentials();
    document.title = appName;
    // Settings read before the first render were applied before it.
    if (!startupRef.current) {
      window.app.settings.get().then(
        (reply) => {
          if (isMountedRef.current && reply.ok && reply.data) {
            applyTheme(themeColorValue(reply.data.themeColor), reply.data.theme);
          }
        },
        () => undefined,
      );
    }
    const onVisibilityChange = () => setIsRendererVisible(isDocumentVisible());
    onVisibilityChange();
    document.addEventListener('visibilitychange', onVisibilityChange);
    return () => {
      isMountedRef.current = false;
      document.removeEventListener('visibilitychange', onVisibilityChange);
    };
  }, []);

  const { relabelNodes } = selection;
  useEffect(() => {
    nodeListFallbackTextRef.current = { unnamedNode: t('node.unnamed'), noTag: t('node.noTag') };
    relabelNodes();
  }, [t, relabelNodes]);

  const focusValue = isAuthenticated ? 'workspace' : 'login';
  const focusValueRef = useRef(focusValue);
  useEffect(() => {
    focusValueRef.current = focusValue;
    document.documentElement.setAttribute(FOCUS_ATTRIBUTE, focusValue);
  }, [focusValue]);
  useEffect(
    () => () => {
      // Leave the mark alone if someone else has replaced it meanwhile.
      if (document.documentElement.getAttribute(FOCUS_ATTRIBUTE) === focusValueRef.current) {
        document.documentElement.removeAttribute(FOCUS_ATTRIBUTE);
      }
    },
    [],
  );

  const openStore = (backView: 'home' | 'products') => {
    store.openStore(backView);
    setCurrentView('store');
  };
  const goHome = () => setCurrentView('home');
  const user = session.currentUser;

  let screen: ReactNode;
  if (session.isBootstrapping) {
    screen = (
      <div className="app-bootstrap-screen" aria-hidden="true">
        <div className="app-bootstrap-name">{appName}</div>
        <div className="app-bootstrap-spinner" />
      </div>
    );
  } else if (!isAuthenticated) {
    screen = (
      <LoginScreen
        isSignInToConnect={isSignInToConnect}
        onLoginSuccess={async (data: LoginData) => {
          setIsSignInToConnect(false);
          await session.handleLoginSuccess(data);
          setCurrentView('home');
        }}
      />
    );
  } else {
    switch (view) {
      case 'nodes':
        screen = (
          <NodesScreen
            nodes={selection.nodes}
            selectedNodeId={selection.selectedNodeId}
            isLatencyTesting={latency.isNodeLatencyTesting}
            isLatencyTestDisabled={latency.isNodeLatencyTestDisabled}
            latencyTestMode={latency.nodeLatencyTestMode}
            latencyStatusMessage={latency.nodeLatencyStatusMessage}
            onSelectNode={(node) => {
              selection.selectNode(node);
              goHome();
            }}
            onTestLatency={latency.testNodeLatencies}
            onBack={goHome}
          />
        );
        break;
      case 'products':
        screen = (
          <ProductsScreen
            packages={session.packages}
            productCatalog={session.purchasableProducts}
            selectedPackageIndex={selection.selectedPackage === null ? null : selection.selectedPackageIndex}
            onSelectPackage={(index: number) => {
              selection.selectPackage(index);
              goHome();
            }}
            onBack={goHome}
            onOpenStore={() => openStore('products')}
          />
        );
        break;
      case 'store':
        screen = (
          <StoreScreen
            products={store.storeProducts}
            isLoading={store.isStoreLoading}
            errorMessage={store.storeLoadErrorMessage}
            onRetry={store.loadStoreProducts}
            onBack={() => setCurrentView(store.storeBackView)}
          />
        );
        break;
      case 'settings':
        screen = <SettingsScreen onBack={goHome} />;
        break;
      case 'user-center':
        screen = (
          <UserCenterScreen
            onBack={goHome}
            onLogout={session.handleLogout}
            userName={userField(user, 'name')}
            userEmail={userField(user, 'email')}
            userClientId={userField(user, 'clientId')}
            userBalance={userField(user, 'balance')}
            userCurrency={userField(user, 'currency')}
            userNumDueInvoices={userField(user, 'numDueInvoices')}
            userNumOverdueInvoices={userField(user, 'numOverdueInvoices')}
            userNumActiveTickets={userField(user, 'numActiveTickets')}
            userAffiliateId={userField(user, 'affiliateId')}
            userAffiliateBalance={userField(user, 'affiliateBalance')}
            userAffiliateVisitors={userField(user, 'affiliateVisitors')}
          />
        );
        break;
      case 'home':
        screen = (
          <HomeScreen
            node={running.cardChoice.node}
            selectedPackage={running.cardChoice.selectedPackage}
            productCatalog={session.purchasableProducts}
            selectedModeKey={selection.selectedModeKey}
            vpnState={vpn.vpnState}
            startFailure={vpn.startFailure}
            shouldRenderRuntimeCard={isRendererVisible}
            connectedDurationSeconds={vpn.connectedDurationSeconds}
            trafficUploadTotalBytes={vpn.trafficSnapshot.uploadTotalBytes}
            trafficDownloadTotalBytes={vpn.trafficSnapshot.downloadTotalBytes}
            trafficSamples={vpn.trafficSamples}
            isVpnActionInFlight={vpn.isVpnActionInFlight}
            isSessionRefreshing={session.isSessionRefreshing}
            isSessionRefreshSucceeded={session.isSessionRefreshSucceeded}
            onToggleVpn={vpn.toggleVpnConnection}
            onRefreshSession={() => session.refreshSessionInBackground({ checkRuntimeConfigChange: true })}
            onSelectMode={selection.selectMode}
            onOpenNodes={() => setCurrentView('nodes')}
            onOpenProducts={() => setCurrentView('products')}
            onOpenStore={() => openStore('home')}
            onOpenSettings={() => setCurrentView('settings')}
            onOpenUserCenter={() => setCurrentView('user-center')}
          />
        );
        break;
    }
  }

  let notice: ReactNode = null;
  if (!vpn.isSingboxDownloadDialogOpen) {
    if (notices.dueInvoiceCount !== null) {
      notice = (
        <NoticeCard
          title={t('billing.notice.title')}
          description={t('billing.notice.message', { count: notices.dueInvoiceCount })}
          dismissLabel={t('notice.dismiss.aria')}
          onDismiss={notices.dismissDueInvoices}
        />
      );
    } else if (notices.isRuntimeConfigChanged) {
      notice = (
        <NoticeCard
          title={t('singbox.runtimeConfigChanged.title')}
          description={t('singbox.runtimeConfigChanged.message')}
          dismissLabel={t('notice.dismiss.aria')}
          onDismiss={notices.dismissRuntimeConfigChanged}
        />
      );
    }
  }

  return (
    <>
      {/* A later screen opened before its script is there shows nothing until it comes. */}
      <Suspense fallback={null}>{screen}</Suspense>
      <InfoDialog
        open={vpn.isSingboxDownloadDialogOpen}
        title={t('singbox.downloadDialog.title')}
        description={t('singbox.downloadDialog.message')}
      />
      <ConfirmDialog
        open={vpn.isWindowsDotNetRuntimeDialogOpen}
        title={t('windows.bootstrap.dotnet.title')}
        description={`${t('windows.bootstrap.dotnet.message')}\n${t('windows.bootstrap.dotnet.detail')}`}
        confirmText={t('windows.bootstrap.dotnet.installButton')}
        cancelText={t('windows.bootstrap.dotnet.cancelButton')}
        isConfirming={vpn.isWindowsDotNetRuntimeDialogConfirming}
        onConfirm={() => void vpn.openWindowsDotNetRuntimeDownload()}
        onCancel={vpn.dismissWindowsDotNetRuntimeDialog}
      />
      {notice}
    </>
  );
}
