import { useEffect, useRef, useState, type ReactNode } from 'react';
import { buildConstants } from '../../lib/buildConstants';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { BackButton, TopBar, TopBarButton } from '../../components/TopBar';
import type { TextKey } from '../../i18n/dictionaries/en-US';
import { useI18n } from '../../i18n/I18nProvider';
import { trimmedText } from '../../lib/values';
import { copyText } from './copyText';
import { amount, avatarInitial, count, positiveId } from './userValues';

export interface UserCenterScreenProps {
  onBack: () => void;
  onLogout: () => Promise<void>;
  userName: unknown;
  userEmail: unknown;
  userClientId: unknown;
  userBalance: unknown;
  userCurrency: unknown;
  userNumDueInvoices: unknown;
  userNumOverdueInvoices: unknown;
  userNumActiveTickets: unknown;
  userAffiliateId: unknown;
  userAffiliateBalance: unknown;
  userAffiliateVisitors: unknown;
}

type WebsitePage = 'recharge' | 'affiliate' | 'billing' | 'ticket';

/** Pages of the account website, opened signed in through a one-time link. */
const WEBSITE_PAGES: Readonly<Record<WebsitePage, { labelKey: string; redirectPath: string }>> = {
  recharge: { labelKey: 'userCenter.balance.recharge', redirectPath: 'clientarea.php?action=addfunds' },
  affiliate: { labelKey: 'userCenter.affiliate.center', redirectPath: 'affiliates.php' },
  billing: { labelKey: 'userCenter.billing.center', redirectPath: 'clientarea.php?action=invoices' },
  ticket: { labelKey: 'userCenter.ticket.center', redirectPath: 'supporttickets.php' },
};

const COPY_STATE_MS = 1600;
const AVATAR_SIZE = 200;

type CopyState = 'idle' | 'copied' | 'failed';

const COPY_KEYS: Readonly<Record<CopyState, TextKey>> = {
  idle: 'userCenter.affiliate.copyLink',
  copied: 'userCenter.affiliate.copySuccess',
  failed: 'userCenter.affiliate.copyFailed',
};

function Card({
  label,
  iconClassName,
  title,
  children,
  className,
}: {
  label: string;
  iconClassName?: string;
  title?: string;
  children: ReactNode;
  className: string;
}) {
  return (
    <section className={`user-center-card app-card ${className}`} aria-label={label}>
      {title !== undefined && (
        <h2 className="user-center-card-title">
          {iconClassName && <i className={iconClassName} aria-hidden="true" />}
          <span>{title}</span>
        </h2>
      )}
      {children}
    </section>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="user-center-figure">
      <span className="user-center-figure-label">{label}</span>
      <span className="user-center-figure-value">{value}</span>
    </div>
  );
}

/** The signed-in account: profile, balance, referrals, billing, tickets, and sign-out. */
export function UserCenterScreen(props: UserCenterScreenProps) {
  const { t } = useI18n();
  const [isSigningOut, setIsSigningOut] = useState(false);
  const [isLogoutDialogOpen, setIsLogoutDialogOpen] = useState(false);
  const [avatarUrl, setAvatarUrl] = useState<string | null>(null);
  const [hasAvatarFailed, setHasAvatarFailed] = useState(false);
  const [pending, setPending] = useState<Readonly<Record<WebsitePage, boolean>>>({
    recharge: false,
    affiliate: false,
    billing: false,
    ticket: false,
  });
  const pendingRef = useRef<Record<WebsitePage, boolean>>({ recharge: false, affiliate: false, billing: false, ticket: false });
  const [copyState, setCopyState] = useState<CopyState>('idle');
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mountedRef = useRef(true);
  const signingOutRef = useRef(false);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      if (copyTimer.current !== null) {
        clearTimeout(copyTimer.current);
      }
    };
  }, []);

  const email = trimmedText(props.userEmail);
  const name = trimmedText(props.userName);
  const currency = trimmedText(props.userCurrency) ?? t('common.currencyPlaceholder');
  const placeholder = t('common.valuePlaceholder');
  const shown = (value: number | string | null) => (value === null ? placeholder : String(value));
  const affiliateId = positiveId(props.userAffiliateId);
  const affiliateLink =
    affiliateId === null || buildConstants.affiliatesUrlPrefix === '' ? null : `${buildConstants.affiliatesUrlPrefix}${affiliateId}`;

  // A new address drops the old picture and any reply still on its way for it.
  useEffect(() => {
    setHasAvatarFailed(false);
    setAvatarUrl(null);
    if (email === null) {
      return undefined;
    }
    let current = true;
    window.app.getAvatar({ email, size: AVATAR_SIZE }).then(
      (reply) => {
        if (!current) {
          return;
        }
        const data = reply.ok ? reply.data : null;
        setAvatarUrl(trimmedText(data?.dataUrl) ?? trimmedText(data?.url));
      },
      () => {
        if (current) {
          setAvatarUrl(null);
        }
      },
    );
    return () => {
      current = false;
    };
  }, [email]);

  useEffect(() => {
    setCopyState('idle');
    if (copyTimer.current !== null) {
      clearTimeout(copyTimer.current);
      copyTimer.current = null;
    }
  }, [affiliateLink]);

  const openWebsite = async (page: WebsitePage) => {
    if (pendingRef.current[page]) {
      return;
    }
    pendingRef.current[page] = true;
    setPending((flags) => ({ ...flags, [page]: true }));
    try {
      await window.app.auth.getAutoAuth({ redirectPath: WEBSITE_PAGES[page].redirectPath });
    } catch {
      // The core opens the page itself; a failure leaves nothing to show here.
    }
    pendingRef.current[page] = false;
    if (mountedRef.current) {
      setPending((flags) => ({ ...flags, [page]: false }));
    }
  };

  const copyLink = async () => {
    if (affiliateLink === null) {
      return;
    }
    const copied = await copyText(affiliateLink);
    if (!mountedRef.current) {
      return;
    }
    setCopyState(copied ? 'copied' : 'failed');
    if (copyTimer.current !== null) {
      clearTimeout(copyTimer.current);
    }
    copyTimer.current = setTimeout(() => {
      copyTimer.current = null;
      setCopyState('idle');
    }, COPY_STATE_MS);
  };

  const signOut = async () => {
    if (signingOutRef.current) {
      return;
    }
    signingOutRef.current = true;
    setIsSigningOut(true);
    try {
      await props.onLogout();
    } finally {
      signingOutRef.current = false;
      if (mountedRef.current) {
        setIsSigningOut(false);
        setIsLogoutDialogOpen(false);
      }
    }
  };

  const websiteButton = (page: WebsitePage, iconClassName: string) => {
    const { labelKey } = WEBSITE_PAGES[page];
    const isPending = pending[page];
    return (
      <button
        type="button"
        className="user-center-website-button"
        aria-label={t(`${labelKey}.${isPending ? 'loadingAria' : 'aria'}` as TextKey)}
        disabled={isPending}
        onClick={() => void openWebsite(page)}
      >
        <i className={isPending ? 'fa-solid fa-spinner' : iconClassName} aria-hidden="true" />
        <span>{t(labelKey as TextKey)}</span>
      </button>
    );
  };

  const showPicture = avatarUrl !== null && !hasAvatarFailed;

  return (
    <div className="user-center-screen">
      <section className="app-topbar-shell user-center-shell" aria-label={t('userCenter.page.aria')}>
        <TopBar
          className="user-center-topbar"
          left={<BackButton label={t('userCenter.back.aria')} onClick={props.onBack} />}
          title={t('userCenter.title')}
          right={
            <TopBarButton
              label={t(isSigningOut ? 'userCenter.logout.loadingAria' : 'userCenter.logout.aria')}
              iconClassName={isSigningOut ? 'fa-solid fa-spinner fa-spin' : 'fa-solid fa-right-from-bracket'}
              disabled={isSigningOut}
              onClick={() => setIsLogoutDialogOpen(true)}
            />
          }
        />
        <div className="app-screen-body user-center-body">
          <div className="user-center-list" role="group" aria-label={t('userCenter.content.aria')}>
            <Card className="user-center-profile" label={t('userCenter.profile.aria')}>
              <div className="user-center-avatar">
                {showPicture ? (
                  <img src={avatarUrl} alt={t('userCenter.avatar.alt')} onError={() => setHasAvatarFailed(true)} />
                ) : (
                  <span className="user-center-avatar-initial" aria-hidden="true">
                    {avatarInitial(props.userName, props.userEmail)}
                  </span>
                )}
              </div>
              <div className="user-center-profile-text">
                <p className="user-center-name">{name ?? t('userCenter.profile.unnamedUser')}</p>
                <p className="user-center-email">{email ?? t('userCenter.profile.unboundEmail')}</p>
                <p className="user-center-client-id">{t('userCenter.profile.clientId', { id: shown(positiveId(props.userClientId)) })}</p>
              </div>
            </Card>
            <Card
              className="user-center-balance"
              label={t('userCenter.balance.aria')}
              iconClassName="fa-solid fa-wallet"
              title={t('userCenter.balance.title')}
            >
              <div className="user-center-row">
                <Figure label={t('userCenter.balance.valueLabel')} value={`${shown(amount(props.userBalance))} ${currency}`} />
                {websiteButton('recharge', 'fa-solid fa-wallet')}
              </div>
              <p className="user-center-note">{t('userCenter.balance.note')}</p>
            </Card>
            <Card
              className="user-center-affiliate"
              label={t('userCenter.affiliate.aria')}
              iconClassName="fa-solid fa-hand-holding-dollar"
              title={t('userCenter.affiliate.title')}
            >
              <div className="user-center-row">
                <Figure label={t('userCenter.affiliate.visitorsLabel')} value={shown(count(props.userAffiliateVisitors))} />
                <button
                  type="button"
                  className={`user-center-website-button user-center-copy-button user-center-copy-button--${copyState}`}
                  disabled={affiliateLink === null}
                  onClick={() => void copyLink()}
                >
                  <i
                    className={
                      copyState === 'failed'
                        ? 'fa-solid fa-triangle-exclamation'
                        : copyState === 'copied'
                          ? 'fa-solid fa-check'
                          : 'fa-regular fa-copy'
                    }
                    aria-hidden="true"
                  />
                  <span>{t(COPY_KEYS[copyState])}</span>
                </button>
              </div>
              <div className="user-center-row">
                <Figure label={t('userCenter.affiliate.commissionLabel')} value={`${shown(amount(props.userAffiliateBalance))} ${currency}`} />
                {websiteButton('affiliate', 'fa-solid fa-hand-holding-dollar')}
              </div>
              <p className="user-center-note">{t('userCenter.affiliate.note')}</p>
            </Card>
            <Card
              className="user-center-billing"
              label={t('userCenter.billing.aria')}
              iconClassName="fa-solid fa-money-check-dollar"
              title={t('userCenter.billing.title')}
            >
              <div className="user-center-row">
                <div className="user-center-counts">
                  <p>
                    <strong>{shown(count(props.userNumDueInvoices))}</strong> {t('userCenter.billing.dueInvoicesSuffix')}
                  </p>
                  <p>
                    <strong>{shown(count(props.userNumOverdueInvoices))}</strong> {t('userCenter.billing.overdueInvoicesSuffix')}
                  </p>
                </div>
                {websiteButton('billing', 'fa-solid fa-money-check-dollar')}
              </div>
            </Card>
            <Card
              className="user-center-ticket"
              label={t('userCenter.ticket.aria')}
              iconClassName="fa-solid fa-ticket"
              title={t('userCenter.ticket.title')}
            >
              <div className="user-center-row">
                <div className="user-center-counts">
                  <p>
                    <strong>{shown(count(props.userNumActiveTickets))}</strong> {t('userCenter.ticket.activeTicketsSuffix')}
                  </p>
                </div>
                {websiteButton('ticket', 'fa-solid fa-ticket')}
              </div>
            </Card>
          </div>
        </div>
      </section>
      <ConfirmDialog
        open={isLogoutDialogOpen}
        title={t('userCenter.logoutDialog.title')}
        description={
          <>
            {t('userCenter.logoutDialog.desc1')}
            <br />
            {t('userCenter.logoutDialog.desc2')}
          </>
        }
        cancelText={t('userCenter.logoutDialog.cancel')}
        confirmText={t('userCenter.logoutDialog.confirm')}
        confirmingText={t('userCenter.logoutDialog.confirming')}
        isConfirming={isSigningOut}
        onConfirm={() => void signOut()}
        onCancel={() => setIsLogoutDialogOpen(false)}
      />
    </div>
  );
}
