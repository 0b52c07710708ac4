import { CHANNELS, type CallName, type EventName } from './channels';
import { invokeChannel, subscribeEvent, viewhostInternals, type ViewhostInternals } from './client';
import type { AppApi } from './types';

declare global {
  interface Window {
    app: AppApi;
  }
}

/**
 * Builds the page-wide API object. Members with an argument pass it on unchanged as the payload;
 * members without one send no payload at all.
 */
export function createAppApi(host?: ViewhostInternals): AppApi {
  // Without a host object of its own, every call uses the one the desktop host injected.
  const call = <T>(channel: CallName, payload?: unknown) => invokeChannel<T>(channel, payload, host ?? viewhostInternals());
  const listen = <T>(event: EventName, handler: (payload: T) => void) => subscribeEvent<T>(event, handler, host ?? viewhostInternals());
  return {
    openExternal: (payload) => call(CHANNELS.APP_OPEN_EXTERNAL, payload),
    getAvatar: (payload) => call(CHANNELS.APP_GET_AVATAR, payload),
    consumeStartupAutoRefresh: () => call(CHANNELS.APP_CONSUME_STARTUP_AUTO_REFRESH),
    notifyBootstrapComplete: () => call(CHANNELS.APP_NOTIFY_BOOTSTRAP_COMPLETE),
    auth: {
      login: (payload) => call(CHANNELS.AUTH_LOGIN, payload),
      getSession: () => call(CHANNELS.AUTH_GET_SESSION),
      refreshSession: (payload) => call(CHANNELS.AUTH_REFRESH_SESSION, payload),
      getAutoAuth: (payload) => call(CHANNELS.AUTH_GET_AUTO_AUTH, payload),
      logout: () => call(CHANNELS.AUTH_LOGOUT),
    },
    product: {
      list: () => call(CHANNELS.PRODUCT_LIST),
    },
    singboxDownload: {
      getStatus: () => call(CHANNELS.SINGBOX_DOWNLOAD_GET_STATUS),
      onStatus: (handler) => listen(CHANNELS.SINGBOX_DOWNLOAD_ON_STATUS, handler),
    },
    vpn: {
      start: (payload) => call(CHANNELS.VPN_START, payload),
      stop: () => call(CHANNELS.VPN_STOP),
      toggle: (payload) => call(CHANNELS.VPN_TOGGLE, payload),
      getStatus: () => call(CHANNELS.VPN_GET_STATUS),
      getTraffic: () => call(CHANNELS.VPN_GET_TRAFFIC),
      onStatus: (handler) => listen(CHANNELS.VPN_ON_STATUS, handler),
    },
    nodeLatency: {
      test: (payload) => call(CHANNELS.NODE_LATENCY_TEST, payload),
      uploadResults: (payload) => call(CHANNELS.NODE_LATENCY_UPLOAD_RESULTS, payload),
    },
    settings: {
      get: () => call(CHANNELS.SETTINGS_GET),
      set: (payload) => call(CHANNELS.SETTINGS_SET, payload),
    },
    selection: {
      get: () => call(CHANNELS.SELECTION_GET),
      set: (payload) => call(CHANNELS.SELECTION_SET, payload),
      onChange: (handler) => listen(CHANNELS.SELECTION_ON_CHANGE, handler),
    },
    windowControls: {
      minimize: () => call(CHANNELS.WINDOW_MINIMIZE),
      toggleMaximize: () => call(CHANNELS.WINDOW_TOGGLE_MAXIMIZE),
      close: () => call(CHANNELS.WINDOW_CLOSE),
      isMaximized: () => call(CHANNELS.WINDOW_IS_MAXIMIZED),
      onMaximizeChange: (handler) => listen(CHANNELS.WINDOW_ON_MAXIMIZE_CHANGE, handler),
      onCloseRequested: (handler) => listen(CHANNELS.WINDOW_ON_CLOSE_REQUESTED, handler),
    },
  };
}

/**
 * Installs `window.app` when the page runs inside the desktop host; outside it the object stays
 * undefined. Returns whether it was installed.
 */
export function installAppApi(host?: ViewhostInternals): boolean {
  if (typeof window === 'undefined' || !(host ?? viewhostInternals())) {
    return false;
  }
  window.app = createAppApi(host);
  return true;
}
