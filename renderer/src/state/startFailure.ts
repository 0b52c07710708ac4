import type { TextKey } from '../i18n/dictionaries/en-US';

/** Why the VPN is not running after a start: the code of the page's failed start, or null
 * for an "error" that reached the page as a status only (a start from the tray or at start-up,
 * or a runtime that failed later). */
export interface StartFailure {
  code: string | null;
  message: string;
}

const ONE_TIME_GRANT_CODES = new Set(['LINUX_SETCAP_SUDO_FAILED', 'LINUX_TUN_CAPABILITY_MISSING']);
// The start's own text when sing-box quits at once: it refused the configuration it was given.
const EXITED_AT_START = 'sing-box exited immediately after start';

/** The home screen's notice for a failed start, with its placeholders. */
export function startFailureText(failure: StartFailure): { key: TextKey; values?: Record<string, string> } {
  const { code } = failure;
  if (code === null) {
    return { key: 'home.startFailure.status' };
  }
  if (code === 'SINGBOX_SELECTED_NODE_UNUSABLE') {
    return { key: 'home.startFailure.noUsableNode' };
  }
  if (code.startsWith('SINGBOX_BINARY_DOWNLOAD_') || code.startsWith('SINGBOX_TEMPLATE_DOWNLOAD_')) {
    return { key: 'home.startFailure.download' };
  }
  if (code === 'VPN_TUNNEL_IN_USE') {
    return { key: 'home.startFailure.tunnelInUse' };
  }
  if (ONE_TIME_GRANT_CODES.has(code) || (code.startsWith('LINUX_') && code.endsWith('_NOT_AVAILABLE'))) {
    return { key: 'home.startFailure.oneTimeGrant' };
  }
  if (code === 'VPN_START_FAILED' && failure.message === EXITED_AT_START) {
    return { key: 'home.startFailure.configRefused' };
  }
  return { key: 'home.startFailure.other', values: { code } };
}
