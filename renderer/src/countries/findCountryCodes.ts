import { COUNTRY_ROWS } from './countryNames';

type Script = 'cjk' | 'latin' | 'cyrillic';

interface SearchEntry {
  name: string;
  lowerName: string;
  code: string;
}

const SCRIPT_TESTS: ReadonlyArray<readonly [Script, RegExp]> = [
  ['cjk', /[\u4e00-\u9fff]/],
  ['latin', /[A-Za-z]/],
  ['cyrillic', /[\u0400-\u04ff]/],
];

function splitNames(names: string): string[] {
  return names === '' ? [] : names.split('|');
}

/** Every name with its code, in table order (row by row, so the codes stay in table order). */
const ALL_NAMES: readonly SearchEntry[] = COUNTRY_ROWS.flatMap(([code, chinese, english, russian]) =>
  [chinese, english, russian].flatMap(splitNames).map((name) => ({ name, lowerName: name.toLowerCase(), code })),
);

function scriptsOf(text: string): Script[] {
  return SCRIPT_TESTS.filter(([, test]) => test.test(text)).map(([script]) => script);
}

/** The names of one script, found once by the characters each name contains. */
const NAMES_BY_SCRIPT: Readonly<Record<Script, readonly SearchEntry[]>> = {
  cjk: ALL_NAMES.filter((entry) => scriptsOf(entry.name).includes('cjk')),
  latin: ALL_NAMES.filter((entry) => scriptsOf(entry.name).includes('latin')),
  cyrillic: ALL_NAMES.filter((entry) => scriptsOf(entry.name).includes('cyrillic')),
};

/**
 * The codes of the countries whose names contain the query, in table order without repeats. A
 * query in exactly one script searches only that script's names; any other query searches all.
 */
export function findCountryCodes(query: string): string[] {
  const trimmed = query.trim();
  if (trimmed === '') {
    return [];
  }
  const lower = trimmed.toLowerCase();
  const scripts = scriptsOf(lower);
  const names = scripts.length === 1 ? NAMES_BY_SCRIPT[scripts[0]] : ALL_NAMES;
  const codes: string[] = [];
  for (const entry of names) {
    if (entry.lowerName.includes(lower) && !codes.includes(entry.code)) {
      codes.push(entry.code);
    }
  }
  return codes;
}
