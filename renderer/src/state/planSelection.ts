/** Which plan and which node are shown for a stored choice: those the core renders the configuration for. */

import { isRecord, numberOf } from '../lib/values';
import type { NodeView } from './nodeRecords';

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
