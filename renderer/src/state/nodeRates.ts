/**
 * A node's rate: the named rate case it refers to, with that case's period rules, else the node's
 * own traffic rate.
 */

import { isRecord, numberOf, trimmedText } from '../lib/values';
import { convertPeriodTimes } from './periodTimes';

export type RateSource = 'dynamic' | 'traffic';

export interface DynamicRateRule {
  period: string;
  rateText: string;
}

/** A rate factor with at most two decimals and no trailing zeros: 1x, 1.5x, 1.33x. */
export function formatRateFactor(value: number): string {
  return `${Number(value.toFixed(2))}x`;
}

export interface NodeRate {
  rateText: string;
  rateSource: RateSource;
  dynamicRateRules: DynamicRateRule[];
}

const CASE_SEPARATORS = /[,，;；|/\\\s]+/;

/** The case ids a node's "dynamic_rate_case" names, in order and without repeats. */
function rateCaseCandidates(value: unknown): string[] {
  const candidates: string[] = [];
  const add = (candidate: string) => {
    if (!candidates.includes(candidate)) {
      candidates.push(candidate);
    }
  };
  if (typeof value === 'number') {
    if (Number.isFinite(value)) {
      add(String(value));
    }
    return candidates;
  }
  if (typeof value !== 'string') {
    return candidates;
  }
  for (const piece of value.split(CASE_SEPARATORS)) {
    if (piece === '') {
      continue;
    }
    add(piece);
    const number = numberOf(piece);
    if (number !== null) {
      add(String(number));
    }
  }
  return candidates;
}

function namedCase(rateCases: Record<string, unknown>, key: string): Record<string, unknown> | null {
  if (!Object.hasOwn(rateCases, key)) {
    return null;
  }
  const found = rateCases[key];
  return isRecord(found) && trimmedText(found.name) !== null ? found : null;
}

function findRateCase(rateCases: Record<string, unknown>, candidates: string[]): Record<string, unknown> | null {
  for (const candidate of candidates) {
    const found = namedCase(rateCases, candidate);
    if (found) {
      return found;
    }
  }
  // No case under the exact text: compare numerically, so that 2 finds the case "02".
  const numbers = candidates.map(numberOf).filter((number): number is number => number !== null);
  if (numbers.length === 0) {
    return null;
  }
  for (const key of Object.keys(rateCases)) {
    const keyNumber = numberOf(key);
    if (keyNumber !== null && numbers.includes(keyNumber)) {
      const found = namedCase(rateCases, key);
      if (found) {
        return found;
      }
    }
  }
  return null;
}

function rateRules(rule: unknown, serverTimezone: string | null): DynamicRateRule[] {
  if (!isRecord(rule)) {
    return [];
  }
  const rules: DynamicRateRule[] = [];
  for (const [period, value] of Object.entries(rule)) {
    const periodText = trimmedText(period);
    const rate = numberOf(value);
    if (periodText !== null && rate !== null) {
      rules.push({ period: convertPeriodTimes(periodText, serverTimezone), rateText: formatRateFactor(rate) });
    }
  }
  return rules;
}

export function resolveNodeRate(rawNode: Record<string, unknown>, rateCases: Record<string, unknown>, serverTimezone: string | null): NodeRate {
  const found = findRateCase(rateCases, rateCaseCandidates(rawNode.dynamic_rate_case));
  if (found) {
    return {
      rateText: trimmedText(found.name) as string,
      rateSource: 'dynamic',
      dynamicRateRules: rateRules(found.rule, serverTimezone),
    };
  }
  const trafficRate = numberOf(rawNode.traffic_rate);
  return {
    rateText: trafficRate !== null && trafficRate > 0 ? formatRateFactor(trafficRate) : '1x',
    rateSource: 'traffic',
    dynamicRateRules: [],
  };
}
