import { useState, type FormEvent, type ReactNode } from 'react';
import type { LoginData } from '../../bridge/types';
import { useI18n } from '../../i18n/I18nProvider';
import type { TextKey } from '../../i18n/dictionaries/en-US';
import { errorText } from '../../i18n/lookup';
import { useThemeLogo } from '../../theme/useThemeLogo';

interface TopBarProps {
  screen: string;
  titleKey: TextKey;
  backKey: TextKey;
  onBack: () => void;
  actions?: ReactNode;
}

function ScreenWithTopBar({ screen, titleKey, backKey, onBack, actions, children }: TopBarProps & { children?: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className={`${screen}-screen`}>
      <section className={`app-topbar-shell ${screen}-shell`} aria-label={t(`${screen === 'user-center' ? 'userCenter' : screen}.page.aria` as TextKey)}>
        <header className={`app-topbar ${screen}-topbar`}>
          <div className="app-topbar-actions app-topbar-actions--left">
            <button type="button" className="app-topbar-action" aria-label={t(backKey)} onClick={onBack}>
              <i className="fa-solid fa-caret-left" aria-hidden="true" />
            </button>
          </div>
          <h1 className="app-topbar-title">{t(titleKey)}</h1>
          <div className="app-topbar-actions app-topbar-actions--right">
            {actions ?? <span className="app-topbar-spacer" />}
          </div>
        </header>
        <div className="app-screen-body">{children}</div>
      </section>
    </div>
  );
}

/** The root hands every screen the full set of values it will draw; the stand-ins use a few. */
type MoreProps = Record<string, unknown>;

export function HomeScreen(props: MoreProps & {
  onOpenNodes: () => void;
  onOpenProducts: () => void;
  onOpenStore: () => void;
  onOpenSettings: () => void;
  onOpenUserCenter: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="home-screen">
      <section className="app-topbar-shell home-shell" aria-label={t('home.page.aria')}>
        <header className="app-topbar home-topbar">
          <div className="app-topbar-actions app-topbar-actions--left">
            <button type="button" className="app-topbar-action" aria-label={t('home.userCenter.aria')} onClick={props.onOpenUserCenter}>
              <i className="fa-solid fa-user" aria-hidden="true" />
            </button>
          </div>
          <span />
          <div className="app-topbar-actions app-topbar-actions--right">
            <button type="button" className="app-topbar-action" aria-label={t('home.settings.aria')} onClick={props.onOpenSettings}>
              <i className="fa-solid fa-gear" aria-hidden="true" />
            </button>
          </div>
        </header>
        <div className="home-main-content" aria-label={t('home.panel.aria')}>
          <button
            type="button"
            className="home-status-ring home-status-ring--disconnected"
            aria-label={t('home.status.buttonAria', { status: t('home.status.disconnected') })}
            aria-pressed="false"
            disabled
          >
            <i className="fa-solid fa-plane-up" aria-hidden="true" />
          </button>
        </div>
        <div className="home-bottom-stack">
          <button type="button" className="selectable-card home-node-card" aria-label={t('home.node.selectorAria')} onClick={props.onOpenNodes}>
            {t('home.node.emptyName')}
          </button>
          <button type="button" className="selectable-card home-product-card" aria-label={t('home.product.selectorAria')} onClick={props.onOpenProducts}>
            {t('products.title')}
          </button>
          <button type="button" className="selectable-card" aria-label={t('home.productGuide.buttonAria')} onClick={props.onOpenStore}>
            {t('home.productGuide.button')}
          </button>
        </div>
      </section>
    </div>
  );
}

export function NodesScreen({ onBack }: MoreProps & { onBack: () => void }) {
  return <ScreenWithTopBar screen="nodes" titleKey="nodes.title" backKey="nodes.back.aria" onBack={onBack} />;
}

export function ProductsScreen({ onBack, onOpenStore }: MoreProps & { onBack: () => void; onOpenStore: () => void }) {
  const { t } = useI18n();
  return (
    <ScreenWithTopBar
      screen="products"
      titleKey="products.title"
      backKey="products.back.aria"
      onBack={onBack}
      actions={
        <button type="button" className="app-topbar-action" aria-label={t('products.store.aria')} onClick={onOpenStore}>
          <i className="fa-solid fa-shop" aria-hidden="true" />
        </button>
      }
    />
  );
}

export function StoreScreen({ onBack }: MoreProps & { onBack: () => void }) {
  return <ScreenWithTopBar screen="store" titleKey="store.title" backKey="store.back.aria" onBack={onBack} />;
}

export function SettingsScreen({ onBack }: { onBack: () => void }) {
  return <ScreenWithTopBar screen="settings" titleKey="settings.title" backKey="settings.back.aria" onBack={onBack} />;
}

export function UserCenterScreen({ onBack, onLogout }: MoreProps & { onBack: () => void; onLogout: () => Promise<void> }) {
  const { t } = useI18n();
  return (
    <ScreenWithTopBar
      screen="user-center"
      titleKey="userCenter.title"
      backKey="userCenter.back.aria"
      onBack={onBack}
      actions={
        <button type="button" className="app-topbar-action" aria-label={t('userCenter.logout.aria')} onClick={() => void onLogout()}>
          <i className="fa-solid fa-right-from-bracket" aria-hidden="true" />
        </button>
      }
    />
  );
}

/** Sign-in stand-in: the logo and a plain form that signs in through the core. */
export function LoginScreen({ onLoginSuccess }: { onLoginSuccess: (data: LoginData) => Promise<void> }) {
  const { t, locale } = useI18n();
  const logo = useThemeLogo();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSubmitting(true);
    setError(null);
    try {
      const reply = await window.app.auth.login({ email: email.trim(), password });
      if (reply.ok) {
        await onLoginSuccess(reply.data);
      } else {
        setError(errorText(reply.error, { locale }));
      }
    } catch {
      setError(t('login.error.requestFailed'));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="login-screen">
      <section className="login-shell" aria-label={t('login.page.aria')}>
        <div className="login-content">
          <img className="login-logo" src={logo} alt={t('login.logo.alt')} />
          <form className="login-form" onSubmit={submit}>
            <label className="visually-hidden" htmlFor="email">
              {t('login.email.label')}
            </label>
            <input
              className="login-input"
              id="email"
              name="email"
              type="email"
              autoComplete="email"
              placeholder={t('login.email.placeholder')}
              value={email}
              disabled={submitting}
              onChange={(event) => setEmail(event.target.value)}
            />
            <label className="visually-hidden" htmlFor="password">
              {t('login.password.label')}
            </label>
            <input
              className="login-input login-input--password"
              id="password"
              name="password"
              type="password"
              autoComplete="current-password"
              placeholder={t('login.password.placeholder')}
              value={password}
              disabled={submitting}
              onChange={(event) => setPassword(event.target.value)}
            />
            <button type="submit" className="login-submit" disabled={submitting}>
              {t('login.submit')}
            </button>
            {error && (
              <p className="login-error" role="alert">
                {error}
              </p>
            )}
          </form>
        </div>
      </section>
    </div>
  );
}
