import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../i18n/I18nProvider';
import { renderPage } from '../../testing/renderPage';
import type { NodeView } from '../../state/nodeRecords';
import { HomeScreen, type HomeScreenProps } from './HomeScreen';
import { buildRatePath, chartScale, chartWindow, formatBytes, formatDuration } from './trafficFormat';

describe('traffic figures', () => {
  it('formats bytes with the unit and decimals of their size', () => {
    const cases: Array<[number, string]> = [
      [0, '0 B'],
      [-5, '0 B'],
      [Number.NaN, '0 B'],
      [Number.POSITIVE_INFINITY, '0 B'],
      [1023, '1023 B'],
      [1536, '1.50 KB'],
      [10_240, '10.0 KB'],
      [102_400, '100 KB'],
      [1_048_576, '1.00 MB'],
      [5 * 1024 ** 5, '5120 TB'],
    ];
    for (const [bytes, expected] of cases) {
      const { value, unit } = formatBytes(bytes);
      expect(`${value} ${unit}`, String(bytes)).toBe(expected);
    }
  });

  it('formats durations as hours, minutes and seconds without wrapping the hours', () => {
    expect(formatDuration(0)).toBe('00:00:00');
    expect(formatDuration(3725.9)).toBe('01:02:05');
    expect(formatDuration(360_000)).toBe('100:00:00');
    expect(formatDuration(-3)).toBe('00:00:00');
  });

  it('draws the newest rate at the right edge and scales to the largest rate drawn', () => {
    expect(buildRatePath([], 1)).toBeNull();
    expect(buildRatePath([5], 10)).toBe('M 320.00 42.00');
    // All rates 0: the scale is 1 and the line lies flat on the bottom margin.
    expect(buildRatePath([0, 0], chartScale([]))).toBe('M 310.86 76.00 L 320.00 76.00');
    // Values above the scale are clamped to the top margin.
    expect(buildRatePath([20, 10], 10)).toBe('M 310.86 8.00 L 320.00 8.00');

    const samples = Array.from({ length: 37 }, (_, index) => ({ uploadRateBytes: index, downloadRateBytes: 2 * index, ts: index }));
    const drawn = chartWindow(samples);
    expect(drawn).toHaveLength(36);
    expect(chartScale(drawn)).toBe(72);
    const path =
      buildRatePath(
        drawn.map((sample) => sample.uploadRateBytes),
        chartScale(drawn),
      ) ?? '';
    expect(path.split(' L ')).toHaveLength(36);
    expect(path.startsWith('M 0.00 ')).toBe(true);
  });
});

const NODE: NodeView = {
  id: 'hk-01',
  name: 'Hong Kong 01',
  tag: 'HK',
  countryCode: 'HK',
  nodeTypeLabel: 'VL',
  tls: 'tls',
  network: 'ws',
  encryption: null,
  rateText: '1x',
  rateSource: 'traffic',
  dynamicRateRules: [],
  speedLimit: 300,
  latencyMs: null,
  latencyMode: null,
};

const PLAN = { pid: 1, sid: 7, package_name: 'Standard', all_traffic: 100, remaining_traffic: 50 };

function renderHomeProps(overrides: Partial<HomeScreenProps> = {}): HomeScreenProps {
  return {
    vpnState: 'disconnected',
    isVpnActionInFlight: false,
    shouldRenderRuntimeCard: true,
    connectedDurationSeconds: 0,
    trafficUploadTotalBytes: 0,
    trafficDownloadTotalBytes: 0,
    trafficSamples: [],
    selectedModeKey: 'mode.global',
    node: NODE,
    selectedPackage: PLAN,
    productCatalog: [],
    isSessionRefreshing: false,
    isSessionRefreshSucceeded: false,
    onToggleVpn: vi.fn(),
    onRefreshSession: vi.fn(),
    onSelectMode: vi.fn(),
    onOpenNodes: vi.fn(),
    onOpenProducts: vi.fn(),
    onOpenStore: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpenUserCenter: vi.fn(),
    ...overrides,
  };
}

function renderHome(overrides: Partial<HomeScreenProps> = {}) {
  const props = renderHomeProps(overrides);
  const view = renderPage(<HomeScreen {...props} />);
  return { props, ...view };
}

describe('HomeScreen', () => {
  it('shows the node, an explanation or the plan by plan, mode and state', () => {
    const cases: Array<[string, Partial<HomeScreenProps>, string, string | null]> = [
      ['no plan, any mode', { selectedPackage: null, selectedModeKey: 'mode.global' }, 'No plan yet', 'Get a plan'],
      ['global without a node', { node: null }, 'No node available', 'Choose plan'],
      ['split with a node', { selectedModeKey: 'mode.split' }, 'Choose node', 'Choose plan'],
      ['direct', { selectedModeKey: 'mode.direct' }, 'Direct mode explained', 'Choose plan'],
      ['smart hides the node', { selectedModeKey: 'mode.smart' }, 'Smart mode explained', 'Choose plan'],
      ['connected hides the plan', { vpnState: 'connected' }, 'Choose node', null],
      ['connecting hides the plan', { vpnState: 'connecting' }, 'Choose node', null],
      // After a failed start another plan may be the way out.
      ['a failed start keeps the plan', { vpnState: 'error' }, 'Choose node', 'Choose plan'],
      ['a failed start keeps the plan guide', { vpnState: 'error', selectedPackage: null }, 'No plan yet', 'Get a plan'],
    ];
    for (const [name, overrides, nodeArea, planArea] of cases) {
      const { unmount } = renderHome(overrides);
      expect(screen.getAllByRole(nodeArea === 'Choose node' ? 'button' : 'group', { name: nodeArea }), name).toHaveLength(1);
      const plan = screen.queryByRole('button', { name: 'Choose plan' }) ?? screen.queryByRole('group', { name: 'Get a plan' });
      expect(plan?.getAttribute('aria-label') ?? null, name).toBe(planArea);
      unmount();
    }
  });

  it('names the connect ring by state, presses it only when idle, and draws the runtime card while visible', async () => {
    const user = userEvent.setup();
    const { props, rerender, unmount } = renderHome({
      vpnState: 'connected',
      connectedDurationSeconds: 65,
      trafficSamples: [{ uploadRateBytes: 2048, downloadRateBytes: 10_240, ts: 1 }],
    });
    const ring = screen.getByRole('button', { name: 'Connection status Connected' });
    expect(ring.getAttribute('aria-pressed')).toBe('true');
    await user.click(ring);
    expect(props.onToggleVpn).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('group', { name: 'Connected time' }).textContent).toBe('00:01:05');
    expect(screen.getByRole('group', { name: 'Upload rate' }).textContent).toBe('2.00KB/s');
    // While the document is hidden the connected glow rests.
    expect(ring.classList.contains('home-status-ring--resting')).toBe(false);
    rerender(<HomeScreen {...props} shouldRenderRuntimeCard={false} />);
    expect(ring.classList.contains('home-status-ring--resting')).toBe(true);
    unmount();

    renderHome({ vpnState: 'error', isVpnActionInFlight: true, shouldRenderRuntimeCard: false });
    expect(screen.getByRole('button', { name: 'Connection status Error' })).toHaveProperty('disabled', true);
    expect(screen.queryByRole('status', { name: 'Connection details' })).toBeNull();
  });

  it('opens the plans from the error state', async () => {
    const user = userEvent.setup();
    const { props } = renderHome({ vpnState: 'error' });
    await user.click(screen.getByRole('button', { name: 'Choose plan' }));
    expect(props.onOpenProducts).toHaveBeenCalledTimes(1);
  });

  it('sends every mode press, the selected one too, and shows the refresh state', async () => {
    const user = userEvent.setup();
    const { props, rerender } = renderHome({ selectedModeKey: 'mode.smart', isSessionRefreshing: true });
    await user.click(screen.getByRole('button', { name: 'Switch to Smart mode' }));
    await user.click(screen.getByRole('button', { name: 'Switch to Direct mode' }));
    expect(vi.mocked(props.onSelectMode).mock.calls).toEqual([['mode.smart'], ['mode.direct']]);
    expect(screen.getByRole('button', { name: 'Switch to Smart mode' }).getAttribute('aria-pressed')).toBe('true');
    const refresh = screen.getByRole('button', { name: 'Refresh account' });
    expect(refresh).toHaveProperty('disabled', true);
    expect(refresh.querySelector('i')?.className).toContain('home-refresh-icon--spinning');
    rerender(<HomeScreen {...props} isSessionRefreshing={false} isSessionRefreshSucceeded />);
    expect(screen.getByRole('button', { name: 'Refresh account' }).querySelector('i')?.className).toContain('fa-regular fa-circle-check');
  });
});

describe('the notice of a failed start', () => {
  const failure = (code: string | null, message = code ?? '') => ({ code, message });
  const noticeIn = (language: string, startFailure: HomeScreenProps['startFailure']) => {
    const { unmount } = render(
      <I18nProvider initialLanguage={language}>
        <HomeScreen {...renderHomeProps({ vpnState: 'error', startFailure })} />
      </I18nProvider>,
    );
    const text = screen.queryByRole('alert')?.textContent ?? null;
    unmount();
    return text;
  };

  it('says why by the error code, in each of the three languages', () => {
    const cases: Array<[string, HomeScreenProps['startFailure'], string | null, string | null, string | null]> = [
      [
        'no usable node',
        failure('SINGBOX_SELECTED_NODE_UNUSABLE'),
        'The plan has no node that can be used. Choose another plan or refresh it.',
        '套餐中没有可用的节点。请选择其他套餐或刷新。',
        'В тарифе нет пригодного узла. Выберите другой тариф или обновите его.',
      ],
      ...['SINGBOX_BINARY_DOWNLOAD_TIMEOUT', 'SINGBOX_BINARY_DOWNLOAD_FAILED', 'SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR'].map(
        (code): [string, HomeScreenProps['startFailure'], string, string, string] => [
          code,
          failure(code),
          'The sing-box download failed. Check the network connection and try again.',
          'sing-box 下载失败。请检查网络连接后重试。',
          'Не удалось загрузить sing-box. Проверьте подключение к сети и повторите попытку.',
        ],
      ),
      [
        'another VPN',
        failure('VPN_TUNNEL_IN_USE'),
        'Another VPN holds the tunnel, or its routes take precedence. Turn it off and try again.',
        '另一个 VPN 占用了隧道，或其路由优先。请先关闭它后重试。',
        'Туннель занят другим VPN или его маршруты имеют приоритет. Отключите его и повторите попытку.',
      ],
      ...['LINUX_SETCAP_SUDO_FAILED', 'LINUX_SETCAP_NOT_AVAILABLE', 'LINUX_GETCAP_NOT_AVAILABLE', 'LINUX_TUN_CAPABILITY_MISSING'].map(
        (code): [string, HomeScreenProps['startFailure'], string, string, string] => [
          code,
          failure(code),
          'The one-time network permission needs sudo without a password. See the README.',
          '一次性网络授权需要免密码 sudo。请参阅 README。',
          'Для однократного сетевого разрешения нужен sudo без пароля. См. README.',
        ],
      ),
      [
        'sing-box quits at once',
        failure('VPN_START_FAILED', 'sing-box exited immediately after start'),
        'sing-box refused the configuration. Refresh the plan and try again.',
        'sing-box 拒绝了该配置。请刷新套餐后重试。',
        'sing-box отклонил конфигурацию. Обновите тариф и повторите попытку.',
      ],
      [
        'anything else, with its code',
        failure('VPN_START_FAILED', 'sing-box TUN interface did not come up'),
        'The VPN did not start (VPN_START_FAILED).',
        'VPN 未能启动（VPN_START_FAILED）。',
        'VPN не запустился (VPN_START_FAILED).',
      ],
      [
        'an "error" status without a code',
        failure(null),
        'The VPN is not running because of an error. Try connecting again.',
        'VPN 因出错而未运行。请重新连接。',
        'VPN не работает из-за ошибки. Попробуйте подключиться снова.',
      ],
      ['no failure', null, null, null, null],
    ];
    for (const [name, startFailure, english, chinese, russian] of cases) {
      expect(noticeIn('en-US', startFailure), name).toBe(english);
      expect(noticeIn('zh-CN', startFailure), name).toBe(chinese);
      expect(noticeIn('ru-RU', startFailure), name).toBe(russian);
    }
  });
});
