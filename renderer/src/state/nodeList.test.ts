import { describe, expect, it } from 'vitest';
import { buildNodeList, convertPeriodTimes, findPackageIndex, pickNode, resolveNodeRate, resolveSpeedLimit, type NodeView } from './nodeList';

// The test run sets TZ=UTC, so local times below are UTC.

describe('convertPeriodTimes', () => {
  const may15 = new Date('2026-05-15T10:00:00Z');
  const cases: Array<[string, string, string | null, string, Date?]> = [
    ['offset with colon', '00:00-08:00', '+08:00', '16:00-00:00'],
    ['24:00 is no time and stays', '08:00-24:00', '+08:00', '00:00-24:00'],
    ['GMT prefix, one hour digit', '0:00-8:00', 'GMT+8', '16:00-00:00'],
    ['negative offset without colon', '23:30', 'UTC-0130', '01:00'],
    ['seconds are kept when written', '08:00:30-09:15', '+0800', '00:00:30-01:15'],
    ['Z is offset 0', '8:05', 'Z', '08:05'],
    ['GMT alone is offset 0', '8:05', ' gmt ', '08:05'],
    ['only whole words are times', '108:00 and 08:001', '+08:00', '108:00 and 08:001'],
    ['minutes past 59 are no time', '08:60', '+08:00', '08:60'],
    ['hours past 23 in the offset: not an offset, not a zone', '08:00', '+24:00', '08:00'],
    ['blank zone: no conversion', '08:00', '  ', '08:00'],
    ['no zone: no conversion', '08:00', null, '08:00'],
    ['unknown zone name: no conversion', '08:00', 'Mars/Olympus', '08:00'],
    ['zone name', '08:00-20:00', 'Asia/Shanghai', '00:00-12:00', may15],
    // 2026-03-08 is the day New York moves its clocks from 02:00 EST to 03:00 EDT.
    ['zone name across a daylight-saving change', '01:00-03:00', 'America/New_York', '06:00-07:00', new Date('2026-03-08T12:00:00Z')],
  ];
  it.each(cases)('%s', (_name, text, zone, expected, now = may15) => {
    expect(convertPeriodTimes(text, zone, now)).toBe(expected);
  });

  it('takes today in the service zone, not in the local one', () => {
    // At 20:00 UTC it is already the 16th at +08:00; 01:00 there is 17:00 UTC on the 15th.
    expect(convertPeriodTimes('01:00', '+08:00', new Date('2026-05-15T20:00:00Z'))).toBe('17:00');
  });
});

describe('resolveNodeRate', () => {
  const rateCases = {
    '3': { name: '  ' },
    '5': { name: ' Peak ', rule: { '00:00-08:00': 0.5, '08:00-24:00': '1', ' ': 2, night: 'abc', empty: '' } },
    '02': { name: 'Two' },
    '2.5': { name: 'Two and a half' },
    '7': { name: 'Listed rules', rule: ['00:00-08:00'] },
  };
  const cases: Array<[string, Record<string, unknown>, Partial<ReturnType<typeof resolveNodeRate>>]> = [
    [
      'full-width comma: the first named case wins; blank rule values are no rate',
      { dynamic_rate_case: '3，5' },
      {
        rateText: 'Peak',
        rateSource: 'dynamic',
        dynamicRateRules: [
          { period: '16:00-00:00', rateText: '0.5x' },
          { period: '00:00-24:00', rateText: '1x' },
        ],
      },
    ],
    ['the number 2 finds the key "02" numerically', { dynamic_rate_case: 2 }, { rateText: 'Two', rateSource: 'dynamic' }],
    ['2.50 also tries 2.5', { dynamic_rate_case: ' x | 2.50 ' }, { rateText: 'Two and a half' }],
    ['rules given as a list are none', { dynamic_rate_case: '7' }, { rateText: 'Listed rules', dynamicRateRules: [] }],
    ['no named case: the traffic rate', { dynamic_rate_case: '3', traffic_rate: '1.333' }, { rateText: '1.33x', rateSource: 'traffic' }],
    ['traffic rate 1.5', { traffic_rate: 1.5 }, { rateText: '1.5x' }],
    ['traffic rate 0', { traffic_rate: 0 }, { rateText: '1x', rateSource: 'traffic', dynamicRateRules: [] }],
    ['negative traffic rate', { traffic_rate: -2 }, { rateText: '1x' }],
    ['no rate at all', {}, { rateText: '1x', rateSource: 'traffic' }],
  ];
  it.each(cases)('%s', (_name, rawNode, expected) => {
    expect(resolveNodeRate(rawNode, rateCases, '+08:00')).toMatchObject(expected);
  });
});

describe('resolveSpeedLimit', () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, number | null]> = [
    ['the smaller of node and plan', { type: 'vless', speed_limit: 50 }, { other_speed_limit: 30, ss_speed_limit: 10 }, 30],
    ['shadowsocks uses the plan limit for its kind', { type: ' Shadowsocks ' }, { ss_speed_limit: '100', other_speed_limit: 5 }, 100],
    ['a blank limit text is no limit, not 0', { type: 'shadowsocks' }, { ss_speed_limit: '' }, null],
    ['only the node has one', { type: 'vmess', speed_limit: '20' }, {}, 20],
    ['a negative node limit does not count', { type: 'trojan', speed_limit: -1 }, { other_speed_limit: 10 }, 10],
    ['0 is a limit', { type: 'vless', speed_limit: 0 }, { other_speed_limit: 30 }, 0],
    ['neither', { type: 'vless', speed_limit: 'fast' }, { other_speed_limit: null }, null],
  ];
  it.each(cases)('%s', (_name, rawNode, plan, expected) => {
    expect(resolveSpeedLimit(rawNode, plan)).toBe(expected);
  });
});

describe('buildNodeList', () => {
  const plan = {
    sid: 1,
    other_speed_limit: 40,
    node: [
      { id: 'a', name: ' Alpha ', tag: ' HK ', country: ' uk ', type: ' VLESS ', tls: ' reality ', network: '', traffic_rate: 2 },
      { name: 'no id' },
      { id: '  ', name: 'blank id' },
      { id: 7, name: 'numeric id' },
      'not a node',
      { id: 'b', name: '', country: '', type: 'trojan', encryption: 'none' },
      { id: 'a', name: 'Alpha 2', dynamic_rate_case: '1', tls: null },
      { id: 'b', name: 'Beta again' },
      { id: 'c', type: 'hysteria2' },
    ],
  };
  const rateCases = { '1': { name: 'Night' } };

  it('builds one record per id, in first-seen order, merging a later record that knows more', () => {
    const nodes = buildNodeList([plan, { sid: 2 }], rateCases, null, { unnamedNode: 'Nameless' }, { c: { latencyMs: 90, mode: 'tcp' } });
    expect(nodes.map((node) => node.id)).toEqual(['a', 'b', 'c']);
    expect(nodes[0]).toEqual<NodeView>({
      id: 'a',
      name: 'Alpha 2',
      tag: 'HK',
      countryCode: 'GB',
      nodeTypeLabel: 'VL',
      // The later record has no TLS text, so the earlier one's stays.
      tls: 'reality',
      network: null,
      encryption: null,
      rateText: 'Night',
      rateSource: 'dynamic',
      dynamicRateRules: [],
      speedLimit: 40,
      latencyMs: null,
      latencyMode: null,
    });
    // The second "b" adds nothing about rate or limit and is dropped.
    expect(nodes[1]).toMatchObject({ name: 'Nameless', tag: 'No tag', countryCode: null, nodeTypeLabel: null, encryption: 'none' });
    expect(nodes[2]).toMatchObject({ nodeTypeLabel: 'HY', latencyMs: 90, latencyMode: 'tcp' });
  });

  it('labels node types', () => {
    const types = ['vmess', 'vless', 'shadowsocks', 'socks', 'http', 'anytls', 'hysteria2', 'trojan', undefined];
    const nodes = buildNodeList([{ node: types.map((type, index) => ({ id: `n${index}`, type })) }], {}, null);
    expect(nodes.map((node) => node.nodeTypeLabel)).toEqual(['VM', 'VL', 'SS', 'S5', 'HP', 'AN', 'HY', null, null]);
  });

  it('gives no nodes for a plan without a node list', () => {
    expect(buildNodeList([{ sid: 1 }, null, { node: 'x' }], {}, null)).toEqual([]);
  });
});

describe('plans and nodes', () => {
  const plans = [{ sid: 10 }, { sid: '12' }, { sid: 12 }];
  it.each<[string, number | null, number]>([
    ['a number matches a numeric text', 12, 1],
    ['no plan has it', 99, 0],
    ['no product id', null, 0],
  ])('findPackageIndex: %s', (_name, productId, expected) => {
    expect(findPackageIndex(plans, productId)).toBe(expected);
  });

  // Without a matching plan the page shows the plan the configuration is rendered for.
  const someWithNodes = [{ sid: 1 }, { sid: 2, node: [] }, { sid: 3, node: 'x' }, { sid: 4, node: [{ id: 'b' }] }, { sid: 5, node: [{ id: 'c' }] }];
  it.each<[string, readonly unknown[], number | null, number]>([
    ['no product id: the first plan with nodes', someWithNodes, null, 3],
    ['no plan has it: the first plan with nodes', someWithNodes, 99, 3],
    ['a matching plan without nodes is still taken', someWithNodes, 1, 0],
    ['no plan has nodes: the first plan', [{ sid: 1 }, { sid: 2, node: [] }], null, 0],
    ['entries that are no plan are passed over', [null, { sid: 1 }], null, 1],
    ['no plans', [], 7, 0],
  ])('findPackageIndex: %s', (_name, candidates, productId, expected) => {
    expect(findPackageIndex(candidates, productId)).toBe(expected);
  });

  it('pickNode takes the node with the id, else the smallest id in byte order, else none', () => {
    const nodes = buildNodeList([{ node: [{ id: 'b' }, { id: '\u{1F600}' }, { id: 'a' }, { id: '\uFF5E' }] }], {}, null);
    expect(pickNode(nodes, 'b')?.id).toBe('b');
    // As the core picks when the stored node is not in the plan: not simply the first.
    expect(pickNode(nodes, 'zz')?.id).toBe('a');
    expect(
      pickNode(
        nodes.filter((node) => node.id.length > 1 || node.id > 'b'),
        null,
      )?.id,
    ).toBe('\uFF5E');
    expect(pickNode([], 'a')).toBeNull();
  });
});
