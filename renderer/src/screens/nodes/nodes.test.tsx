import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { NodeView } from '../../state/nodeRecords';
import { installListLayout, LIST_VIEW_HEIGHT, rowHeight } from '../../testing/listLayout';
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

let undoListLayout: () => void;
beforeEach(() => {
  undoListLayout = installListLayout();
});
afterEach(() => undoListLayout());

/** A plan of `count` nodes; every third has time-dependent rates, so rows differ in height. */
function bigPlan(count: number): NodeView[] {
  return Array.from({ length: count }, (_, index) => ({
    ...node(`n${index}`, `Node ${index}`, 'JP'),
    ...(index % 3 === 0 ? { rateSource: 'dynamic' as const, rateText: 'Peak', dynamicRateRules: [{ period: '00:00-08:00', rateText: '0.5x' }] } : {}),
  }));
}

const list = () => screen.getByRole('group', { name: 'Node list' });
const rowOf = (name: string) => screen.getByRole('button', { name: `Select node ${name}` }).parentElement as HTMLElement;
const rowTop = (row: HTMLElement) => Number(/translateY\(([\d.]+)px\)/.exec(row.style.transform)?.[1]);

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

  it('draws the rows near the view, and centres and focuses the selected one once per opening', async () => {
    // The list re-centres the chosen row as rows get measured for five seconds of the window's
    // clock, and a loaded machine can spend that on drawing the first rows here: the clock runs
    // slow in this test so that the re-centring itself is what is checked.
    const realNow = window.performance.now.bind(window.performance);
    const start = realNow();
    const slowClock = vi.spyOn(window.performance, 'now').mockImplementation(() => start + (realNow() - start) / 20);
    onTestFinished(() => slowClock.mockRestore());
    const user = userEvent.setup();
    renderNodes({ nodes: bigPlan(1000), selectedNodeId: 'n700' });
    // The offset comes from the rows before it, measured or estimated, not from laying them out:
    // once the rows around it are measured, the selected row sits in the middle of the view.
    await waitFor(() => {
      const row = rowOf('Node 700');
      expect(rowTop(row) + rowHeight(row) / 2 - list().scrollTop).toBe(LIST_VIEW_HEIGHT / 2);
    });
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Select node Node 700');
    expect(cards().length).toBeLessThan(40);

    // A search and its end do not scroll to it again.
    act(() => list().scrollTo({ top: 0 }));
    await user.click(screen.getByRole('button', { name: 'Search nodes' }));
    await user.type(screen.getByRole('searchbox'), 'zz');
    expect(screen.getByText('No matching nodes')).toBeTruthy();
    await user.clear(screen.getByRole('searchbox'));
    await waitFor(() => expect(rowOf('Node 0')).toBeTruthy());
    expect(list().scrollTop).toBe(0);
  });

  it('reaches every row: by scrolling, and by the keyboard from the focused one', async () => {
    const user = userEvent.setup();
    renderNodes({ nodes: bigPlan(1000), selectedNodeId: 'n700' });
    await waitFor(() => expect(document.activeElement?.getAttribute('aria-label')).toBe('Select node Node 700'));
    await user.tab();
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Select node Node 701');

    // The focused card stays drawn when the list scrolls far away from it.
    act(() => list().scrollTo({ top: 0 }));
    await waitFor(() => expect(rowOf('Node 0')).toBeTruthy());
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Select node Node 701');

    act(() => list().scrollTo({ top: Number.MAX_SAFE_INTEGER }));
    // Once measured, the last row ends at the bottom of the list, above the list's bottom room.
    await waitFor(() => {
      const last = rowOf('Node 999');
      const totalHeight = parseFloat((list().firstElementChild as HTMLElement).style.height);
      expect(totalHeight - (rowTop(last) + rowHeight(last))).toBe(18);
    });
  });

  it('says so when the plan has no nodes', () => {
    renderNodes({ nodes: [] });
    expect(screen.getByRole('group', { name: 'Node list' }).className).toBe('nodes-list nodes-list--empty');
    expect(screen.getByText('No nodes yet')).toBeTruthy();
  });
});
