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

interface SearchTables {
  /** Every name with its code, in table order (row by row, so the codes stay in table order). */
  all: readonly SearchEntry[];
  /** The names of one script, found once by the characters each name contains. */
  byScript: Readonly<Record<Script, readonly SearchEntry[]>>;
}

function scriptsOf(text: string): Script[] {
  return SCRIPT_TESTS.filter(([, test]) => test.test(text)).map(([script]) => script);
}

// Built at the first search, not while the page starts: nothing else needs them.
let tables: SearchTables | null = null;

function searchTables(): SearchTables {
  if (tables === null) {
    const all = COUNTRY_ROWS.flatMap(([code, chinese, english, russian]) =>
      [chinese, english, russian].flatMap(splitNames).map((name) => ({ name, lowerName: name.toLowerCase(), code })),
    );
    const withScript = (script: Script) => all.filter((entry) => scriptsOf(entry.name).includes(script));
    tables = { all, byScript: { cjk: withScript('cjk'), latin: withScript('latin'), cyrillic: withScript('cyrillic') } };
  }
  return tables;
}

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
  const { all, byScript } = searchTables();
  const names = scripts.length === 1 ? byScript[scripts[0]] : all;
  const codes: string[] = [];
  for (const entry of names) {
    if (entry.lowerName.includes(lower) && !codes.includes(entry.code)) {
      codes.push(entry.code);
    }
  }
  return codes;
}
