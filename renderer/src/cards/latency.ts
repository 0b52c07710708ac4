import type { LatencyTestMode } from '../bridge/types';

export type LatencyGrade = 'good' | 'warn' | 'high' | 'unknown';

/** Bounds in ms below which a latency is good and below which it is only a warning. */
const GRADE_BOUNDS: Readonly<Record<LatencyTestMode, readonly [number, number]>> = {
  // A test through the running VPN includes a whole HTTPS exchange, hence the wider bounds.
  connect: [1300, 2500],
  tcp: [130, 250],
};

export const GRADE_ICONS: Readonly<Record<LatencyGrade, string>> = {
  good: 'fa-rocket',
  warn: 'fa-plane-up',
  high: 'fa-car-side',
  unknown: 'fa-circle-question',
};

export function latencyGrade(latencyMs: number | null, mode: LatencyTestMode | string | null): LatencyGrade {
  if (latencyMs === null || !Number.isFinite(latencyMs)) {
    return 'unknown';
  }
  const [good, warn] = mode === 'connect' ? GRADE_BOUNDS.connect : GRADE_BOUNDS.tcp;
  if (latencyMs < good) {
    return 'good';
  }
  return latencyMs < warn ? 'warn' : 'high';
}

/**
 * The latency badge's text: none for an untested node, the placeholder for a tested node without
 * a result, else the whole milliseconds.
 */
export function latencyBadgeText(latencyMs: number | null, latencyMode: LatencyTestMode | null, placeholder: string): string | null {
  if (latencyMode === null) {
    return null;
  }
  if (latencyMs === null) {
    return placeholder;
  }
  if (!Number.isFinite(latencyMs) || latencyMs <= 0) {
    return null;
  }
  return `${latencyMs} ms`;
}
