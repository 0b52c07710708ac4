import { describe, expect, it } from 'vitest';
import { COUNTRY_ROWS } from './countryNames';
import { findCountryCodes } from './findCountryCodes';

const TABLE_ORDER =
  'CN HK TW MO US JP KR SG GB DE FR CA AU RU IN NL CH SE IT ES TR TH VN MY PH ID BR AR MX ZA IL AE PL UA KP MN KZ UZ KG TJ TM AF PK LK BD NP BT MV LA KH MM BN TL NZ FJ PG SB VU WS TO FM PW MH GU PF YT RE MU SC KM NO FI DK IS EE LV LT CZ SK HU RO BG RS HR SI BA ME MK AL MD BY GR PT IE MT CY AD MC SM VA BE AT LU LI SA QA KW OM BH IR IQ JO LB SY YE PS AM AZ GE EG LY DZ TN MA SD EH NG GH CI SN ML BF GN LR SL BJ TG NE GM CV GW CM TD CF CG CD GA GQ ST AO ET ER DJ SO KE UG TZ RW BI MG NA BW ZM ZW MZ LS SZ GL GT BZ HN SV NI CR PA CU JM HT DO TT BS BB LC VC AG GD DM KN AW CW MF PR CL CO PE VE UY PY BO EC GY SR GF NC CK KI NR TV TK NU WF PN GG JE IM FO AX GI VI VG BM KY TC MS FK AI AQ'.split(
    ' ',
  );

const split = (names: string) => (names === '' ? [] : names.split('|'));

describe('country names', () => {
  it('cover the 227 codes in table order, every one with a Chinese name', () => {
    expect(COUNTRY_ROWS.map(([code]) => code)).toEqual(TABLE_ORDER);
    for (const [code, chinese] of COUNTRY_ROWS) {
      expect(split(chinese).length, code).toBeGreaterThan(0);
    }
  });

  it('leave out exactly the English and Russian names that the codes do not have', () => {
    const noEnglish = COUNTRY_ROWS.filter(([, , english]) => english === '').map(([code]) => code);
    const noRussian = COUNTRY_ROWS.filter(([, , , russian]) => russian === '').map(([code]) => code);
    expect(noEnglish).toEqual(['CN', 'HK', 'TW', 'MO']);
    expect(noRussian).toEqual(['CN', 'HK', 'TW', 'MO', 'VI', 'VG', 'BM', 'KY', 'MS', 'AI']);
  });

  it('hold each name once, in lower case and in the script of its list', () => {
    const seen = new Map<string, string>();
    const scripts = [/[\u4e00-\u9fff]/, /[a-z]/, /[\u0400-\u04ff]/];
    for (const [code, ...lists] of COUNTRY_ROWS) {
      lists.forEach((names, index) => {
        for (const name of split(names)) {
          expect(seen.get(name), `${name} of ${code}`).toBeUndefined();
          seen.set(name, code);
          expect(name, code).toBe(name.toLowerCase());
          expect(name.trim(), code).toBe(name);
          scripts.forEach((script, other) => expect(script.test(name), `${name} of ${code}`).toBe(other === index));
        }
      });
    }
  });
});

describe('findCountryCodes', () => {
  it('finds codes by any name containing the query, in table order without repeats', () => {
    const cases: Array<[string, string[]]> = [
      ['港', ['HK']],
      ['澳', ['MO', 'AU']],
      ['hong', []],
      ['uk', ['GB', 'UA']],
      ['UK', ['GB', 'UA']],
      ['  Korea ', ['KR', 'KP']],
      ['сша', ['US']],
      ['США', ['US']],
      ['美', ['US', 'AM', 'ST', 'VI']],
      ['united', ['US', 'GB', 'AE']],
      ['congo', ['CG', 'CD']],
      ['cote d’ivoire', ['CI']],
      ['curaçao', ['CW']],
      ['бирма', ['MM']],
      ['', []],
      ['   ', []],
      ['12345', []],
      ['hk港', []],
    ];
    for (const [query, expected] of cases) {
      expect(findCountryCodes(query), query).toEqual(expected);
    }
  });

  it('searches all names for a query without a letter of any script', () => {
    // The apostrophe occurs in Latin and Cyrillic names alike.
    expect(findCountryCodes("'")).toEqual(['CI']);
    expect(findCountryCodes('-')).toEqual(expect.arrayContaining(['LK', 'TL', 'GW', 'CR', 'PR']));
  });
});
