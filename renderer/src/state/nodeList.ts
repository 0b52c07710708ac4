import type { LatencyTestMode } from '../bridge/types';
import { isRecord, numberOf, trimmedText } from '../lib/values';

export type RateSource = 'dynamic' | 'traffic';

export interface DynamicRateRule {
  period: string;
  rateText: string;
}

/** The page's record of one node of the chosen plan. */
export interface NodeView {
  id: string;
  name: string;
  tag: string;
  countryCode: string | null;
  nodeTypeLabel: string | null;
  tls: string | null;
  network: string | null;
  encryption: string | null;
  rateText: string;
  rateSource: RateSource;
  dynamicRateRules: DynamicRateRule[];
  speedLimit: number | null;
  latencyMs: number | null;
  latencyMode: LatencyTestMode | null;
}

/** The result of the last finished latency test for one node. */
export interface NodeLatency {
  latencyMs: number | null;
  mode: LatencyTestMode;
}

export type NodeLatencyById = Readonly<Record<string, NodeLatency>>;

export interface NodeListFallbackText {
  unnamedNode: string;
  noTag: string;
}

const DEFAULT_FALLBACK_TEXT: NodeListFallbackText = { unnamedNode: 'Unnamed node', noTag: 'No tag' };

const TYPE_LABELS: Readonly<Record<string, string>> = {
  vmess: 'VM',
  vless: 'VL',
  shadowsocks: 'SS',
  socks: 'S5',
  http: 'HP',
  anytls: 'AN',
  hysteria2: 'HY',
};

/** A rate factor with at most two decimals and no trailing zeros: 1x, 1.5x, 1.33x. */
export function formatRateFactor(value: number): string {
  return `${Number(value.toFixed(2))}x`;
}

// ---------------------------------------------------------------------------------------------
// Period times: the rate rules are written in the service's time zone and shown in local time.

const TIME_OF_DAY = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;
const OFFSET = /^([+-])(\d{1,2})(?::?(\d{2}))?$/;

/** The offset of a time-zone text in minutes, or null when it is not written as an offset. */
function parseOffsetMinutes(zone: string): number | null {
  let text = zone.trim().toUpperCase();
  let hadPrefix = false;
  for (const prefix of ['GMT', 'UTC']) {
    if (text.startsWith(prefix)) {
      text = text.slice(prefix.length).trim();
      hadPrefix = true;
      break;
    }
  }
  // "GMT" or "UTC" alone is offset 0 as well, like "Z".
  if (text === 'Z' || (hadPrefix && text === '')) {
    return 0;
  }
  const match = OFFSET.exec(text);
  if (!match) {
    return null;
  }
  const hours = Number(match[2]);
  const minutes = match[3] === undefined ? 0 : Number(match[3]);
  if (hours > 23 || minutes > 59) {
    return null;
  }
  return (match[1] === '-' ? -1 : 1) * (hours * 60 + minutes);
}

interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

/** Reads wall-clock fields of a moment in a named zone; null when the platform does not know it. */
function zoneFormatter(zone: string): Intl.DateTimeFormat | null {
  try {
    return new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
  } catch {
    return null;
  }
}

function wallClockIn(formatter: Intl.DateTimeFormat, moment: number): WallClock {
  const fields: Record<string, number> = {};
  for (const part of formatter.formatToParts(new Date(moment))) {
    if (part.type !== 'literal') {
      fields[part.type] = Number(part.value);
    }
  }
  return {
    year: fields.year,
    month: fields.month,
    day: fields.day,
    hour: fields.hour,
    minute: fields.minute,
    second: fields.second,
  };
}

function zoneOffsetMs(formatter: Intl.DateTimeFormat, moment: number): number {
  const wall = wallClockIn(formatter, moment);
  const asUtc = Date.UTC(wall.year, wall.month - 1, wall.day, wall.hour, wall.minute, wall.second);
  return asUtc - Math.floor(moment / 1000) * 1000;
}

/** Turns a time of day in the service's zone, today, into the moment it names. */
type MomentOf = (hour: number, minute: number, second: number) => number;

function momentResolver(zone: string, now: Date): MomentOf | null {
  const offsetMinutes = parseOffsetMinutes(zone);
  if (offsetMinutes !== null) {
    const offsetMs = offsetMinutes * 60_000;
    const today = new Date(now.getTime() + offsetMs);
    return (hour, minute, second) => Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate(), hour, minute, second) - offsetMs;
  }
  const formatter = zoneFormatter(zone.trim());
  if (!formatter) {
    return null;
  }
  const today = wallClockIn(formatter, now.getTime());
  return (hour, minute, second) => {
    const guess = Date.UTC(today.year, today.month - 1, today.day, hour, minute, second);
    const first = zoneOffsetMs(formatter, guess);
    const moment = guess - first;
    // A guess across a daylight-saving change has the other offset; take it once more.
    const corrected = zoneOffsetMs(formatter, moment);
    return corrected === first ? moment : guess - corrected;
  };
}

const twoDigits = (value: number) => String(value).padStart(2, '0');

/**
 * Rewrites every time of day in a rule period from the service's time zone into the local time
 * of the same moment today. Unknown zones, and hours past 23, are left as written.
 */
export function convertPeriodTimes(text: string, serverTimezone: string | null, now: Date = new Date()): string {
  if (serverTimezone === null || serverTimezone.trim() === '') {
    return text;
  }
  const momentOf = momentResolver(serverTimezone, now);
  if (!momentOf) {
    return text;
  }
  return text.replace(TIME_OF_DAY, (whole, hours: string, minutes: string, seconds: string | undefined) => {
    const hour = Number(hours);
    if (hour > 23) {
      return whole;
    }
    const local = new Date(momentOf(hour, Number(minutes), seconds === undefined ? 0 : Number(seconds)));
    const shown = [twoDigits(local.getHours()), twoDigits(local.getMinutes())];
    if (seconds !== undefined) {
      shown.push(twoDigits(local.getSeconds()));
    }
    return shown.join(':');
  });
}

// ---------------------------------------------------------------------------------------------
// Rates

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

// ---------------------------------------------------------------------------------------------
// Node records

function nonNegative(value: unknown): number | null {
  const number = numberOf(value);
  return number !== null && number >= 0 ? number : null;
}

/** The smaller of the node's own limit and its plan's limit for the node's kind. */
export function resolveSpeedLimit(rawNode: Record<string, unknown>, plan: Record<string, unknown>): number | null {
  const type = typeof rawNode.type === 'string' ? rawNode.type.trim().toLowerCase() : '';
  const own = nonNegative(rawNode.speed_limit);
  const planLimit = nonNegative(type === 'shadowsocks' ? plan.ss_speed_limit : plan.other_speed_limit);
  if (own === null) {
    return planLimit;
  }
  return planLimit === null ? own : Math.min(own, planLimit);
}

function countryCodeOf(value: unknown): string | null {
  const text = trimmedText(value);
  if (text === null) {
    return null;
  }
  const code = text.toUpperCase();
  return code === 'UK' ? 'GB' : code;
}

/** A node record before the fallback names are filled in, so that merging sees what is missing. */
type DraftNodeView = Omit<NodeView, 'name' | 'tag'> & { name: string | null; tag: string | null };

function buildDraftNodeView(
  rawNode: Record<string, unknown>,
  plan: Record<string, unknown>,
  rateCases: Record<string, unknown>,
  serverTimezone: string | null,
): DraftNodeView | null {
  const id = rawNode.id;
  if (typeof id !== 'string' || id.trim() === '') {
    return null;
  }
  const type = typeof rawNode.type === 'string' ? rawNode.type.trim().toLowerCase() : '';
  return {
    id,
    name: trimmedText(rawNode.name),
    tag: trimmedText(rawNode.tag),
    countryCode: countryCodeOf(rawNode.country),
    nodeTypeLabel: Object.hasOwn(TYPE_LABELS, type) ? TYPE_LABELS[type] : null,
    tls: trimmedText(rawNode.tls),
    network: trimmedText(rawNode.network),
    encryption: trimmedText(rawNode.encryption),
    ...resolveNodeRate(rawNode, rateCases, serverTimezone),
    speedLimit: resolveSpeedLimit(rawNode, plan),
    latencyMs: null,
    latencyMode: null,
  };
}

/** A later record of the same node is taken only when it knows more about the rate or limit. */
function addsInformation(earlier: DraftNodeView, later: DraftNodeView): boolean {
  return (
    (earlier.rateSource === 'traffic' && later.rateSource === 'dynamic') ||
    (earlier.speedLimit === null && later.speedLimit !== null) ||
    (earlier.dynamicRateRules.length === 0 && later.dynamicRateRules.length > 0)
  );
}

/** Field by field, the later record's values win; a field it lacks keeps the earlier value. */
function mergeDrafts(earlier: DraftNodeView, later: DraftNodeView): DraftNodeView {
  const merged: Record<string, unknown> = { ...earlier };
  for (const [field, value] of Object.entries(later)) {
    if (value !== null) {
      merged[field] = value;
    }
  }
  return merged as DraftNodeView;
}

/** The node records of the given plans, in first-seen order, with the last latency results. */
export function buildNodeList(
  plans: readonly unknown[],
  rateCases: Record<string, unknown>,
  serverTimezone: string | null,
  fallback: Partial<NodeListFallbackText> = {},
  latencyById: NodeLatencyById = {},
): NodeView[] {
  const texts = { ...DEFAULT_FALLBACK_TEXT, ...fallback };
  const byId = new Map<string, DraftNodeView>();
  for (const plan of plans) {
    if (!isRecord(plan) || !Array.isArray(plan.node)) {
      continue;
    }
    for (const rawNode of plan.node) {
      if (!isRecord(rawNode)) {
        continue;
      }
      const view = buildDraftNodeView(rawNode, plan, rateCases, serverTimezone);
      if (!view) {
        continue;
      }
      const earlier = byId.get(view.id);
      if (!earlier) {
        byId.set(view.id, view);
      } else if (addsInformation(earlier, view)) {
        // Map keeps the key's first position, so the merged record stays where the id was first seen.
        byId.set(view.id, mergeDrafts(earlier, view));
      }
    }
  }
  return [...byId.values()].map((draft) => {
    const latency = Object.hasOwn(latencyById, draft.id) ? latencyById[draft.id] : undefined;
    return {
      ...draft,
      name: draft.name ?? texts.unnamedNode,
      tag: draft.tag ?? texts.noTag,
      latencyMs: latency?.latencyMs ?? null,
      latencyMode: latency?.mode ?? null,
    };
  });
}

// ---------------------------------------------------------------------------------------------
// Plans and selection

/**
 * The index of the first plan whose "sid" equals the product id; when none does, the first plan
 * that has nodes, else the first plan (0 when there is none). This is the choice the core renders
 * the configuration for, so the plan shown is the one the connection uses.
 */
export function findPackageIndex(plans: readonly unknown[], productId: number | null): number {
  const candidates: Array<(plan: Record<string, unknown>) => boolean> = [
    (plan) => productId !== null && numberOf(plan.sid) === productId,
    (plan) => Array.isArray(plan.node) && plan.node.length > 0,
    () => true,
  ];
  for (const matches of candidates) {
    const index = plans.findIndex((plan) => isRecord(plan) && matches(plan));
    if (index >= 0) {
      return index;
    }
  }
  return 0;
}

/** Orders texts by code point, which is the byte order of their UTF-8 form. */
function compareCodePoints(a: string, b: string): number {
  const left = Array.from(a);
  const right = Array.from(b);
  for (let i = 0; i < Math.min(left.length, right.length); i += 1) {
    const difference = (left[i].codePointAt(0) ?? 0) - (right[i].codePointAt(0) ?? 0);
    if (difference !== 0) {
      return difference;
    }
  }
  return left.length - right.length;
}

/**
 * The node with that id, else the node with the smallest id in byte order, else none: the node
 * the core renders the configuration's selectors for when the stored one is not in the plan.
 */
export function pickNode(nodes: readonly NodeView[], nodeId: string | null): NodeView | null {
  const chosen = nodes.find((node) => node.id === nodeId);
  if (chosen !== undefined) {
    return chosen;
  }
  return nodes.reduce<NodeView | null>(
    (smallest, node) => (smallest === null || compareCodePoints(node.id, smallest.id) < 0 ? node : smallest),
    null,
  );
}
