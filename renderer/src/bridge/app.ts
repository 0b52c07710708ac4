import { CHANNELS } from './channels';
import { invokeChannel, subscribeEvent, viewhostInternals } from './client';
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
export function createAppApi(): AppApi {
  return {
    openExternal: (payload) => invokeChannel(CHANNELS.APP_OPEN_EXTERNAL, payload),
    getAvatar: (payload) => invokeChannel(CHANNELS.APP_GET_AVATAR, payload),
    consumeStartupAutoRefresh: () => invokeChannel(CHANNELS.APP_CONSUME_STARTUP_AUTO_REFRESH),
    notifyBootstrapComplete: () => invokeChannel(CHANNELS.APP_NOTIFY_BOOTSTRAP_COMPLETE),
    auth: {
      login: (payload) => invokeChannel(CHANNELS.AUTH_LOGIN, payload),
      getSession: () => invokeChannel(CHANNELS.AUTH_GET_SESSION),
      refreshSession: (payload) => invokeChannel(CHANNELS.AUTH_REFRESH_SESSION, payload),
      getAutoAuth: (payload) => invokeChannel(CHANNELS.AUTH_GET_AUTO_AUTH, payload),
      logout: () => invokeChannel(CHANNELS.AUTH_LOGOUT),
    },
    product: {
      list: () => invokeChannel(CHANNELS.PRODUCT_LIST),
    },
    singboxDownload: {
      getStatus: () => invokeChannel(CHANNELS.SINGBOX_DOWNLOAD_GET_STATUS),
      onStatus: (handler) => subscribeEvent(CHANNELS.SINGBOX_DOWNLOAD_ON_STATUS, handler),
    },
    vpn: {
      start: (payload) => invokeChannel(CHANNELS.VPN_START, payload),
      stop: () => invokeChannel(CHANNELS.VPN_STOP),
      toggle: (payload) => invokeChannel(CHANNELS.VPN_TOGGLE, payload),
      getStatus: () => invokeChannel(CHANNELS.VPN_GET_STATUS),
      getTraffic: () => invokeChannel(CHANNELS.VPN_GET_TRAFFIC),
      onStatus: (handler) => subscribeEvent(CHANNELS.VPN_ON_STATUS, handler),
    },
    nodeLatency: {
      test: (payload) => invokeChannel(CHANNELS.NODE_LATENCY_TEST, payload),
      uploadResults: (payload) => invokeChannel(CHANNELS.NODE_LATENCY_UPLOAD_RESULTS, payload),
    },
    settings: {
      get: () => invokeChannel(CHANNELS.SETTINGS_GET),
      set: (payload) => invokeChannel(CHANNELS.SETTINGS_SET, payload),
    },
    selection: {
      get: () => invokeChannel(CHANNELS.SELECTION_GET),
      set: (payload) => invokeChannel(CHANNELS.SELECTION_SET, payload),
      onChange: (handler) => subscribeEvent(CHANNELS.SELECTION_ON_CHANGE, handler),
    },
    windowControls: {
      minimize: () => invokeChannel(CHANNELS.WINDOW_MINIMIZE),
      toggleMaximize: () => invokeChannel(CHANNELS.WINDOW_TOGGLE_MAXIMIZE),
      close: () => invokeChannel(CHANNELS.WINDOW_CLOSE),
      isMaximized: () => invokeChannel(CHANNELS.WINDOW_IS_MAXIMIZED),
      onMaximizeChange: (handler) => subscribeEvent(CHANNELS.WINDOW_ON_MAXIMIZE_CHANGE, handler),
    },
  };
}

/**
 * Installs `window.app` when the page runs inside the desktop host; outside it the object stays
 * undefined. Returns whether it was installed.
 */
export function installAppApi(): boolean {
  if (typeof window === 'undefined' || !viewhostInternals()) {
    return false;
  }
  window.app = createAppApi();
  return true;
}
