import type { LatencyTestMode } from '../bridge/types';
import { dictionaries } from '../i18n/lookup';

/** One time-dependent rate of a node: the period it holds in, and its factor ("0.5x"). */
export interface DynamicRateRule {
  period: string;
  rateText: string;
}

/** The page's record of one node, as the node list and the home screen draw it. */
export interface NodeView {
  id: string;
  name: string;
  /** The node's tags as one text; the no-tag text when the node has none. */
  tag: string;
  countryCode: string | null;
  nodeTypeLabel: string | null;
  tls: string | null;
  network: string | null;
  encryption: string | null;
  rateText: string;
  rateSource: 'traffic' | 'dynamic';
  dynamicRateRules: DynamicRateRule[];
  /** Mbps, or null when the node has no limit. */
  speedLimit: number | null;
  latencyMs: number | null;
  /** The mode of the test that gave `latencyMs`; null while untested. */
  latencyMode: LatencyTestMode | null;
}

/** The no-tag texts of every language, which stand in for a missing tag in `NodeView.tag`. */
const NO_TAG_TEXTS: ReadonlySet<string> = new Set(['No tag', ...Object.values(dictionaries).map((d) => d['node.noTag'])]);

/**
 * The node's own tag text for its pictures: empty when the node has no tag, so that the no-tag
 * text shown in its place is never sent to the picture host as a tag.
 */
export function pictureTagText(node: Pick<NodeView, 'tag'>): string {
  return NO_TAG_TEXTS.has(node.tag.trim()) ? '' : node.tag;
}
