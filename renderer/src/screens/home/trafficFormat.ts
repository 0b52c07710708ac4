/** Sizes and rates as the home screen shows them: a value text and a unit. */
export interface ByteText {
  value: string;
  unit: string;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

export function formatBytes(bytes: number): ByteText {
  if (!Number.isFinite(bytes) || bytes <= 0) {
    return { value: '0', unit: 'B' };
  }
  let value = bytes;
  let unitIndex = 0;
  while (value >= 1024 && unitIndex < BYTE_UNITS.length - 1) {
    value /= 1024;
    unitIndex += 1;
  }
  const unit = BYTE_UNITS[unitIndex];
  let decimals = 2;
  if (value >= 100 || unit === 'B') {
    decimals = 0;
  } else if (value >= 10) {
    decimals = 1;
  }
  return { value: value.toFixed(decimals), unit };
}

/** Hours, minutes and seconds; hours keep counting past a day. */
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const pad = (part: number) => String(part).padStart(2, '0');
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`;
}

export interface TrafficSample {
  uploadRateBytes: number;
  downloadRateBytes: number;
  ts: number;
}

export const CHART_WIDTH = 320;
export const CHART_HEIGHT = 84;
export const CHART_WINDOW = 36;
const CHART_MARGIN = 8;
const PLOT_HEIGHT = CHART_HEIGHT - 2 * CHART_MARGIN;
const CHART_STEP = CHART_WIDTH / (CHART_WINDOW - 1);

/** The samples the chart draws: the newest 36. */
export function chartWindow(samples: readonly TrafficSample[]): TrafficSample[] {
  return samples.slice(-CHART_WINDOW);
}

/** The rate at the top of the chart: the largest rate drawn, and at least 1 byte per second. */
export function chartScale(samples: readonly TrafficSample[]): number {
  let scale = 1;
  for (const sample of samples) {
    scale = Math.max(scale, sample.uploadRateBytes, sample.downloadRateBytes);
  }
  return scale;
}

/**
 * The path of one rate line, newest value at the right edge and one step further left for
 * each older value; null when there is nothing to draw.
 */
export function buildRatePath(values: readonly number[], scale: number): string | null {
  if (values.length === 0) {
    return null;
  }
  const parts: string[] = [];
  values.forEach((value, index) => {
    const x = CHART_WIDTH - (values.length - 1 - index) * CHART_STEP;
    const share = scale > 0 && Number.isFinite(value) ? Math.min(1, Math.max(0, value / scale)) : 0;
    const y = CHART_MARGIN + (1 - share) * PLOT_HEIGHT;
    parts.push(index === 0 ? 'M' : 'L', x.toFixed(2), y.toFixed(2));
  });
  return parts.join(' ');
}
