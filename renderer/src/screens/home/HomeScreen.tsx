import type { VpnState } from '../../bridge/types';
import { NodeCard } from '../../cards/NodeCard';
import type { NodeView } from '../../state/nodeRecords';
import { startFailureText, type StartFailure } from '../../state/startFailure';
import { PackageCard } from '../../cards/PackageCard';
import { TopBar, TopBarButton } from '../../components/TopBar';
import type { TextKey } from '../../i18n/dictionaries/en-US';
import { useI18n } from '../../i18n/I18nProvider';
import { RuntimeCard } from './RuntimeCard';
import type { TrafficSample } from './trafficFormat';

export const MODES = [
  { key: 'mode.direct', labelKey: 'home.mode.direct', iconClassName: 'fa-solid fa-lightbulb' },
  { key: 'mode.split', labelKey: 'home.mode.split', iconClassName: 'fa-solid fa-fire' },
  { key: 'mode.smart', labelKey: 'home.mode.smart', iconClassName: 'fa-solid fa-brain' },
  { key: 'mode.global', labelKey: 'home.mode.global', iconClassName: 'fa-solid fa-globe' },
] as const satisfies ReadonlyArray<{ key: string; labelKey: TextKey; iconClassName: string }>;

type ModeCardVariant = 'no-product' | 'empty-node' | 'direct' | 'smart';

const MODE_CARDS: Readonly<Record<ModeCardVariant, { iconClassName: string; keyPrefix: string }>> = {
  'no-product': { iconClassName: 'fa-solid fa-frog', keyPrefix: 'home.modeCard.noProduct' },
  'empty-node': { iconClassName: 'fa-solid fa-toilet-paper', keyPrefix: 'home.modeCard.emptyNode' },
  direct: { iconClassName: 'fa-solid fa-ghost', keyPrefix: 'home.modeCard.direct' },
  smart: { iconClassName: 'fa-solid fa-robot', keyPrefix: 'home.modeCard.smart' },
};

const STATUS_KEYS: Readonly<Record<VpnState, TextKey>> = {
  connected: 'home.status.connected',
  connecting: 'home.status.connecting',
  error: 'home.status.error',
  disconnected: 'home.status.disconnected',
};

export interface HomeScreenProps {
  vpnState: VpnState;
  /** Why the last start failed, until the next start or another plan. */
  startFailure?: StartFailure | null;
  isVpnActionInFlight: boolean;
  /** The document is visible; the live figures are drawn only then. */
  shouldRenderRuntimeCard: boolean;
  connectedDurationSeconds: number;
  trafficUploadTotalBytes: number;
  trafficDownloadTotalBytes: number;
  trafficSamples: readonly TrafficSample[];
  selectedModeKey: string;
  node: NodeView | null;
  /** The chosen plan as the account service sent it; null when the account has none. */
  selectedPackage: unknown;
  productCatalog: readonly unknown[];
  isSessionRefreshing: boolean;
  isSessionRefreshSucceeded: boolean;
  onToggleVpn: () => unknown;
  onRefreshSession: () => unknown;
  onSelectMode: (modeKey: string) => unknown;
  onOpenNodes: () => void;
  onOpenProducts: () => void;
  onOpenStore: () => void;
  onOpenSettings: () => void;
  onOpenUserCenter: () => void;
}

/** Which explanation replaces the node card, or null when the chosen node is shown. */
export function modeCardVariant(hasPlan: boolean, modeKey: string, hasNode: boolean): ModeCardVariant | null {
  if (!hasPlan) {
    return 'no-product';
  }
  if ((modeKey === 'mode.split' || modeKey === 'mode.global') && !hasNode) {
    return 'empty-node';
  }
  if (modeKey === 'mode.direct') {
    return 'direct';
  }
  if (modeKey === 'mode.smart') {
    return 'smart';
  }
  return null;
}

function ModeNodeCard({ variant }: { variant: ModeCardVariant }) {
  const { t } = useI18n();
  const { iconClassName, keyPrefix } = MODE_CARDS[variant];
  const text = (part: string) => t(`${keyPrefix}.${part}` as TextKey);
  return (
    <div className={`app-card app-card-leading app-card-leading--${variant} home-node-card`} role="group" aria-label={text('aria')}>
      <i className={`app-card-leading-icon ${iconClassName}`} aria-hidden="true" />
      <div className="app-card-leading-text">
        <h2 className="app-card-leading-title">{text('title')}</h2>
        <p className="app-card-leading-line">{text('line1')}</p>
        <p className="app-card-leading-line">{text('line2')}</p>
        <p className="app-card-leading-line">{text('line3')}</p>
      </div>
    </div>
  );
}

/** The first view of a signed-in session: connect, live traffic, mode, node and plan. */
export function HomeScreen(props: HomeScreenProps) {
  const { t } = useI18n();
  const { vpnState, node, selectedPackage, selectedModeKey, isSessionRefreshing, isSessionRefreshSucceeded } = props;
  const hasPlan = selectedPackage !== null && selectedPackage !== undefined;
  const isConnected = vpnState === 'connected';
  let ringClass = `home-status-ring ${isConnected ? 'home-status-ring--connected' : 'home-status-ring--disconnected'}`;
  // The connected glow breathes only while the document is visible.
  if (!props.shouldRenderRuntimeCard) {
    ringClass += ' home-status-ring--resting';
  }
  const statusText = t(STATUS_KEYS[vpnState] ?? 'home.status.disconnected');
  const variant = modeCardVariant(hasPlan, selectedModeKey, node !== null);
  const failureText = props.startFailure ? startFailureText(props.startFailure) : null;

  let refreshIcon = 'fa-solid fa-rotate';
  if (isSessionRefreshSucceeded) {
    refreshIcon = 'fa-regular fa-circle-check home-refresh-icon--succeeded';
  } else if (isSessionRefreshing) {
    refreshIcon = 'fa-solid fa-rotate home-refresh-icon--spinning';
  }

  return (
    <div className="home-screen">
      <section className="app-topbar-shell home-shell" aria-label={t('home.page.aria')}>
        <TopBar
          className="home-topbar"
          left={<TopBarButton label={t('home.userCenter.aria')} iconClassName="fa-solid fa-user" onClick={props.onOpenUserCenter} />}
          right={
            <>
              <TopBarButton
                label={t('home.refresh.aria')}
                iconClassName={refreshIcon}
                onClick={() => void props.onRefreshSession()}
                disabled={isSessionRefreshing}
              />
              <TopBarButton label={t('home.settings.aria')} iconClassName="fa-solid fa-gear" onClick={props.onOpenSettings} />
            </>
          }
        />
        <div
          className={failureText !== null ? 'home-main-content home-main-content--noticed' : 'home-main-content'}
          role="group"
          aria-label={t('home.panel.aria')}
        >
          <button
            type="button"
            className={ringClass}
            aria-label={t('home.status.buttonAria', { status: statusText })}
            aria-pressed={isConnected}
            disabled={props.isVpnActionInFlight}
            onClick={() => void props.onToggleVpn()}
          >
            <i className="fa-solid fa-plane-up" aria-hidden="true" />
          </button>
        </div>
        <div className="home-bottom-stack">
          {failureText !== null && (
            <p className="home-start-failure" role="alert">
              <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
              <span>{t(failureText.key, failureText.values)}</span>
            </p>
          )}
          {vpnState !== 'disconnected' && props.shouldRenderRuntimeCard && (
            <RuntimeCard
              connectedDurationSeconds={props.connectedDurationSeconds}
              uploadTotalBytes={props.trafficUploadTotalBytes}
              downloadTotalBytes={props.trafficDownloadTotalBytes}
              samples={props.trafficSamples}
            />
          )}
          <div className="home-mode-card selectable-card" role="group" aria-label={t('home.mode.section.aria')}>
            {MODES.map((mode) => {
              const isActive = mode.key === selectedModeKey;
              const label = t(mode.labelKey);
              return (
                <button
                  key={mode.key}
                  type="button"
                  className={isActive ? 'home-mode-item home-mode-item--active' : 'home-mode-item'}
                  aria-label={t('home.mode.switchAria', { mode: label })}
                  aria-pressed={isActive}
                  onClick={() => void props.onSelectMode(mode.key)}
                >
                  <i className={mode.iconClassName} aria-hidden="true" />
                  <span className="home-mode-label">{label}</span>
                </button>
              );
            })}
          </div>
          {variant !== null || node === null ? (
            <ModeNodeCard variant={variant ?? 'smart'} />
          ) : (
            <NodeCard node={node} className="home-node-card" ariaLabel={t('home.node.selectorAria')} onClick={props.onOpenNodes} />
          )}
          {/* After a failed start the plans stay in reach: another plan may be the way out. */}
          {(vpnState === 'disconnected' || vpnState === 'error') &&
            (hasPlan ? (
              <PackageCard
                pkg={selectedPackage}
                productCatalog={props.productCatalog}
                className="home-product-card"
                ariaLabel={t('home.product.selectorAria')}
                onClick={props.onOpenProducts}
              />
            ) : (
              <div className="app-card home-product-guide-card" role="group" aria-label={t('home.productGuide.aria')}>
                <div className="home-product-guide-text">
                  <h2 className="home-product-guide-heading">{t('home.productGuide.heading')}</h2>
                  <p className="home-product-guide-title">{t('home.productGuide.title')}</p>
                </div>
                <button
                  type="button"
                  className="home-product-guide-button"
                  aria-label={t('home.productGuide.buttonAria')}
                  onClick={props.onOpenStore}
                >
                  {t('home.productGuide.button')}
                </button>
              </div>
            ))}
        </div>
      </section>
    </div>
  );
}
