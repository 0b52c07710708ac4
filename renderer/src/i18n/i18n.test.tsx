import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import fixed from './fixtures/fixedTexts.json';
import { I18nProvider, useI18n } from './I18nProvider';
import { resolveLanguage } from './languages';
import { dictionaries, errorText, lookupText } from './lookup';

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const placeholdersOf = (text: string) => [...text.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();

describe('dictionaries', () => {
  it('hold exactly the listed keys in every language, in the listed order', () => {
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      expect(Object.keys(dictionary), language).toEqual(fixed.keys);
    }
  });

  it('use the same placeholders for a key in all three languages, and no blank text', () => {
    for (const key of fixed.keys) {
      const english = placeholdersOf(lookupText('en-US', key));
      for (const language of ['zh-CN', 'ru-RU'] as const) {
        const text = (dictionaries[language] as Record<string, string>)[key];
        expect(text.trim(), `${language} ${key}`).not.toBe('');
        expect(placeholdersOf(text), `${language} ${key}`).toEqual(english);
      }
    }
  });

  it('carry the fixed English texts exactly', () => {
    for (const [key, text] of Object.entries(fixed.englishTexts)) {
      expect((dictionaries['en-US'] as Record<string, string>)[key], key).toBe(text);
    }
  });

  it('give the secure DNS example in the host:port form the core takes, in every language', () => {
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      const example = dictionary['settings.secureDns.placeholder'];
      expect(example.endsWith(' dns.example:853'), `${language} ${example}`).toBe(true);
    }
  });

  it('carry the texts the tray repeats in all three languages', () => {
    for (const [key, texts] of Object.entries(fixed.threeLanguageTexts)) {
      for (const [language, text] of Object.entries(texts)) {
        expect((dictionaries[language as 'en-US'] as Record<string, string>)[key], `${language} ${key}`).toBe(text);
      }
    }
  });

  it('carry the other fixed texts of every language', () => {
    const everywhere: Record<string, string> = {
      'settings.language.option.zh-CN': '中文',
      'settings.language.option.en-US': 'English',
      'settings.language.option.ru-RU': 'Русский',
    };
    const byLanguage: Record<string, Record<string, string>> = {
      'en-US': {
        'tray.tooltip': 'Tamri · {mode} · {vpnStatus}',
        'windows.bootstrap.dotnet.message': 'Tamri requires Microsoft .NET 8 Runtime on Windows.',
      },
      'zh-CN': { 'tray.tooltip': 'Tamri · {mode} · {vpnStatus}', 'vpn.status.disconnecting': '正在断开连接...' },
      'ru-RU': { 'tray.tooltip': 'Tamri · {mode} · {vpnStatus}', 'vpn.status.disconnecting': 'Отключение...' },
    };
    for (const [language, dictionary] of Object.entries(dictionaries) as Array<[string, Record<string, string>]>) {
      for (const [key, text] of Object.entries({ ...everywhere, ...byLanguage[language] })) {
        expect(dictionary[key], `${language} ${key}`).toBe(text);
      }
      expect(dictionary['windows.bootstrap.dotnet.message'], language).toContain('Tamri');
    }
    // The program's name where each language's wording names it; the install button in quotes.
    expect(dictionaries['en-US']['login.logo.alt']).toContain('Tamri');
    expect(dictionaries['zh-CN']['login.logo.alt']).toContain('Tamri');
    expect(dictionaries['ru-RU']['login.logo.alt']).not.toContain('Tamri');
    for (const language of ['en-US', 'zh-CN', 'ru-RU'] as const) {
      const dictionary = dictionaries[language];
      expect(dictionary['windows.bootstrap.dotnet.detail']).toContain(dictionary['windows.bootstrap.dotnet.installButton']);
      expect(dictionary['windows.bootstrap.dotnet.detail'].includes('Tamri'), language).toBe(language !== 'ru-RU');
    }
  });
});

describe('resolveLanguage', () => {
  it('names a language only for the three names and their aliases', () => {
    const cases: Array<[unknown, string | undefined]> = [
      ['en-US', 'en-US'],
      ['zh-CN', 'zh-CN'],
      [' zh-CN ', 'zh-CN'],
      ['ru', 'ru-RU'],
      ['RU-ru', 'ru-RU'],
      ['EN', 'en-US'],
      ['zh-Hans-CN', 'zh-CN'],
      ['zh-hans', 'zh-CN'],
      ['zh', 'zh-CN'],
      ['en-GB', undefined],
      ['de-DE', undefined],
      ['zh-TW', undefined],
      ['', undefined],
      ['   ', undefined],
      [undefined, undefined],
      [42, undefined],
      ['constructor', undefined],
    ];
    for (const [text, expected] of cases) {
      expect(resolveLanguage(text), String(text)).toBe(expected);
    }
  });
});

describe('lookupText', () => {
  it('fills placeholders that have a value and leaves the others as written', () => {
    const cases: Array<[Record<string, unknown> | undefined, string]> = [
      [{ days: 3 }, 'in 3 day(s)'],
      [undefined, 'in {days} day(s)'],
      [{ days: null }, 'in {days} day(s)'],
      [{ days: undefined }, 'in {days} day(s)'],
      [{ days: 0 }, 'in 0 day(s)'],
      [{ other: 1 }, 'in {days} day(s)'],
      // One pass only: a value that holds a placeholder is not expanded again.
      [{ days: '{days}' }, 'in {days} day(s)'],
    ];
    for (const [values, expected] of cases) {
      expect(lookupText('en-US', 'common.daysAfter', values), JSON.stringify(values)).toBe(expected);
    }
    expect(lookupText('en-US', 'product.speedLimit.byNodeType', { ssSpeed: '{otherSpeed}', otherSpeed: 5 })).toBe('SS {otherSpeed}, Others 5');
  });

  it('falls back to English and then to the key itself', () => {
    expect(lookupText('zh-CN', 'home.mode.smart')).toBe('智能');
    expect(lookupText('ru-RU', 'no.such.key')).toBe('no.such.key');
    expect(lookupText('zh-CN', 'toString')).toBe('toString');
  });
});

describe('errorText', () => {
  it('prefers the page wording of a known code, then the message, then the unknown-error text', () => {
    const cases: Array<[Parameters<typeof errorText>[0], string, string]> = [
      [{ code: 'AUTH_INVALID_CREDENTIALS', message: 'whatever' }, 'en-US', 'Incorrect email or password. Please check and try again.'],
      [{ code: 'AUTH_INVALID_CREDENTIALS', message: 'whatever' }, 'zh-CN', '邮箱或密码错误，请检查后重试。'],
      [{ code: 'VPN_OPERATION_IN_PROGRESS', message: ' common.unknownError ' }, 'ru-RU', 'Произошла неизвестная ошибка.'],
      [{ code: 'VPN_OPERATION_IN_PROGRESS', message: '  Another VPN operation is running  ' }, 'zh-CN', 'Another VPN operation is running'],
      [{ code: 'VPN_OPERATION_IN_PROGRESS', message: '   ' }, 'en-US', 'An unknown error occurred.'],
      [{ code: 'VPN_OPERATION_IN_PROGRESS' }, 'en-US', 'An unknown error occurred.'],
      [null, 'zh-CN', '发生未知错误。'],
      [undefined, 'en-US', 'An unknown error occurred.'],
    ];
    for (const [error, locale, expected] of cases) {
      expect(errorText(error, { locale: locale as 'en-US' }), JSON.stringify(error)).toBe(expected);
    }
    expect(errorText({ code: 'INTERNAL_ERROR', message: 'x' })).toBe('Internal error. Please try again later.');
  });

  it('adds the details of the three codes that show them, and no others', () => {
    const selector = 'sing-box selector update failed.';
    const cases: Array<[unknown, string, string]> = [
      [{ body: '{"message":" no such outbound "}' }, 'SINGBOX_SELECTOR_RESPONSE_ERROR', `${selector}\nno such outbound`],
      [{ body: '  502 Bad Gateway ' }, 'SINGBOX_SELECTOR_RESPONSE_ERROR', `${selector}\n502 Bad Gateway`],
      [{ body: '{"message":"  "}' }, 'SINGBOX_SELECTOR_RESPONSE_ERROR', `${selector}\n{"message":"  "}`],
      [{ body: '   ' }, 'SINGBOX_SELECTOR_RESPONSE_ERROR', selector],
      [{ status: 500 }, 'SINGBOX_SELECTOR_RESPONSE_ERROR', selector],
      [
        { body: '{"message":"busy"}' },
        'WINDOWS_VPN_SERVICE_RESPONSE_ERROR',
        'Windows privilege service responded abnormally. Please try again later.\nbusy',
      ],
      [
        { reason: ' access denied ' },
        'WINDOWS_VPN_SERVICE_INSTALL_FAILED',
        'Windows privilege service initialization failed. Check details and retry.\naccess denied',
      ],
      [{ reason: 'hidden', body: 'hidden' }, 'INTERNAL_ERROR', 'Internal error. Please try again later.'],
    ];
    for (const [details, code, expected] of cases) {
      expect(errorText({ code, message: 'm', details }), JSON.stringify(details)).toBe(expected);
    }
  });
});

describe('I18nProvider', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  function Probe() {
    const { locale, setLocale, t } = useI18n();
    return (
      <div>
        <p>{t('home.mode.global')}</p>
        <button type="button" onClick={() => setLocale('fr')}>
          fr
        </button>
        <button type="button" onClick={() => setLocale(' zh-CN ')}>
          zh
        </button>
        <span>{locale}</span>
      </div>
    );
  }

  it('starts in the browser language, ignores texts that name none and keeps lang in step', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('ru');
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText('Глобальный')).toBeTruthy();
    expect(document.documentElement.lang).toBe('ru-RU');

    act(() => screen.getByRole('button', { name: 'fr' }).click());
    expect(document.documentElement.lang).toBe('ru-RU');

    act(() => screen.getByRole('button', { name: 'zh' }).click());
    expect(screen.getByText('全局')).toBeTruthy();
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  it('starts in English for a browser language it does not know', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-DE');
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    expect(result.current.locale).toBe('en-US');
  });

  it('refuses to be used outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useI18n())).toThrow('useI18n must be used within I18nProvider');
  });
});
