/**
 * Wire names of the core's bridge channels (calls) and events. Every page call and subscription
 * goes through these constants; the names themselves are fixed by the core.
 */
export const CHANNELS = {
  APP_OPEN_EXTERNAL: 'app:openExternal',
  APP_GET_AVATAR: 'app:getAvatar',
  APP_CONSUME_STARTUP_AUTO_REFRESH: 'app:consumeStartupAutoRefresh',
  APP_NOTIFY_BOOTSTRAP_COMPLETE: 'app:notifyBootstrapComplete',
  AUTH_LOGIN: 'auth:login',
  AUTH_GET_SESSION: 'auth:getSession',
  AUTH_REFRESH_SESSION: 'auth:refreshSession',
  AUTH_GET_AUTO_AUTH: 'auth:getAutoAuth',
  AUTH_LOGOUT: 'auth:logout',
  PRODUCT_LIST: 'product:list',
  SINGBOX_DOWNLOAD_GET_STATUS: 'singboxDownload:getStatus',
  SINGBOX_DOWNLOAD_ON_STATUS: 'singboxDownload:onStatus',
  VPN_START: 'vpn:start',
  VPN_STOP: 'vpn:stop',
  VPN_TOGGLE: 'vpn:toggle',
  VPN_GET_STATUS: 'vpn:getStatus',
  VPN_GET_TRAFFIC: 'vpn:getTraffic',
  VPN_ON_STATUS: 'vpn:onStatus',
  NODE_LATENCY_TEST: 'nodeLatency:test',
  NODE_LATENCY_UPLOAD_RESULTS: 'nodeLatency:uploadResults',
  SETTINGS_GET: 'settings:get',
  SETTINGS_SET: 'settings:set',
  SELECTION_GET: 'selection:get',
  SELECTION_SET: 'selection:set',
  SELECTION_ON_CHANGE: 'selection:onChange',
  WINDOW_MINIMIZE: 'window:minimize',
  WINDOW_TOGGLE_MAXIMIZE: 'window:toggleMaximize',
  WINDOW_CLOSE: 'window:close',
  WINDOW_IS_MAXIMIZED: 'window:isMaximized',
  WINDOW_ON_MAXIMIZE_CHANGE: 'window:onMaximizeChange',
  WINDOW_ON_CLOSE_REQUESTED: 'window:onCloseRequested',
} as const;

export type ChannelConstant = keyof typeof CHANNELS;
export type WireName = (typeof CHANNELS)[ChannelConstant];

/** The five names that the core emits as events rather than answering as calls. */
export type EventName =
  | typeof CHANNELS.SINGBOX_DOWNLOAD_ON_STATUS
  | typeof CHANNELS.VPN_ON_STATUS
  | typeof CHANNELS.SELECTION_ON_CHANGE
  | typeof CHANNELS.WINDOW_ON_MAXIMIZE_CHANGE
  | typeof CHANNELS.WINDOW_ON_CLOSE_REQUESTED;

export type CallName = Exclude<WireName, EventName>;
