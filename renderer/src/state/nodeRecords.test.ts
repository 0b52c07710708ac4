import { describe, expect, it } from 'vitest';
import { buildNodeList, resolveSpeedLimit, type NodeView } from './nodeRecords';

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
