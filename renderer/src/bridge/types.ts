/** The error part of a failed reply, copied by the core from its own error value. */
export interface IpcError {
  code: string;
  message: string;
  details?: unknown;
}

/**
 * The reply envelope of every channel call. Callers check `ok` before they read `data`, and never
 * read `error` of a successful reply.
 */
export type IpcResponse<T = unknown> = { ok: true; data: T; error: null } | { ok: false; data: null; error: IpcError };

export type LanguageSetting = 'en-US' | 'zh-CN' | 'ru-RU';
export type ThemePreference = 'light' | 'dark' | 'system';
export type ThemeColorKey = 'brand' | 'color1' | 'color2' | 'color3' | 'color4' | 'color5' | 'color6' | 'color7';
export type UsageRegion = 'mainland-china' | 'russia' | 'iran' | 'other';
export type LatencyTestMode = 'tcp' | 'connect';

export interface Settings {
  language: LanguageSetting;
  theme: ThemePreference;
  themeColor: ThemeColorKey;
  autoConnect: boolean;
  usageRegion: UsageRegion;
  adBlockPrimaryEnabled: boolean;
  privacyProtectionEnabled: boolean;
  secureDns: string;
  latencyTestMode: LatencyTestMode;
}

export interface UserSelection {
  modeKey: string;
  nodeId?: string | null;
  productSid?: number | null;
}

/**
 * The account snapshot as the core sends it. Its fields come from the account service and are read
 * leniently by the session state, so they stay loosely typed here.
 */
export interface LoginData {
  user?: unknown;
  packages?: unknown;
  purchasableProducts?: unknown;
  dynamicRateCases?: unknown;
  serverTimezone?: unknown;
  runtimeConfigChanged?: boolean;
}

export type VpnState = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface VpnStatus {
  state: VpnState;
  detail: string | null;
  connectedAtMs: number | null;
}

export interface VpnStatusEvent extends VpnStatus {
  ts: number;
}

export interface TrafficTotals {
  uploadTotalBytes: number;
  downloadTotalBytes: number;
  ts: number;
}

export interface LatencyTestResult {
  mode: LatencyTestMode;
  results: Array<{ nodeId: string; latencyMs: number | null }>;
}

export interface LatencyUpload {
  tested_at: number;
  latencies: Record<string, number | null>;
}

export interface AvatarReply {
  dataUrl: string | null;
  url: string;
}

export type SelectionChange = { modeKey: string } | { nodeId: string } | { productSid: number | null; nodeId: string | null };

export type Unsubscribe = () => void;

type Call<T> = () => Promise<IpcResponse<T>>;
type CallWith<P, T> = (payload: P) => Promise<IpcResponse<T>>;
type On<T> = (handler: (payload: T) => void) => Unsubscribe;

/** The page-wide API object, `window.app`: the page's only way to the core. */
export interface AppApi {
  openExternal: CallWith<{ url: string }, unknown>;
  getAvatar: CallWith<{ email: string; size: number }, AvatarReply>;
  consumeStartupAutoRefresh: Call<{ shouldRefresh: boolean; signInToConnect?: boolean }>;
  notifyBootstrapComplete: Call<unknown>;
  auth: {
    login: CallWith<{ email: string; password: string }, LoginData>;
    getSession: Call<LoginData | null>;
    refreshSession: (payload?: { checkRuntimeConfigChange: true }) => Promise<IpcResponse<LoginData>>;
    getAutoAuth: CallWith<{ redirectPath: string }, unknown>;
    logout: Call<unknown>;
  };
  product: {
    list: Call<{ products: unknown[] }>;
  };
  singboxDownload: {
    getStatus: Call<{ isDownloading: boolean }>;
    onStatus: On<{ isDownloading: boolean; ts: number }>;
  };
  vpn: {
    start: CallWith<{ profileId: string }, VpnStatus>;
    stop: Call<VpnStatus>;
    toggle: CallWith<{ profileId: string }, VpnStatus>;
    getStatus: Call<VpnStatus>;
    getTraffic: Call<TrafficTotals>;
    onStatus: On<VpnStatusEvent>;
  };
  nodeLatency: {
    test: CallWith<{ nodeIds: string[] }, LatencyTestResult>;
    uploadResults: CallWith<LatencyUpload, unknown>;
  };
  settings: {
    get: Call<Settings>;
    set: CallWith<Partial<Settings>, Settings>;
  };
  selection: {
    get: Call<UserSelection>;
    set: CallWith<SelectionChange, unknown>;
    onChange: On<{ selection: UserSelection }>;
  };
  windowControls: {
    minimize: Call<unknown>;
    toggleMaximize: Call<unknown>;
    close: Call<unknown>;
    isMaximized: Call<{ isMaximized: boolean }>;
    onMaximizeChange: On<{ isMaximized: boolean }>;
    /** The window is about to go (its window manager close, the tray's quit): finish, then close it. */
    onCloseRequested: On<unknown>;
  };
}
