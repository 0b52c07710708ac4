import { describe, expect, it } from 'vitest';
import { buildNodeList } from './nodeRecords';
import { findPackageIndex, pickNode } from './planSelection';

describe('plans and nodes', () => {
  const plans = [{ sid: 10 }, { sid: '12' }, { sid: 12 }];
  it.each<[string, number | null, number]>([
    ['a number matches a numeric text', 12, 1],
    ['no plan has it', 99, 0],
    ['no product id', null, 0],
  ])('findPackageIndex: %s', (_name, productId, expected) => {
    expect(findPackageIndex(plans, productId)).toBe(expected);
  });

  // Without a matching plan the page shows the plan the configuration is rendered for.
  const someWithNodes = [{ sid: 1 }, { sid: 2, node: [] }, { sid: 3, node: 'x' }, { sid: 4, node: [{ id: 'b' }] }, { sid: 5, node: [{ id: 'c' }] }];
  it.each<[string, readonly unknown[], number | null, number]>([
    ['no product id: the first plan with nodes', someWithNodes, null, 3],
    ['no plan has it: the first plan with nodes', someWithNodes, 99, 3],
    ['a matching plan without nodes is still taken', someWithNodes, 1, 0],
    ['no plan has nodes: the first plan', [{ sid: 1 }, { sid: 2, node: [] }], null, 0],
    ['entries that are no plan are passed over', [null, { sid: 1 }], null, 1],
    ['no plans', [], 7, 0],
  ])('findPackageIndex: %s', (_name, candidates, productId, expected) => {
    expect(findPackageIndex(candidates, productId)).toBe(expected);
  });

  it('pickNode takes the node with the id, else the smallest id in byte order, else none', () => {
    const nodes = buildNodeList([{ node: [{ id: 'b' }, { id: '\u{1F600}' }, { id: 'a' }, { id: '\uFF5E' }] }], {}, null);
    expect(pickNode(nodes, 'b')?.id).toBe('b');
    // As the core picks when the stored node is not in the plan: not simply the first.
    expect(pickNode(nodes, 'zz')?.id).toBe('a');
    expect(
      pickNode(
        nodes.filter((node) => node.id.length > 1 || node.id > 'b'),
        null,
      )?.id,
    ).toBe('\uFF5E');
    expect(pickNode([], 'a')).toBeNull();
  });
});
