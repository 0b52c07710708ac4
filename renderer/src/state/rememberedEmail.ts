/**
 * The page's only own stored data: the e-mail address of the last successful sign-in. The page
 * never stores a password; an older key that may hold one is only ever removed.
 */

const EMAIL_KEY = 'zuf.auth.login.email.v2';
const LEGACY_CREDENTIALS_KEY = 'zuf.auth.login.credentials.v1';

function pageStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : (window.localStorage ?? null);
  } catch {
    // A page without access to its storage simply remembers nothing.
    return null;
  }
}

function ignoringFailure(action: (storage: Storage) => void): void {
  const storage = pageStorage();
  if (!storage) {
    return;
  }
  try {
    action(storage);
  } catch {
    // Storage can be full or refused; forgetting the address is harmless.
  }
}

export function removeLegacyCredentials(): void {
  ignoringFailure((storage) => storage.removeItem(LEGACY_CREDENTIALS_KEY));
}

export function readRememberedEmail(): { email: string } | null {
  removeLegacyCredentials();
  const storage = pageStorage();
  if (!storage) {
    return null;
  }
  let stored: string | null;
  try {
    stored = storage.getItem(EMAIL_KEY);
  } catch {
    return null;
  }
  if (stored === null || stored === '') {
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    // Not ours to judge: leave text we cannot read where it is.
    return null;
  }
  if (parsed !== null && typeof parsed === 'object' && typeof (parsed as { email?: unknown }).email === 'string') {
    return { email: (parsed as { email: string }).email.trim() };
  }
  ignoringFailure((target) => target.removeItem(EMAIL_KEY));
  return null;
}

export function rememberEmail(email: string): void {
  removeLegacyCredentials();
  ignoringFailure((storage) => storage.setItem(EMAIL_KEY, JSON.stringify({ email: email.trim() })));
}
