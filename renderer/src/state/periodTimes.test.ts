import { describe, expect, it } from 'vitest';
import { convertPeriodTimes } from './periodTimes';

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
