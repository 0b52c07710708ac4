// The accounts the page benchmarks show, in the shape the core hands the page: one plan of
// `count` nodes of mixed countries and protocols.

function plan(count) {
  const countries = ['HK', 'JP', 'SG', 'US', 'GB', 'DE', 'TW', 'KR'];
  return Array.from({ length: count }, (_, index) => ({
    id: `n${index}`,
    name: `Node ${index}`,
    country: countries[index % countries.length],
    tag: index % 2 === 0 ? 'GPT,Netflix' : '',
    type: ['vless', 'vmess', 'trojan', 'shadowsocks'][index % 4],
    tls: 'tls',
    network: 'ws',
    server: '10.0.0.1',
    port: 443,
    // Every fifth node has time-dependent rates: a taller card with a rule table.
    ...(index % 5 === 0 ? { dynamic_rate_case: '3' } : { traffic_rate: 1 }),
  }));
}

export function account(count) {
  return {
    user: { email: 'bench@example.test', name: 'Bench', numDueInvoices: 0 },
    packages: [{ sid: 4, pid: 1, package_name: 'Plan', all_traffic: 200, remaining_traffic: 120, node: plan(count) }],
    purchasableProducts: [],
    dynamicRateCases: { 3: { name: 'Peak hours', rule: { '00:00-08:00': 0.5, '08:00-18:00': '1', '18:00-24:00': 1.5 } } },
    serverTimezone: '+08:00',
  };
}
