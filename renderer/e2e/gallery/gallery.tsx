/**
 * Every screen of the page in a fixed state, for the browser tests' screenshots: the real
 * components and styles with the test account, one scene per address fragment.
 */
import '../../src/styles';
import '../../src/styles/late';
import { useEffect, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { themePrimaryColor } from '../../src/lib/buildConstants';
import { WindowShell } from '../../src/app/WindowShell';
import { installAppApi } from '../../src/bridge/app';
import type { ThemePreference } from '../../src/bridge/types';
import { InfoDialog } from '../../src/components/InfoDialog';
import { NoticeCard } from '../../src/components/NoticeCard';
import { I18nProvider, useI18n } from '../../src/i18n/I18nProvider';
import { HomeScreen, type HomeScreenProps } from '../../src/screens/home/HomeScreen';
import type { TrafficSample } from '../../src/screens/home/trafficFormat';
import { LoginScreen } from '../../src/screens/login/LoginScreen';
import { NodesScreen } from '../../src/screens/nodes/NodesScreen';
import { ProductsScreen } from '../../src/screens/products/ProductsScreen';
import { SettingsScreen } from '../../src/screens/settings/SettingsScreen';
import { StoreScreen } from '../../src/screens/store/StoreScreen';
import { UserCenterScreen } from '../../src/screens/userCenter/UserCenterScreen';
import { applyTheme } from '../../src/theme/theme';
import { CATALOG, nodeViews, PLANS, PRODUCTS, USER } from '../fixtures';

const ignore = () => undefined;

/** Rates that rise and fall like a page load and a video, oldest first. */
function samples(count: number): TrafficSample[] {
  return Array.from({ length: count }, (_, index) => ({
    uploadRateBytes: 18_000 + Math.round(14_000 * Math.abs(Math.sin(index / 3))),
    downloadRateBytes: 120_000 + Math.round(900_000 * Math.abs(Math.sin(index / 5)) * (index % 7 === 3 ? 1.6 : 1)),
    ts: 1_760_000_000_000 + index * 1000,
  }));
}

const testedNodes = nodeViews({ tested: true });

const homeBase: HomeScreenProps = {
  vpnState: 'disconnected',
  isVpnActionInFlight: false,
  shouldRenderRuntimeCard: true,
  connectedDurationSeconds: 0,
  trafficUploadTotalBytes: 0,
  trafficDownloadTotalBytes: 0,
  trafficSamples: [],
  selectedModeKey: 'mode.smart',
  node: testedNodes[0],
  selectedPackage: PLANS[0],
  productCatalog: CATALOG,
  isSessionRefreshing: false,
  isSessionRefreshSucceeded: false,
  onToggleVpn: ignore,
  onRefreshSession: ignore,
  onSelectMode: ignore,
  onOpenNodes: ignore,
  onOpenProducts: ignore,
  onOpenStore: ignore,
  onOpenSettings: ignore,
  onOpenUserCenter: ignore,
};

const connectedHome: HomeScreenProps = {
  ...homeBase,
  vpnState: 'connected',
  selectedModeKey: 'mode.global',
  connectedDurationSeconds: 3725,
  trafficUploadTotalBytes: 48_300_000,
  trafficDownloadTotalBytes: 1_834_000_000,
  trafficSamples: samples(36),
};

function Notices({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  return (
    <>
      {children}
      <NoticeCard
        title={t('billing.notice.title')}
        description={t('billing.notice.message', { count: 1 })}
        dismissLabel={t('notice.dismiss.aria')}
        onDismiss={ignore}
      />
    </>
  );
}

function DownloadDialog({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  return (
    <>
      {children}
      <InfoDialog open title={t('singbox.downloadDialog.title')} description={t('singbox.downloadDialog.message')} />
    </>
  );
}

const SCENES: Readonly<Record<string, () => ReactNode>> = {
  login: () => <LoginScreen onLoginSuccess={async () => undefined} />,
  home: () => <HomeScreen {...homeBase} />,
  'home-connected': () => <HomeScreen {...connectedHome} />,
  'home-no-plan': () => <HomeScreen {...homeBase} selectedPackage={null} node={null} />,
  'home-empty-node': () => <HomeScreen {...homeBase} selectedModeKey="mode.global" node={null} />,
  'home-error': () => (
    <HomeScreen
      {...homeBase}
      vpnState="error"
      selectedModeKey="mode.global"
      startFailure={{ code: 'VPN_TUNNEL_IN_USE', message: 'Another VPN is running: wg0' }}
    />
  ),
  nodes: () => (
    <NodesScreen
      nodes={testedNodes}
      selectedNodeId="tw-01"
      isLatencyTesting={false}
      isLatencyTestDisabled={false}
      latencyTestMode="connect"
      latencyStatusMessage={null}
      onSelectNode={ignore}
      onTestLatency={ignore}
      onBack={ignore}
    />
  ),
  products: () => (
    <ProductsScreen
      packages={PLANS}
      productCatalog={CATALOG}
      selectedPackageIndex={0}
      onSelectPackage={ignore}
      onBack={ignore}
      onOpenStore={ignore}
    />
  ),
  store: () => <StoreScreen products={PRODUCTS} isLoading={false} errorMessage={null} onRetry={ignore} onBack={ignore} />,
  'store-error': () => (
    <StoreScreen
      products={[]}
      isLoading={false}
      errorMessage="Unable to connect to server. Please check network and retry."
      onRetry={ignore}
      onBack={ignore}
    />
  ),
  settings: () => <SettingsScreen onBack={ignore} />,
  'user-center': () => (
    <UserCenterScreen
      onBack={ignore}
      onLogout={async () => undefined}
      userName={USER.name}
      userEmail={USER.email}
      userClientId={USER.clientId}
      userBalance={USER.balance}
      userCurrency={USER.currency}
      userNumDueInvoices={USER.numDueInvoices}
      userNumOverdueInvoices={USER.numOverdueInvoices}
      userNumActiveTickets={USER.numActiveTickets}
      userAffiliateId={USER.affiliateId}
      userAffiliateBalance={USER.affiliateBalance}
      userAffiliateVisitors={USER.affiliateVisitors}
    />
  ),
  notice: () => (
    <Notices>
      <HomeScreen {...homeBase} />
    </Notices>
  ),
  'download-dialog': () => (
    <DownloadDialog>
      <HomeScreen {...homeBase} />
    </DownloadDialog>
  ),
};

export const SCENE_NAMES = Object.keys(SCENES);

function Gallery() {
  const [scene, setScene] = useState(() => window.location.hash.slice(1));
  useEffect(() => {
    const onHashChange = () => setScene(window.location.hash.slice(1));
    window.addEventListener('hashchange', onHashChange);
    return () => window.removeEventListener('hashchange', onHashChange);
  }, []);
  const render = SCENES[scene];
  return (
    <WindowShell>
      <div key={scene} className="gallery-scene" data-scene={scene}>
        {render ? render() : <p>Unknown scene {scene}</p>}
      </div>
    </WindowShell>
  );
}

const theme = new URLSearchParams(window.location.search).get('theme');
applyTheme(themePrimaryColor, (theme === 'light' || theme === 'dark' ? theme : 'system') as ThemePreference);
installAppApi();
const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <I18nProvider>
      <Gallery />
    </I18nProvider>,
  );
}
