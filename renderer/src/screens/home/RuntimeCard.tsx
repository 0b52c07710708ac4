import { useI18n } from '../../i18n/I18nProvider';
import { buildRatePath, CHART_HEIGHT, CHART_WIDTH, chartScale, chartWindow, formatBytes, formatDuration, type TrafficSample } from './trafficFormat';

export interface RuntimeCardProps {
  connectedDurationSeconds: number;
  uploadTotalBytes: number;
  downloadTotalBytes: number;
  samples: readonly TrafficSample[];
}

function Figure({
  label,
  iconClassName,
  bytes,
  perSecond = false,
  className,
}: {
  label: string;
  iconClassName: string;
  bytes: number;
  perSecond?: boolean;
  className: string;
}) {
  const { value, unit } = formatBytes(bytes);
  return (
    <div className={className} role="group" aria-label={label}>
      <i className={iconClassName} aria-hidden="true" />
      <span className="home-runtime-value">{value}</span>
      <span className="home-runtime-unit">{perSecond ? `${unit}/s` : unit}</span>
    </div>
  );
}

/** Traffic totals, connected time and a live chart of the last rates while the VPN is not off. */
export function RuntimeCard({ connectedDurationSeconds, uploadTotalBytes, downloadTotalBytes, samples }: RuntimeCardProps) {
  const { t } = useI18n();
  const drawn = chartWindow(samples);
  const scale = chartScale(drawn);
  const downloadPath = buildRatePath(
    drawn.map((sample) => sample.downloadRateBytes),
    scale,
  );
  const uploadPath = buildRatePath(
    drawn.map((sample) => sample.uploadRateBytes),
    scale,
  );
  const newest = samples.length > 0 ? samples[samples.length - 1] : null;

  return (
    <div className="home-runtime-card selectable-card" role="status" aria-live="polite" aria-label={t('home.runtime.card.aria')}>
      <div className="home-runtime-traffic">
        <Figure
          className="home-runtime-total"
          label={t('home.runtime.uploadTotal.aria')}
          iconClassName="fa-solid fa-upload"
          bytes={uploadTotalBytes}
        />
        <Figure
          className="home-runtime-total"
          label={t('home.runtime.downloadTotal.aria')}
          iconClassName="fa-solid fa-download"
          bytes={downloadTotalBytes}
        />
        <div className="home-runtime-duration" role="group" aria-label={t('home.runtime.connectedDuration.aria')}>
          <i className="fa-solid fa-circle-nodes" aria-hidden="true" />
          <span className="home-runtime-value">{formatDuration(connectedDurationSeconds)}</span>
        </div>
      </div>
      <div className="home-runtime-chart-panel">
        <figure className="home-runtime-chart-figure" aria-label={t('home.runtime.chart.aria')}>
          <svg
            className="home-runtime-chart"
            viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
            preserveAspectRatio="none"
            role="img"
            aria-label={t('home.runtime.chartImage.aria')}
          >
            <line
              className="home-runtime-chart-grid"
              x1="0"
              y1={CHART_HEIGHT / 2}
              x2={CHART_WIDTH}
              y2={CHART_HEIGHT / 2}
              vectorEffect="non-scaling-stroke"
            />
            {downloadPath !== null && (
              <path className="home-runtime-chart-line home-runtime-chart-line--download" d={downloadPath} vectorEffect="non-scaling-stroke" />
            )}
            {uploadPath !== null && (
              <path className="home-runtime-chart-line home-runtime-chart-line--upload" d={uploadPath} vectorEffect="non-scaling-stroke" />
            )}
          </svg>
        </figure>
        <div className="home-runtime-live" role="group" aria-label={t('home.runtime.liveRate.aria')}>
          <Figure
            className="home-runtime-rate"
            label={t('home.runtime.uploadRate.aria')}
            iconClassName="fa-solid fa-arrow-up"
            bytes={newest?.uploadRateBytes ?? 0}
            perSecond
          />
          <Figure
            className="home-runtime-rate"
            label={t('home.runtime.downloadRate.aria')}
            iconClassName="fa-solid fa-arrow-down"
            bytes={newest?.downloadRateBytes ?? 0}
            perSecond
          />
        </div>
      </div>
    </div>
  );
}
