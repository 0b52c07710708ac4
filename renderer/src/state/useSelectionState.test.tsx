import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IpcResponse } from '../bridge/types';
import { deferred, fail, installFakeCore, ok, type ChannelHandler } from '../testing/fakeCore';
import { advance } from '../testing/timers';
import type { NodeLatencyById } from './nodeRecords';
import { useSelectionState, type SelectionStateInputs } from './useSelectionState';

const PLANS = [
  { sid: 10, node: [{ id: 'x1', name: 'X one' }] },
  {
    sid: 12,
    node: [
      { id: 'a', name: 'Alpha' },
      { id: 'b', name: 'Beta' },
    ],
  },
  { sid: 13 },
];
const ACCOUNT = { packages: PLANS, dynamicRateCases: {}, serverTimezone: null };

function mountSelection(handlers: Record<string, ChannelHandler>, { visible = false, latency = {} as NodeLatencyById } = {}) {
  const core = installFakeCore({ 'selection:set': () => ok(null), ...handlers });
  const onInvalidateNodeLatencyTest = vi.fn();
  const initialProps: SelectionStateInputs = {
    packages: PLANS,
    dynamicRateCases: {},
    serverTimezone: null,
    isMountedRef: { current: true },
    isRendererVisible: visible,
    nodeLatencyById: latency,
    nodeListFallbackTextRef: { current: { unnamedNode: 'Unnamed node', noTag: 'No tag' } },
    onInvalidateNodeLatencyTest,
  };
  const hook = renderHook((props: SelectionStateInputs) => useSelectionState(props), { initialProps });
  const setVisible = (isRendererVisible: boolean) => hook.rerender({ ...initialProps, isRendererVisible });
  return { core, onInvalidateNodeLatencyTest, result: hook.result, setVisible };
}

const shown = (current: ReturnType<typeof useSelectionState>) => ({
  mode: current.selectedModeKey,
  index: current.selectedPackageIndex,
  nodes: current.nodes.map((node) => node.id),
  node: current.selectedNodeId,
});

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('applying the stored selection to new account data', () => {
  const cases: Array<[string, ChannelHandler, ReturnType<typeof shown>]> = [
    [
      'a product id given as text, and its node',
      () => ok({ modeKey: 'mode.global', productSid: '12', nodeId: ' b ' }),
      { mode: 'mode.global', index: 1, nodes: ['a', 'b'], node: 'b' },
    ],
    [
      'a node the plan lacks: its first node',
      () => ok({ modeKey: 'mode.direct', productSid: 12, nodeId: 'zz' }),
      { mode: 'mode.direct', index: 1, nodes: ['a', 'b'], node: 'a' },
    ],
    [
      'a product no plan has: the first plan',
      () => ok({ modeKey: 'mode.split', productSid: 99 }),
      { mode: 'mode.split', index: 0, nodes: ['x1'], node: 'x1' },
    ],
    ['a plan without nodes', () => ok({ modeKey: 'mode.smart', productSid: 13 }), { mode: 'mode.smart', index: 2, nodes: [], node: null }],
    [
      'an unknown mode behaves as smart',
      () => ok({ modeKey: 'mode.fast', productSid: 10 }),
      { mode: 'mode.smart', index: 0, nodes: ['x1'], node: 'x1' },
    ],
    ['a failed read: the defaults', () => fail('APP_STORE_READ_FAILED'), { mode: 'mode.smart', index: 0, nodes: ['x1'], node: 'x1' }],
    ['a rejected read: the defaults', () => Promise.reject(new Error('gone')), { mode: 'mode.smart', index: 0, nodes: ['x1'], node: 'x1' }],
  ];
  it.each(cases)('%s', async (_name, handler, expected) => {
    const { core, onInvalidateNodeLatencyTest, result } = mountSelection({ 'selection:get': handler });
    await act(() => result.current.applyAuthenticatedSelectionState(ACCOUNT));
    expect(shown(result.current)).toEqual(expected);
    expect(onInvalidateNodeLatencyTest).toHaveBeenCalledOnce();
    // The stored selection is not overwritten until the user chooses something.
    expect(core.callsOf('selection:set')).toHaveLength(0);
  });

  it('resets to nothing selected', async () => {
    const { result } = mountSelection({ 'selection:get': () => ok({ modeKey: 'mode.global', productSid: 12 }) });
    await act(() => result.current.applyAuthenticatedSelectionState(ACCOUNT));
    act(() => result.current.resetSelectionState());
    expect(shown(result.current)).toEqual({ mode: 'mode.smart', index: 0, nodes: [], node: null });
  });
});

describe('the user choices', () => {
  it('change the page at once and send each change', async () => {
    const { core, onInvalidateNodeLatencyTest, result } = mountSelection(
      { 'selection:get': () => ok({ modeKey: 'mode.smart' }) },
      { latency: { a: { latencyMs: 120, mode: 'connect' } } },
    );
    await act(() => result.current.applyAuthenticatedSelectionState(ACCOUNT));
    onInvalidateNodeLatencyTest.mockClear();

    act(() => result.current.selectMode('mode.global'));
    act(() => result.current.selectPackage(1));
    expect(onInvalidateNodeLatencyTest).toHaveBeenCalledOnce();
    expect(result.current.nodes[0]).toMatchObject({ id: 'a', latencyMs: 120, latencyMode: 'connect' });
    act(() => result.current.selectNode(result.current.nodes[1]));
    act(() => result.current.selectPackage(2));
    act(() => result.current.selectPackage(7));
    expect(shown(result.current)).toEqual({ mode: 'mode.global', index: 2, nodes: [], node: null });
    expect(result.current.selectedPackage).toBe(PLANS[2]);
    expect(core.callsOf('selection:set').map((call) => call.payload)).toEqual([
      { modeKey: 'mode.global' },
      { productSid: 12, nodeId: 'a' },
      { nodeId: 'b' },
      { productSid: 13, nodeId: null },
    ]);
  });
});

describe('a choice the running VPN cannot serve', () => {
  it('tells the root which saved choices the running VPN cannot serve, with the choice shown before', async () => {
    // The running VPN serves plan 10 only; a save that changes nothing is answered without a verdict.
    let stored: Record<string, unknown> = { modeKey: 'mode.global', productSid: 10, nodeId: 'x1' };
    installFakeCore({
      'selection:get': () => ok(stored),
      'selection:set': (patch) => {
        const next = { ...stored, ...(patch as object) };
        const changed = JSON.stringify(next) !== JSON.stringify(stored);
        stored = next;
        return ok(changed && next.productSid !== 10 ? { ...next, runtimeConfigChanged: true } : next);
      },
    });
    const onRuntimeConfigChanged = vi.fn();
    const onRuntimeConfigServed = vi.fn();
    const { result } = renderHook(() =>
      useSelectionState({
        packages: PLANS,
        dynamicRateCases: {},
        serverTimezone: null,
        isMountedRef: { current: true },
        isRendererVisible: false,
        nodeLatencyById: {},
        nodeListFallbackTextRef: { current: { unnamedNode: 'Unnamed node', noTag: 'No tag' } },
        onInvalidateNodeLatencyTest: () => undefined,
        onRuntimeConfigChanged,
        onRuntimeConfigServed,
      }),
    );
    const verdicts = () => [onRuntimeConfigChanged.mock.calls.length, onRuntimeConfigServed.mock.calls.length];
    await act(() => result.current.applyAuthenticatedSelectionState(ACCOUNT));
    const running = result.current.selectedNode;
    act(() => result.current.selectMode('mode.split'));
    await advance();
    expect(verdicts()).toEqual([0, 1]);
    act(() => result.current.selectPackage(1));
    await advance();
    expect(verdicts()).toEqual([1, 1]);
    expect(onRuntimeConfigChanged).toHaveBeenLastCalledWith({ selectedPackage: PLANS[0], node: running });
    // The page keeps showing the choice the user made.
    expect(result.current.selectedPackage).toBe(PLANS[1]);
    // The same node once more changes nothing: no verdict, the running choice is still not served.
    act(() => result.current.selectNode(result.current.nodes[0]));
    await advance();
    expect(verdicts()).toEqual([1, 1]);
    act(() => result.current.selectPackage(0));
    await advance();
    expect(verdicts()).toEqual([1, 2]);
  });
});

describe('following the core', () => {
  it('applies announced changes while visible, drops them while hidden, and reads again on becoming visible', async () => {
    let stored: unknown = { modeKey: 'mode.smart', productSid: 12, nodeId: 'a' };
    const { core, onInvalidateNodeLatencyTest, result, setVisible } = mountSelection({ 'selection:get': () => ok(stored) }, { visible: true });
    await act(() => result.current.applyAuthenticatedSelectionState(ACCOUNT));
    expect(result.current.selectedNodeId).toBe('a');

    // The core echoes the page's own choice back; applying it again invalidates a running test.
    onInvalidateNodeLatencyTest.mockClear();
    act(() => result.current.selectNode(result.current.nodes[1]));
    act(() => core.emit('selection:onChange', { selection: { modeKey: 'mode.smart', productSid: 12, nodeId: 'b' }, ts: 1 }));
    expect(result.current.selectedNodeId).toBe('b');
    expect(onInvalidateNodeLatencyTest).toHaveBeenCalledOnce();

    setVisible(false);
    await advance();
    act(() => core.emit('selection:onChange', { selection: { modeKey: 'mode.direct', productSid: 10 }, ts: 2 }));
    expect(shown(result.current)).toEqual({ mode: 'mode.smart', index: 1, nodes: ['a', 'b'], node: 'b' });

    // A pick in the tray while hidden is caught up when the window shows again.
    stored = { modeKey: 'mode.direct', productSid: 10 };
    const readsBefore = core.callsOf('selection:get').length;
    setVisible(true);
    await advance();
    expect(core.callsOf('selection:get')).toHaveLength(readsBefore + 1);
    expect(shown(result.current)).toEqual({ mode: 'mode.direct', index: 0, nodes: ['x1'], node: 'x1' });
  });

  it('drops a read that a newer one overtook', async () => {
    const replies: Array<ReturnType<typeof deferred<IpcResponse>>> = [];
    const { result, setVisible } = mountSelection({
      'selection:get': () => {
        const reply = deferred<IpcResponse>();
        replies.push(reply);
        return reply.promise;
      },
    });
    let applied!: Promise<void>;
    act(() => {
      applied = result.current.applyAuthenticatedSelectionState(ACCOUNT);
    });
    setVisible(true);
    await advance();
    expect(replies).toHaveLength(2);
    replies[1].resolve(ok({ modeKey: 'mode.global', productSid: 12, nodeId: 'b' }));
    await advance();
    replies[0].resolve(ok({ modeKey: 'mode.direct', productSid: 10 }));
    await act(() => applied);
    expect(shown(result.current)).toEqual({ mode: 'mode.global', index: 1, nodes: ['a', 'b'], node: 'b' });
  });

  it('lets an announced change win over a read that was still under way', async () => {
    const reply = deferred<IpcResponse>();
    const { core, result } = mountSelection({ 'selection:get': () => reply.promise }, { visible: true });
    let applied!: Promise<void>;
    act(() => {
      applied = result.current.applyAuthenticatedSelectionState(ACCOUNT);
    });
    act(() => core.emit('selection:onChange', { selection: { modeKey: 'mode.split', productSid: 12, nodeId: 'b' } }));
    reply.resolve(ok({ modeKey: 'mode.direct', productSid: 10 }));
    await act(() => applied);
    expect(shown(result.current)).toEqual({ mode: 'mode.split', index: 1, nodes: ['a', 'b'], node: 'b' });
  });
});
