import { describe, expect, it } from 'vitest';
import { resolveNodeRate } from './nodeRates';

// The test run sets TZ=UTC, so local times below are UTC.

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
