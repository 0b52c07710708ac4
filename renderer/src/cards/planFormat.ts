import type { TextKey } from '../i18n/dictionaries/en-US';
import type { Language } from '../i18n/languages';
import type { PlaceholderValues } from '../i18n/lookup';
import { isRecord, numberOf, trimmedText, wholeOrTwoDecimals } from '../lib/values';

type Translate = (key: TextKey, values?: PlaceholderValues) => string;

const TRANSLATION_ORDER: Readonly<Record<Language, readonly string[]>> = {
  'zh-CN': ['chinese', 'english', 'russian'],
  'en-US': ['english', 'chinese', 'russian'],
  'ru-RU': ['russian', 'english', 'chinese'],
};

/** A catalogue product's field in the page's language, else in the nearest other one. */
export function localizedField(product: unknown, language: Language, field: string): string | null {
  if (!isRecord(product) || !isRecord(product.translations)) {
    return null;
  }
  const translations = product.translations;
  for (const name of TRANSLATION_ORDER[language] ?? TRANSLATION_ORDER['en-US']) {
    const entry = translations[name];
    const text = isRecord(entry) ? trimmedText(entry[field]) : null;
    if (text !== null) {
      return text;
    }
  }
  return null;
}

/** Remaining traffic of a plan in percent, from whichever figures the service sent; null when none. */
export function remainingPercent(plan: unknown): number | null {
  if (!isRecord(plan)) {
    return null;
  }
  const all = numberOf(plan.all_traffic);
  const remaining = numberOf(plan.remaining_traffic);
  if (all !== null && all > 0 && remaining !== null) {
    return (remaining / all) * 100;
  }
  const percentage = numberOf(plan.percentage);
  if (percentage !== null && percentage >= 0 && percentage <= 1) {
    return percentage * 100;
  }
  const enabled = numberOf(plan.transfer_enable);
  const upload = numberOf(plan.upload);
  const download = numberOf(plan.download);
  if (enabled !== null && enabled > 0 && upload !== null && upload >= 0 && download !== null && download >= 0) {
    return ((enabled - (upload + download)) / enabled) * 100;
  }
  return null;
}

export interface UsageRing {
  /** The filled arc in degrees. */
  angle: number;
  color: string;
  label: string;
}

export function usageRing(share: number | null): UsageRing {
  const clamped = share === null ? 0 : Math.min(100, Math.max(0, share));
  let color = 'var(--color-usage-low)';
  if (share === null) {
    color = 'var(--color-usage-unknown)';
  } else if (share > 40) {
    color = 'var(--color-usage-ok)';
  } else if (share > 15) {
    color = 'var(--color-usage-warning)';
  }
  let label: string;
  if (share === null) {
    label = '--';
  } else if (share > 100) {
    label = '100%+';
  } else if (share < 0) {
    label = '0%';
  } else {
    label = `${Math.round(share)}%`;
  }
  return { angle: (clamped / 100) * 360, color, label };
}

export function remainingTrafficText(plan: unknown, t: Translate): string {
  const remaining = isRecord(plan) ? numberOf(plan.remaining_traffic) : null;
  const value = remaining === null ? t('common.valuePlaceholder') : String(Number(remaining.toFixed(2)));
  return `${value} ${t('common.gbSuffix')}`;
}

function sidText(plan: Record<string, unknown>): string | null {
  const sid = plan.sid;
  if (typeof sid === 'number') {
    return Number.isFinite(sid) ? String(sid) : null;
  }
  return trimmedText(sid);
}

/** The plan's name: its catalogue product's, else its own, else the unnamed text; then "-" and its service id. */
export function packageDisplayName(plan: unknown, catalog: readonly unknown[], language: Language, t: Translate): string {
  if (!isRecord(plan)) {
    return t('product.unnamed');
  }
  const pid = numberOf(plan.pid);
  const product = pid === null ? undefined : catalog.find((entry) => isRecord(entry) && numberOf(entry.pid) === pid);
  const name = (product === undefined ? null : localizedField(product, language, 'name')) ?? trimmedText(plan.package_name) ?? t('product.unnamed');
  const sid = sidText(plan);
  return sid === null ? name : `${name}-${sid}`;
}

export interface MetaLine {
  iconClassName: string;
  text: string;
  className?: string;
}

export function serviceLine(plan: unknown, t: Translate): MetaLine | null {
  if (!isRecord(plan)) {
    return null;
  }
  const remark = trimmedText(plan.service_remark_name);
  if (remark !== null) {
    return { iconClassName: 'fa-solid fa-pen-to-square', text: remark };
  }
  const sid = sidText(plan);
  return sid === null ? null : { iconClassName: 'fa-solid fa-hashtag', text: t('product.serviceId', { sid }) };
}

export function resetLine(plan: unknown, t: Translate): MetaLine {
  const days = isRecord(plan) ? numberOf(plan.days_to_traffic_reset) : null;
  const text =
    days === null
      ? t('product.resetDays.unknown')
      : t('product.resetDays.inDays', { daysText: t('common.daysAfter', { days: Math.max(0, Math.floor(days)) }) });
  return { iconClassName: 'fa-solid fa-clock-rotate-left', text };
}

function mbpsText(value: unknown, t: Translate): string {
  const speed = numberOf(value);
  return `${speed === null ? t('common.valuePlaceholder') : wholeOrTwoDecimals(speed)} ${t('common.mbpsSuffix')}`;
}

export function speedLimitLine(plan: unknown, t: Translate): MetaLine | null {
  const limit = isRecord(plan) ? numberOf(plan.excessive_use_speed_limit) : null;
  if (limit === null || limit < 0 || !isRecord(plan)) {
    return null;
  }
  if (limit > 0) {
    return {
      iconClassName: 'fa-solid fa-gauge',
      text: t('product.speedLimit.afterExceeded', { speed: wholeOrTwoDecimals(limit) }),
      className: 'product-card-limit',
    };
  }
  return {
    iconClassName: 'fa-solid fa-server',
    text: t('product.speedLimit.byNodeType', {
      ssSpeed: mbpsText(plan.ss_speed_limit, t),
      otherSpeed: mbpsText(plan.other_speed_limit, t),
    }),
    className: 'product-card-limit',
  };
}
