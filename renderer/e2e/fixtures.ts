/**
 * One account for the browser tests: twelve nodes in a plan, a second plan, three products and a
 * user, as the account service would send them, and the same nodes as the page's node records.
 */
import { buildNodeList, type NodeLatencyById, type NodeView } from '../src/state/nodeRecords';

interface NodeRow {
  id: string;
  name: string;
  country: string;
  tag: string;
  type: string;
  tls?: string;
  network?: string;
  encryption?: string;
  speedLimit: number | null;
  latencyMs: number | null;
  dynamicRateCase?: string;
}

/** Two nodes name Hong Kong, one more is tagged with it and one is only coded HK. */
const NODE_ROWS: readonly NodeRow[] = [
  {
    id: 'hk-01',
    name: 'Hong Kong 01',
    country: 'HK',
    tag: 'HK,Netflix；netflix/GPT',
    type: 'vless',
    tls: 'reality',
    network: 'tcp',
    speedLimit: 300,
    latencyMs: 86,
  },
  {
    id: 'hk-02',
    name: 'Hong Kong 02',
    country: 'HK',
    tag: 'HK|Disney',
    type: 'vmess',
    tls: 'tls',
    network: 'ws',
    speedLimit: 300,
    latencyMs: 1410,
    dynamicRateCase: '3',
  },
  { id: 'jp-01', name: 'Tokyo 01', country: 'JP', tag: 'JP,GPT', type: 'trojan', tls: 'tls', network: 'grpc', speedLimit: 500, latencyMs: 132 },
  { id: 'jp-02', name: 'Osaka via HKIX', country: 'JP', tag: 'JP', type: 'hysteria2', tls: 'tls', speedLimit: null, latencyMs: 2720 },
  {
    id: 'sg-01',
    name: 'Singapore 01',
    country: 'SG',
    tag: 'SG,Netflix',
    type: 'shadowsocks',
    encryption: '2022-blake3-aes-128-gcm',
    speedLimit: 200,
    latencyMs: 164,
  },
  {
    id: 'us-01',
    name: 'Los Angeles 01',
    country: 'US',
    tag: 'US,GPT,Netflix',
    type: 'vless',
    tls: 'tls',
    network: 'httpupgrade',
    speedLimit: 1000,
    latencyMs: 212,
  },
  { id: 'us-02', name: 'San Jose 02', country: 'US', tag: '', type: 'anytls', tls: 'tls', speedLimit: 1000, latencyMs: null },
  { id: 'gb-01', name: 'London 01', country: 'GB', tag: 'UK,BBC', type: 'vmess', tls: 'tls', network: 'http', speedLimit: 200, latencyMs: 254 },
  { id: 'de-01', name: 'Frankfurt 01', country: 'DE', tag: 'DE', type: 'socks', speedLimit: 100, latencyMs: 301 },
  { id: 'tw-01', name: 'Taipei 01', country: 'TW', tag: 'TW,Bahamut', type: 'vless', tls: 'reality', network: 'tcp', speedLimit: 300, latencyMs: 98 },
  { id: 'kr-01', name: 'Seoul 01', country: 'KR', tag: 'KR', type: 'http', tls: 'tls', speedLimit: 200, latencyMs: 120 },
  { id: 'relay-hk', name: 'Relay 03', country: 'HK', tag: 'Relay', type: 'vless', tls: 'tls', network: 'ws', speedLimit: 100, latencyMs: 640 },
];

/** The node records the page builds from the first plan, with latencies as after a test. */
export function nodeViews(options: { tested: boolean }): NodeView[] {
  const latencies: NodeLatencyById = options.tested
    ? Object.fromEntries(NODE_ROWS.map((row) => [row.id, { latencyMs: row.latencyMs, mode: 'connect' as const }]))
    : {};
  return buildNodeList([PLANS[0]], LOGIN_DATA.dynamicRateCases, LOGIN_DATA.serverTimezone, {}, latencies);
}

export const NODE_IDS = NODE_ROWS.map((row) => row.id);
export const NODE_NAMES = NODE_ROWS.map((row) => row.name);

export const LATENCIES: Record<string, number> = Object.fromEntries(
  NODE_ROWS.filter((row) => row.latencyMs !== null).map((row) => [row.id, row.latencyMs as number]),
);

function rawNode(row: NodeRow): Record<string, unknown> {
  return {
    id: row.id,
    name: row.name,
    country: row.country,
    tag: row.tag,
    type: row.type,
    tls: row.tls ?? '',
    network: row.network ?? '',
    encryption: row.encryption ?? '',
    speed_limit: row.speedLimit ?? '',
    traffic_rate: 1,
    ...(row.dynamicRateCase ? { dynamic_rate_case: row.dynamicRateCase } : {}),
    server: '127.0.0.1',
    port: 443,
  };
}

export const PLANS: Record<string, unknown>[] = [
  {
    pid: 1,
    sid: 101,
    package_name: 'Standard',
    service_remark_name: '',
    all_traffic: 200,
    remaining_traffic: 137.456,
    days_to_traffic_reset: 12.6,
    excessive_use_speed_limit: 5,
    ss_speed_limit: 200,
    other_speed_limit: 300,
    node: NODE_ROWS.map(rawNode),
  },
  {
    pid: 2,
    sid: 102,
    package_name: 'Lite',
    service_remark_name: 'Travel phone',
    all_traffic: 0,
    percentage: 0.12,
    remaining_traffic: 6,
    days_to_traffic_reset: 'unknown',
    excessive_use_speed_limit: 0,
    ss_speed_limit: 100,
    node: [],
  },
];

export const CATALOG: Record<string, unknown>[] = [
  {
    pid: 1,
    translations: {
      english: { name: 'Standard 200 GB' },
      chinese: { name: '标准套餐 200 GB' },
      russian: { name: 'Стандарт 200 ГБ' },
    },
  },
];

export const PRODUCTS: Record<string, unknown>[] = [
  {
    pid: 1,
    name: 'Standard 200 GB',
    description: '<p>200 GB a month on every node.</p><ul><li>All regions</li><li>Streaming unlocked</li></ul>',
    translations: {
      english: {
        name: 'Standard 200 GB',
        description:
          '<p><strong>200 GB</strong> a month on every node.</p><ul><li>All regions</li><li>Streaming unlocked</li></ul><p><a href="https://help.example.invalid/plans" target="_blank" onclick="alert(1)">Compare plans</a></p><script>window.__descriptionScriptRan = true</script><img src="x" onerror="window.__descriptionScriptRan = true">',
      },
      chinese: {
        name: '标准套餐 200 GB',
        description:
          '<p>每月 <strong>200 GB</strong>，全部节点可用。</p><ul><li>覆盖全部地区</li><li>流媒体解锁</li></ul><p><a href="https://help.example.invalid/plans">比较套餐</a></p>',
      },
      russian: {
        name: 'Стандарт 200 ГБ',
        description:
          '<p><strong>200 ГБ</strong> в месяц на всех узлах.</p><ul><li>Все регионы</li><li>Стриминг без ограничений</li></ul><p><a href="https://help.example.invalid/plans">Сравнить тарифы</a></p>',
      },
    },
    average_monthly_price: 9.5,
    pricing: { USD: { monthly: '9.50' } },
  },
  {
    pid: 2,
    name: 'Lite 50 GB',
    description: '<p>50 GB for light use. <a href="javascript:alert(1)">Details</a></p>',
    average_monthly_price: '3.2',
    pricing: { USD: { monthly: '3.20' } },
  },
  {
    pid: 3,
    name: 'Family 1 TB',
    description: '',
    average_monthly_price: 24,
  },
];

export const USER = {
  email: 'mira@example.invalid',
  name: 'Mira Holm',
  clientId: 4821,
  balance: 12.5,
  currency: 'USD',
  numDueInvoices: 1,
  numOverdueInvoices: 0,
  numActiveTickets: 2,
  affiliateId: 77,
  affiliateBalance: 3.2,
  affiliateVisitors: 41,
};

export const LOGIN_DATA = {
  user: USER,
  packages: PLANS,
  purchasableProducts: CATALOG,
  dynamicRateCases: {
    '3': { name: 'Peak hours', rule: { '00:00-08:00': 0.5, '08:00-18:00': '1', '18:00-24:00': 1.5 } },
  },
  serverTimezone: 'UTC',
};

/** A small picture for the avatar: a filled circle with the user's initial. */
export const AVATAR_DATA_URL = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"><rect width="200" height="200" fill="#3d6f8f"/><circle cx="100" cy="78" r="38" fill="#f2c9a0"/><rect x="40" y="128" width="120" height="90" rx="44" fill="#f2c9a0"/></svg>',
)}`;

/** The picture the tag host answers for a tag key: its name on a rounded label. */
export function tagPictureSvg(key: string): string {
  const label = key.toUpperCase().slice(0, 10);
  const width = 16 + label.length * 9;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="22"><rect width="${width}" height="22" rx="5" fill="#2d3a48"/><text x="${width / 2}" y="15.5" font-family="DejaVu Sans, sans-serif" font-size="11" font-weight="700" fill="#e8eef3" text-anchor="middle">${label}</text></svg>`;
}
