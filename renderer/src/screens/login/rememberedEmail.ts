/**
 * The e-mail address of the last successful sign-in, kept in the page's local storage so that
 * the sign-in form starts filled. The page never stores a password; the older key that once
 * held one is removed whenever this storage is touched.
 */
const EMAIL_KEY = 'zuf.auth.login.email.v2';
const LEGACY_CREDENTIALS_KEY = 'zuf.auth.login.credentials.v1';

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

function removeLegacy(store: Storage): void {
  try {
    store.removeItem(LEGACY_CREDENTIALS_KEY);
  } catch {
    // Nothing to clean up when storage refuses.
  }
}

export function readRememberedEmail(): { email: string } | null {
  const store = storage();
  if (!store) {
    return null;
  }
  try {
    removeLegacy(store);
    const text = store.getItem(EMAIL_KEY);
    if (!text) {
      return null;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      // Unreadable, but perhaps written by a later version: leave it alone.
      return null;
    }
    if (parsed !== null && typeof parsed === 'object' && typeof (parsed as { email?: unknown }).email === 'string') {
      return { email: (parsed as { email: string }).email.trim() };
    }
    store.removeItem(EMAIL_KEY);
    return null;
  } catch {
    return null;
  }
}

export function rememberEmail(email: string): void {
  const store = storage();
  if (!store) {
    return;
  }
  try {
    removeLegacy(store);
    store.setItem(EMAIL_KEY, JSON.stringify({ email: email.trim() }));
  } catch {
    // A full or refused storage only costs the pre-filled address next time.
  }
}
