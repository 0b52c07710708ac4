/** The page's records of the nodes of the account's plans: one per node id, merged from all plans. */

import type { LatencyTestMode } from '../bridge/types';
import { isRecord, numberOf, trimmedText } from '../lib/values';
import { resolveNodeRate, type DynamicRateRule, type RateSource } from './nodeRates';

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
