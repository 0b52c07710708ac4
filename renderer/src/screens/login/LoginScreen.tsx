import { useRef, useState, type FormEvent } from 'react';
import { buildConstants } from '../../lib/buildConstants';
import type { LoginData } from '../../bridge/types';
import { NoticeCard } from '../../components/NoticeCard';
import { useI18n } from '../../i18n/I18nProvider';
import { errorText } from '../../i18n/lookup';
import { useThemeLogo } from '../../theme/useThemeLogo';
import { readRememberedEmail, rememberEmail } from '../../state/rememberedEmail';

/** Something without blanks or "@", one "@", then a host part with at least one dot inside it. */
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface LoginScreenProps {
  /** Receives the account data of a successful sign-in; awaited before the form is released. */
  onLoginSuccess: (data: LoginData) => Promise<void>;
  /** Why the sign-in shows: a start asked for (the tray's "Enable VPN") needs it first. */
  isSignInToConnect?: boolean;
}

interface LoginNotice {
  text: string;
  /** A website link that cannot open is no fault of what was typed, so it leaves the fields alone. */
  marksFields: boolean;
}

export function LoginScreen({ onLoginSuccess, isSignInToConnect = false }: LoginScreenProps) {
  const { t, locale } = useI18n();
  const logo = useThemeLogo();
  const [email, setEmail] = useState(() => readRememberedEmail()?.email ?? '');
  const [password, setPassword] = useState('');
  const [isPasswordVisible, setIsPasswordVisible] = useState(false);
  const [error, setError] = useState<LoginNotice | null>(null);
  const [isSubmitting, setIsSubmitting] = useState(false);
  // Two presses within one frame both see the state from before the first; the ref does not.
  const submittingRef = useRef(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submittingRef.current) {
      return;
    }
    const trimmedEmail = email.trim();
    if (!EMAIL_PATTERN.test(trimmedEmail)) {
      setError({ text: t('login.error.invalidEmail'), marksFields: true });
      return;
    }
    if (password.trim() === '') {
      setError({ text: t('login.error.passwordRequired'), marksFields: true });
      return;
    }
    submittingRef.current = true;
    setIsSubmitting(true);
    setError(null);
    try {
      const reply = await window.app.auth.login({ email: trimmedEmail, password });
      if (!reply.ok) {
        setError({ text: errorText(reply.error, { locale }), marksFields: true });
        return;
      }
      rememberEmail(trimmedEmail);
      await onLoginSuccess(reply.data);
    } catch {
      setError({ text: t('login.error.requestFailed'), marksFields: true });
    } finally {
      submittingRef.current = false;
      setIsSubmitting(false);
    }
  };

  const openWebsite = async (url: string) => {
    const openFailed = { text: t('login.error.openExternalFailed'), marksFields: false };
    // An address the build was not given cannot open; say so instead of asking the core.
    if (url === '') {
      setError(openFailed);
      return;
    }
    try {
      const reply = await window.app.openExternal({ url });
      if (!reply.ok) {
        setError(openFailed);
      }
    } catch {
      setError(openFailed);
    }
  };

  const invalid = error?.marksFields ? true : undefined;

  return (
    <div className="login-screen">
      <section className="login-shell" aria-label={t('login.page.aria')}>
        <div className="login-content">
          <img className="login-logo" src={logo} alt={t('login.logo.alt')} />
          {isSignInToConnect && (
            <p className="login-reason" role="status">
              {t('login.reason.connect')}
            </p>
          )}
          <form className="login-form" onSubmit={submit} noValidate>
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
              disabled={isSubmitting}
              aria-invalid={invalid}
              onChange={(event) => {
                setEmail(event.target.value);
                setError(null);
              }}
            />
            <label className="visually-hidden" htmlFor="password">
              {t('login.password.label')}
            </label>
            <div className="login-password-field">
              <input
                className="login-input login-input--password"
                id="password"
                name="password"
                type={isPasswordVisible ? 'text' : 'password'}
                autoComplete="current-password"
                placeholder={t('login.password.placeholder')}
                value={password}
                disabled={isSubmitting}
                aria-invalid={invalid}
                onChange={(event) => {
                  setPassword(event.target.value);
                  setError(null);
                }}
              />
              <button
                type="button"
                className="login-password-toggle"
                aria-label={t(isPasswordVisible ? 'login.password.hide' : 'login.password.show')}
                aria-pressed={isPasswordVisible}
                disabled={isSubmitting}
                onClick={() => setIsPasswordVisible((visible) => !visible)}
              >
                <i className={isPasswordVisible ? 'fa-solid fa-eye-slash' : 'fa-solid fa-eye'} aria-hidden="true" />
              </button>
            </div>
            <button
              type="button"
              className="login-link login-link--forgot"
              disabled={isSubmitting}
              onClick={() => void openWebsite(buildConstants.resetPasswordUrl)}
            >
              {t('login.forgotPassword')}
            </button>
            <button type="submit" className="login-submit" disabled={isSubmitting}>
              {isSubmitting ? (
                <>
                  <i className="fa-solid fa-spinner login-spinner" aria-hidden="true" />
                  <span className="visually-hidden">{t('login.submittingSrOnly')}</span>
                </>
              ) : (
                t('login.submit')
              )}
            </button>
            <button
              type="button"
              className="login-link login-link--register"
              disabled={isSubmitting}
              onClick={() => void openWebsite(buildConstants.logUpUrl)}
            >
              {t('login.register')}
            </button>
          </form>
        </div>
      </section>
      {error !== null && (
        <NoticeCard
          title={t('login.error.noticeTitle')}
          description={error.text}
          dismissLabel={t('notice.dismiss.aria')}
          onDismiss={() => setError(null)}
        />
      )}
    </div>
  );
}
