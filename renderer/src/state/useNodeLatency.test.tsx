import { act, renderHook } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IpcResponse, VpnState } from '../bridge/types';
import { lookupText } from '../i18n/lookup';
import { deferred, fail, installFakeCore, ok, type ChannelHandler } from '../testing/fakeCore';
import { advance } from '../testing/timers';
import { buildNodeList, type NodeLatencyById, type NodeView } from './nodeRecords';
import { latencyValue, useNodeLatency } from './useNodeLatency';

const NOW = Date.parse('2026-05-15T10:00:00Z');
const NODES = buildNodeList([{ node: Array.from({ length: 12 }, (_, index) => ({ id: `n${index + 1}` })) }], {}, null);

interface HarnessProps {
  isNodesView: boolean;
  vpnState: VpnState;
}

function mountLatency(handlers: Record<string, ChannelHandler>, props: Partial<HarnessProps> = {}) {
  const core = installFakeCore({ 'settings:get': () => ok({ latencyTestMode: 'connect', language: 'en-US' }), ...handlers });
  const isMountedRef = { current: true };
  const setLocale = vi.fn();
  let current: HarnessProps = { isNodesView: true, vpnState: 'connected', ...props };
  const hook = renderHook(
    (harness: HarnessProps) => {
      const [nodes, setNodes] = useState(NODES);
      const [selectedNode, setSelectedNode] = useState<NodeView | null>(NODES[10]);
      const [rootResults, setRootResults] = useState<NodeLatencyById>({});
      const latency = useNodeLatency({
        isMountedRef,
        isNodesView: harness.isNodesView,
        locale: 'en-US',
        nodes,
        setLocale,
        setNodeLatencyById: setRootResults,
        setNodes,
        setSelectedNode,
        t: (key, values) => lookupText('en-US', key, values),
        vpnState: harness.vpnState,
      });
      return { latency, nodes, selectedNode, rootResults };
    },
    { initialProps: current },
  );
  const change = (next: Partial<HarnessProps>) => {
    current = { ...current, ...next };
    hook.rerender(current);
  };
  return { core, result: hook.result, change, setLocale, isMountedRef, unmount: hook.unmount };
}

/** A latency test reply per request, released by the test. */
function scriptedBatches() {
  const pending: Array<ReturnType<typeof deferred<IpcResponse>>> = [];
  return {
    pending,
    handler: () => {
      const reply = deferred<IpcResponse>();
      pending.push(reply);
      return reply.promise;
    },
  };
}

const batchReply = (mode: string, results: Array<[string, unknown]>) =>
  ok({ mode, results: results.map(([nodeId, latencyMs]) => ({ nodeId, latencyMs })) });

const idsOf = (payload: unknown) => (payload as { nodeIds: string[] }).nodeIds;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('latency values', () => {
  it.each<[unknown, number | null]>([
    [12.6, 13],
    [0.4, null],
    [0.5, 1],
    [1, 1],
    [0, null],
    [-3, null],
    ['120', null],
    [Number.NaN, null],
    [null, null],
  ])('%s gives %s', (value, expected) => {
    expect(latencyValue(value)).toBe(expected);
  });
});

describe('test mode and language', () => {
  it('reads the stored settings at mount and each time the node list is shown', async () => {
    const { core, result, change, setLocale } = mountLatency(
      { 'settings:get': () => ok({ latencyTestMode: 'tcp', language: 'ru-RU' }) },
      { isNodesView: false },
    );
    await advance();
    expect(result.current.latency.nodeLatencyTestMode).toBe('tcp');
    expect(setLocale).toHaveBeenCalledWith('ru-RU');
    change({ isNodesView: true });
    change({ isNodesView: false });
    change({ isNodesView: true });
    await advance();
    expect(core.callsOf('settings:get')).toHaveLength(3);
  });

  it.each<[string, VpnState, boolean]>([
    ['connect', 'disconnected', true],
    ['connect', 'connecting', true],
    ['connect', 'connected', false],
    ['tcp', 'connected', true],
    ['tcp', 'disconnected', false],
  ])('mode %s while %s: disabled %s', async (latencyTestMode, vpnState, disabled) => {
    const { core, result } = mountLatency({ 'settings:get': () => ok({ latencyTestMode }) }, { vpnState });
    await advance();
    expect(result.current.latency.isNodeLatencyTestDisabled).toBe(disabled);
    if (disabled) {
      await act(() => result.current.latency.testNodeLatencies());
      expect(core.callsOf('nodeLatency:test')).toHaveLength(0);
    }
  });
});

describe('a latency run', () => {
  it('tests 12 nodes in requests of 5, 5 and 2 ids, one at a time, and uploads a "connect" run', async () => {
    const batches = scriptedBatches();
    const { core, result } = mountLatency({ 'nodeLatency:test': batches.handler, 'nodeLatency:uploadResults': () => ok(null) });
    await advance();
    act(() => {
      void result.current.latency.testNodeLatencies();
      void result.current.latency.testNodeLatencies();
    });
    expect(result.current.latency.isNodeLatencyTesting).toBe(true);
    expect(batches.pending).toHaveLength(1);

    batches.pending[0].resolve(
      batchReply('connect', [
        ['n1', 12.6],
        [' n2 ', 80],
        ['n3', 0],
        ['', 5],
        ['n4', 40],
        ['n4', 41],
      ]),
    );
    await advance();
    // Each batch shows at once, on the list and on the selected node.
    expect(result.current.nodes.slice(0, 5).map((node) => node.latencyMs)).toEqual([13, 80, null, 41, null]);
    expect(result.current.nodes[0].latencyMode).toBe('connect');
    expect(batches.pending).toHaveLength(2);

    batches.pending[1].resolve(batchReply('connect', [['n6', 100]]));
    await advance();
    batches.pending[2].resolve(
      batchReply('connect', [
        ['n11', 300],
        ['n12', null],
      ]),
    );
    await advance();

    expect(core.callsOf('nodeLatency:test').map((call) => idsOf(call.payload))).toEqual([
      ['n1', 'n2', 'n3', 'n4', 'n5'],
      ['n6', 'n7', 'n8', 'n9', 'n10'],
      ['n11', 'n12'],
    ]);
    expect(result.current.selectedNode).toMatchObject({ id: 'n11', latencyMs: 300, latencyMode: 'connect' });
    expect(result.current.rootResults).toEqual(result.current.latency.nodeLatencyById);
    expect(Object.keys(result.current.rootResults)).toEqual(['n1', 'n2', 'n3', 'n4', 'n6', 'n11', 'n12']);
    expect(core.callsOf('nodeLatency:uploadResults').map((call) => call.payload)).toEqual([
      { tested_at: NOW, latencies: { n1: 13, n2: 80, n3: null, n4: 41, n6: 100, n11: 300, n12: null } },
    ]);
    expect(result.current.latency).toMatchObject({ isNodeLatencyTesting: false, nodeLatencyStatusMessage: null });
  });

  it.each<[string, string[], Array<Array<[string, unknown]>>, unknown[], string | null]>([
    ['a "tcp" run is never uploaded', ['tcp', 'tcp', 'tcp'], [[['n1', 20]], [], []], [], null],
    ['a run whose modes differ is not uploaded', ['connect', 'tcp', 'connect'], [[['n1', 20]], [['n6', 30]], []], [], null],
    [
      'no latency at all: the message, and in "connect" an upload of nulls',
      ['connect', 'connect', 'connect'],
      [[['n1', null]], [], [['n12', 0]]],
      [{ tested_at: NOW, latencies: { n1: null, n12: null } }],
      'No latency data came back through the VPN tunnel. Reconnect the VPN or choose another node, then test again.',
    ],
    [
      'no latency in "tcp": the text that points to Connect mode',
      ['tcp', 'tcp', 'tcp'],
      [[['n1', null]], [], []],
      [],
      'No latency data returned. Try Connect mode or check node reachability.',
    ],
    [
      'no results at all: an empty upload',
      ['connect', 'connect', 'connect'],
      [[], [], []],
      [{ tested_at: NOW, latencies: {} }],
      'No latency data came back through the VPN tunnel. Reconnect the VPN or choose another node, then test again.',
    ],
  ])('%s', async (_name, modes, results, uploads, message) => {
    // The core picks each request's mode; the page's mode only has to let the button work.
    const settingsMode = modes[0];
    let request = 0;
    const { core, result } = mountLatency(
      {
        'settings:get': () => ok({ latencyTestMode: settingsMode }),
        'nodeLatency:test': () => {
          const index = request++;
          return batchReply(modes[index], results[index]);
        },
        'nodeLatency:uploadResults': () => ok(null),
      },
      { vpnState: settingsMode === 'tcp' ? 'disconnected' : 'connected' },
    );
    await advance();
    await act(() => result.current.latency.testNodeLatencies());
    expect(core.callsOf('nodeLatency:uploadResults').map((call) => call.payload)).toEqual(uploads);
    expect(result.current.latency.nodeLatencyStatusMessage).toBe(message);
  });

  it('stops at a failed batch: its message, earlier batches shown but not stored or uploaded', async () => {
    let request = 0;
    const { core, result } = mountLatency({
      'nodeLatency:test': () => (request++ === 0 ? batchReply('connect', [['n1', 50]]) : fail('LATENCY_TEST_FAILED', 'Latency test failed')),
    });
    await advance();
    await act(() => result.current.latency.testNodeLatencies());
    expect(core.callsOf('nodeLatency:test')).toHaveLength(2);
    expect(result.current.nodes[0].latencyMs).toBe(50);
    expect(result.current.latency).toMatchObject({
      nodeLatencyById: {},
      isNodeLatencyTesting: false,
      nodeLatencyStatusMessage: 'Latency test failed',
    });
    expect(result.current.rootResults).toEqual({});
  });

  it('says an unknown error happened when a request is rejected', async () => {
    const { result } = mountLatency({ 'nodeLatency:test': () => Promise.reject(new Error('gone')) });
    await advance();
    await act(() => result.current.latency.testNodeLatencies());
    expect(result.current.latency).toMatchObject({ isNodeLatencyTesting: false, nodeLatencyStatusMessage: 'An unknown error occurred.' });
  });

  it('drops an obsolete run: the batch in flight finishes but nothing more is written or sent', async () => {
    const batches = scriptedBatches();
    const { core, result } = mountLatency({ 'nodeLatency:test': batches.handler });
    await advance();
    let run!: Promise<void>;
    act(() => {
      run = result.current.latency.testNodeLatencies();
    });
    // Another plan was chosen.
    act(() => result.current.latency.invalidateNodeLatencyTest());
    expect(result.current.latency).toMatchObject({ isNodeLatencyTesting: false, nodeLatencyStatusMessage: null });
    batches.pending[0].resolve(batchReply('connect', [['n1', 50]]));
    await act(() => run);
    expect(core.callsOf('nodeLatency:test')).toHaveLength(1);
    expect(result.current.nodes[0].latencyMs).toBeNull();
    expect(result.current.latency.isNodeLatencyTesting).toBe(false);
  });

  it('clears all results on reset, here and at the root', async () => {
    const { result } = mountLatency({
      'nodeLatency:test': () => batchReply('connect', [['n1', 50]]),
      'nodeLatency:uploadResults': () => ok(null),
    });
    await advance();
    await act(() => result.current.latency.testNodeLatencies());
    expect(result.current.rootResults).toEqual({ n1: { latencyMs: 50, mode: 'connect' } });
    act(() => result.current.latency.resetNodeLatencyState());
    expect(result.current.latency.nodeLatencyById).toEqual({});
    expect(result.current.rootResults).toEqual({});
  });
});
