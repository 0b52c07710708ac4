import { screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { NodeView } from '../../state/nodeRecords';
import { renderPage } from '../../testing/renderPage';
import { filterNodes } from './filterNodes';
import { NodesScreen, type NodesScreenProps } from './NodesScreen';

function node(id: string, name: string, countryCode: string | null, tag = 'No tag'): NodeView {
  return {
    id,
    name,
    tag,
    countryCode,
    nodeTypeLabel: null,
    tls: null,
    network: null,
    encryption: null,
    rateText: '1x',
    rateSource: 'traffic',
    dynamicRateRules: [],
    speedLimit: null,
    latencyMs: null,
    latencyMode: null,
  };
}

const NODES = [
  node('a', 'Hong Kong 01', 'HK'),
  node('b', 'Tokyo 01', 'JP', 'Netflix,hkt'),
  node('c', 'Relay 02', 'HK'),
  node('d', 'Berlin 01', 'DE'),
  node('e', 'Нью-Йорк', 'US'),
  node('f', 'No country', null),
];

describe('node search', () => {
  it('matches the name and tag, the country code, and country names in any language', () => {
    const cases: Array<[string, string[]]> = [
      ['', ['a', 'b', 'c', 'd', 'e', 'f']],
      ['  HK ', ['a', 'b', 'c']],
      ['k', ['a', 'b', 'c']],
      ['germany', ['d']],
      ['德国', ['d']],
      ['сша', ['e']],
      ['нью', ['e']],
      ['zz-none', []],
    ];
    for (const [query, ids] of cases) {
      expect(
        filterNodes(NODES, query).map((entry) => entry.id),
        query,
      ).toEqual(ids);
    }
  });
});

function renderNodes(overrides: Partial<NodesScreenProps> = {}) {
  const props: NodesScreenProps = {
    onBack: vi.fn(),
    nodes: NODES,
    selectedNodeId: null,
    onSelectNode: vi.fn(),
    onTestLatency: vi.fn(),
    isLatencyTesting: false,
    isLatencyTestDisabled: false,
    latencyTestMode: 'connect',
    latencyStatusMessage: null,
    ...overrides,
  };
  return { props, ...renderPage(<NodesScreen {...props} />) };
}

const cards = () => screen.getByRole('group', { name: 'Node list' }).querySelectorAll('button');

describe('NodesScreen', () => {
  it('names the latency test button by what it would do', () => {
    const cases: Array<[Partial<NodesScreenProps>, string, boolean]> = [
      [{}, 'Test latency', true],
      [{ isLatencyTesting: true }, 'Testing latency...', false],
      [{ isLatencyTestDisabled: true, latencyTestMode: 'connect' }, 'Connect the VPN to test latency in Connect mode', false],
      [{ isLatencyTestDisabled: true, latencyTestMode: 'tcp' }, 'Disconnect the VPN to test latency in TCP mode', false],
    ];
    for (const [overrides, name, enabled] of cases) {
      const { unmount } = renderNodes(overrides);
      expect(screen.getByRole('button', { name }), name).toHaveProperty('disabled', !enabled);
      unmount();
    }
  });

  it('searches, says when nothing matches, and shows every node again once the search is closed', async () => {
    const user = userEvent.setup();
    const { props } = renderNodes({ latencyStatusMessage: 'No latency data returned.' });
    expect(screen.getByRole('status').textContent).toBe('No latency data returned.');
    await user.click(screen.getByRole('button', { name: 'Search nodes' }));
    const field = screen.getByRole('searchbox', { name: 'Search nodes' });
    expect(document.activeElement).toBe(field);
    await user.type(field, 'hk');
    expect([...cards()].map((card) => card.getAttribute('aria-label'))).toEqual([
      'Select node Hong Kong 01',
      'Select node Tokyo 01',
      'Select node Relay 02',
    ]);
    await user.type(field, 'x');
    expect(screen.getByText('No matching nodes')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Close search' }));
    expect(cards()).toHaveLength(6);
    await user.click(screen.getByRole('button', { name: 'Select node Berlin 01' }));
    expect(props.onSelectNode).toHaveBeenCalledWith(NODES[3]);
  });

  it('scrolls to the selected node and focuses it once per opening', async () => {
    const user = userEvent.setup();
    const scrolled: string[] = [];
    const scrollIntoView = vi.fn(function (this: HTMLElement, options?: ScrollIntoViewOptions) {
      scrolled.push(`${this.getAttribute('aria-label')} ${options?.block}`);
    });
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', { configurable: true, value: scrollIntoView });
    try {
      renderNodes({ selectedNodeId: 'e' });
      expect(scrolled).toEqual(['Select node Нью-Йорк center']);
      expect(document.activeElement?.getAttribute('aria-label')).toBe('Select node Нью-Йорк');
      await user.click(screen.getByRole('button', { name: 'Search nodes' }));
      await user.type(screen.getByRole('searchbox'), 'н');
      await user.clear(screen.getByRole('searchbox'));
      expect(scrolled).toHaveLength(1);
    } finally {
      delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
    }
  });

  it('says so when the plan has no nodes', () => {
    renderNodes({ nodes: [] });
    expect(screen.getByRole('group', { name: 'Node list' }).className).toBe('nodes-list nodes-list--empty');
    expect(screen.getByText('No nodes yet')).toBeTruthy();
  });
});
