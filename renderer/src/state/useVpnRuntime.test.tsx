import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IpcResponse } from '../bridge/types';
import { deferred, fail, installFakeCore, ok, type ChannelHandler, type FakeCore } from '../testing/fakeCore';
import { advance } from '../testing/timers';
import { useVpnRuntime, type VpnRuntimeInputs } from './useVpnRuntime';

const NOW = Date.parse('2026-05-15T10:00:00Z');
const status = (state: string, connectedAtMs: number | null = null) => ({ state, detail: null, connectedAtMs });

function mountVpn(
  handlers: Record<string, ChannelHandler>,
  inputs: Partial<VpnRuntimeInputs> = {},
  beforeMount: (core: FakeCore) => void = () => {},
) {
  const core = installFakeCore({
    'vpn:getStatus': () => ok(status('disconnected')),
    'singboxDownload:getStatus': () => ok({ isDownloading: false }),
    ...handlers,
  });
  beforeMount(core);
  let props: VpnRuntimeInputs = {
    isHomeView: true,
    isMountedRef: { current: true },
    isRendererVisible: true,
    selectedNodeId: null,
    ...inputs,
  };
  const hook = renderHook((current: VpnRuntimeInputs) => useVpnRuntime(current), { initialProps: props });
  const change = (next: Partial<VpnRuntimeInputs>) => {
    props = { ...props, ...next };
    hook.rerender(props);
  };
  return { core, result: hook.result, change, unmount: hook.unmount };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('status and connected time', () => {
  it('subscribes before it reads the status, and counts the connected time', async () => {
    let subscribedFirst = false;
    const { core, result } = mountVpn({}, { isHomeView: false }, (fake) =>
      fake.on('vpn:getStatus', () => {
        subscribedFirst = fake.listenerCount('vpn:onStatus') === 1;
        return ok(status('connected', NOW - 5000));
      }),
    );
    await advance();
    expect(subscribedFirst).toBe(true);
    expect(result.current).toMatchObject({ vpnState: 'connected', connectedDurationSeconds: 5 });
    await advance(3000);
    expect(result.current.connectedDurationSeconds).toBe(8);

    act(() => core.emit('vpn:onStatus', { ...status('disconnected'), ts: 1 }));
    expect(result.current).toMatchObject({ vpnState: 'disconnected', connectedDurationSeconds: 0 });
  });

  it('keeps counting from the first "connected" that came without a time', async () => {
    const { core, result } = mountVpn({}, { isHomeView: false });
    await advance();
    act(() => core.emit('vpn:onStatus', status('connected')));
    await advance(4000);
    act(() => core.emit('vpn:onStatus', status('connected')));
    await advance(2000);
    expect(result.current.connectedDurationSeconds).toBe(6);
  });

  it('stops listening when it goes away', async () => {
    const { core, unmount } = mountVpn({});
    await advance();
    expect(core.listenerCount('vpn:onStatus')).toBe(1);
    expect(core.listenerCount('singboxDownload:onStatus')).toBe(1);
    unmount();
    await advance();
    expect(core.listenerCount('vpn:onStatus')).toBe(0);
    expect(core.listenerCount('singboxDownload:onStatus')).toBe(0);
  });

  it('shows the download dialog while the core downloads sing-box', async () => {
    const { core, result } = mountVpn({ 'singboxDownload:getStatus': () => ok({ isDownloading: true }) });
    await advance();
    expect(result.current.isSingboxDownloadDialogOpen).toBe(true);
    act(() => core.emit('singboxDownload:onStatus', { isDownloading: false, ts: 1 }));
    expect(result.current.isSingboxDownloadDialogOpen).toBe(false);
  });
});

describe('a status reply beside the status events', () => {
  type Runtime = ReturnType<typeof useVpnRuntime>;
  const send: Record<string, ((runtime: Runtime) => Promise<unknown>) | null> = {
    'vpn:getStatus': null, // sent as the hook mounts
    'vpn:toggle': (runtime) => runtime.toggleVpnConnection(),
    'vpn:start': (runtime) => runtime.startVpnConnection(),
  };

  it.each([
    ['vpn:getStatus', 'after', 'connected'],
    ['vpn:toggle', 'after', 'connected'],
    ['vpn:start', 'after', 'connected'],
    ['vpn:toggle', 'before', 'disconnected'],
    ['vpn:start', 'before', 'disconnected'],
  ])('%s: with an event %s the call was sent, the page ends on "%s"', async (channel, when, ending) => {
    // The event says "connected"; the reply, answered last, says "disconnected".
    const reply = deferred<IpcResponse>();
    const { core, result } = mountVpn({ [channel]: () => reply.promise }, { isHomeView: false });
    await advance();
    const event = () => act(() => core.emit('vpn:onStatus', { ...status('connected', NOW), ts: 1 }));
    if (when === 'before') {
      event();
    }
    act(() => {
      void send[channel]?.(result.current);
    });
    if (when === 'after') {
      event();
    }
    await act(async () => reply.resolve(ok(status('disconnected'))));
    await advance();
    expect(result.current.vpnState).toBe(ending);
  });
});

describe('connect requests', () => {
  it('sends one toggle however often it is pressed, with the selected node', async () => {
    const reply = deferred<IpcResponse>();
    const { core, result } = mountVpn({ 'vpn:toggle': () => reply.promise }, { selectedNodeId: 'n7', isHomeView: false });
    await advance();
    act(() => {
      void result.current.toggleVpnConnection();
      void result.current.toggleVpnConnection();
    });
    expect(result.current.isVpnActionInFlight).toBe(true);
    reply.resolve(ok(status('connecting')));
    await advance();
    expect(core.callsOf('vpn:toggle').map((call) => call.payload)).toEqual([{ profileId: 'n7' }]);
    expect(result.current).toMatchObject({ vpnState: 'connecting', isVpnActionInFlight: false });
  });

  it.each<[string, ChannelHandler, boolean, string]>([
    ['a status reply', () => ok(status('connected', NOW)), true, 'connected'],
    ['a failed reply', () => fail('VPN_OPERATION_IN_PROGRESS'), false, 'error'],
    ['a rejected call', () => Promise.reject(new Error('gone')), false, 'error'],
  ])('start with %s', async (_name, handler, started, state) => {
    const { core, result } = mountVpn({ 'vpn:start': handler }, { isHomeView: false });
    await advance();
    let outcome!: boolean;
    await act(async () => {
      outcome = await result.current.startVpnConnection();
    });
    expect(outcome).toBe(started);
    expect(result.current).toMatchObject({ vpnState: state, isVpnActionInFlight: false });
    expect(core.callsOf('vpn:start')[0].payload).toEqual({ profileId: 'default' });
  });

  it('starts with the given node before the selected one, and never twice at a time', async () => {
    const reply = deferred<IpcResponse>();
    const { core, result } = mountVpn({ 'vpn:start': () => reply.promise }, { selectedNodeId: 'n7', isHomeView: false });
    await advance();
    let second!: Promise<boolean>;
    act(() => {
      void result.current.startVpnConnection('n9');
      second = result.current.startVpnConnection();
    });
    expect(await second).toBe(false);
    reply.resolve(ok(status('connecting')));
    await advance();
    expect(core.callsOf('vpn:start').map((call) => call.payload)).toEqual([{ profileId: 'n9' }]);
  });

  it('offers the runtime download once per page life', async () => {
    const { core, result } = mountVpn(
      {
        'vpn:toggle': () => fail('WINDOWS_DOTNET_RUNTIME_MISSING', 'missing', { downloadUrl: '  https://example.test/runtime  ' }),
        'vpn:start': () => fail('WINDOWS_DOTNET_RUNTIME_MISSING'),
        'app:openExternal': () => ok(null),
      },
      { isHomeView: false },
    );
    await advance();
    await act(() => result.current.toggleVpnConnection());
    expect(result.current).toMatchObject({ vpnState: 'error', isWindowsDotNetRuntimeDialogOpen: true });
    await act(() => result.current.openWindowsDotNetRuntimeDownload());
    expect(core.callsOf('app:openExternal').map((call) => call.payload)).toEqual([{ url: 'https://example.test/runtime' }]);
    expect(result.current).toMatchObject({ isWindowsDotNetRuntimeDialogOpen: false, isWindowsDotNetRuntimeDialogConfirming: false });

    await act(async () => {
      await result.current.startVpnConnection();
    });
    expect(result.current.isWindowsDotNetRuntimeDialogOpen).toBe(false);
  });

  it('falls back to the official runtime page when the error names none', async () => {
    const { core, result } = mountVpn(
      { 'vpn:toggle': () => fail('WINDOWS_DOTNET_RUNTIME_MISSING'), 'app:openExternal': () => Promise.reject(new Error('gone')) },
      { isHomeView: false },
    );
    await advance();
    await act(() => result.current.toggleVpnConnection());
    await act(() => result.current.openWindowsDotNetRuntimeDownload());
    expect(core.callsOf('app:openExternal')[0].payload).toEqual({ url: 'https://dotnet.microsoft.com/download/dotnet/8.0/runtime' });
    expect(result.current.isWindowsDotNetRuntimeDialogOpen).toBe(false);
  });
});

describe('the notice of a failed start', () => {
  it("keeps a page start's error until the next start or another plan", async () => {
    const replies: Array<() => Promise<IpcResponse> | IpcResponse> = [
      () => fail('SINGBOX_SELECTED_NODE_UNUSABLE', 'no node'),
      () => fail('VPN_TUNNEL_IN_USE', 'Another VPN is running: wg0'),
    ];
    const second = deferred<IpcResponse>();
    const { core, result, change } = mountVpn(
      { 'vpn:start': () => replies.shift()!(), 'vpn:toggle': () => second.promise },
      { isHomeView: false, selectedPackage: { sid: 1 } },
    );
    await advance();
    expect(result.current.startFailure).toBeNull();
    await act(async () => {
      await result.current.startVpnConnection();
    });
    expect(result.current.startFailure).toEqual({ code: 'SINGBOX_SELECTED_NODE_UNUSABLE', message: 'no node' });
    // The core's own "error" and what follows it keep the reason.
    act(() => core.emit('vpn:onStatus', { ...status('error'), ts: 1 }));
    act(() => core.emit('vpn:onStatus', { ...status('disconnected'), ts: 2 }));
    change({ selectedPackage: { sid: 1, package_name: 'refreshed' } });
    expect(result.current.startFailure?.code).toBe('SINGBOX_SELECTED_NODE_UNUSABLE');
    change({ selectedPackage: { sid: 2 } });
    expect(result.current.startFailure).toBeNull();

    await act(async () => {
      await result.current.startVpnConnection();
    });
    expect(result.current.startFailure?.code).toBe('VPN_TUNNEL_IN_USE');
    // The next start clears it while it runs.
    act(() => {
      void result.current.toggleVpnConnection();
    });
    expect(result.current.startFailure).toBeNull();
    second.resolve(ok(status('connecting')));
    await advance();
    expect(result.current.startFailure).toBeNull();
  });

  it('tells an "error" status without a code, also at mount, and keeps other actions silent', async () => {
    const { core, result } = mountVpn(
      { 'vpn:getStatus': () => ok(status('error')), 'vpn:toggle': () => fail('VPN_STOP_FAILED') },
      { isHomeView: false },
    );
    await advance();
    expect(result.current.startFailure).toEqual({ code: null, message: '' });
    act(() => core.emit('vpn:onStatus', { ...status('connected', NOW), ts: 1 }));
    expect(result.current.startFailure).toBeNull();
    // A failed stop says nothing of its own.
    await act(() => result.current.toggleVpnConnection());
    expect(result.current).toMatchObject({ vpnState: 'error', startFailure: null });
    // An "error" that the core reports later, with no start of the page's own.
    act(() => core.emit('vpn:onStatus', { ...status('error'), ts: 2 }));
    expect(result.current.startFailure).toEqual({ code: null, message: '' });
    act(() => result.current.resetVpnState());
    expect(result.current.startFailure).toBeNull();
  });
});

describe('traffic', () => {
  /** A connected page whose traffic replies come from a script, one per poll. */
  async function connectedWithTraffic(replies: Array<unknown | (() => Promise<IpcResponse>)>, inputs: Partial<VpnRuntimeInputs> = {}) {
    const mounted = mountVpn(
      {
        'vpn:getStatus': () => ok(status('connected', NOW)),
        'vpn:getTraffic': () => {
          const next = replies.shift();
          return typeof next === 'function' ? (next as () => Promise<IpcResponse>)() : ok(next);
        },
      },
      inputs,
    );
    await advance();
    return mounted;
  }
  const totals = (up: number, down: number, ts: number) => ({ uploadTotalBytes: up, downloadTotalBytes: down, ts });

  it('turns totals into rates: none from the first poll, one per later poll', async () => {
    const { core, result } = await connectedWithTraffic([
      totals(1000, 5000, NOW),
      totals(3000, 9000, NOW + 1000),
      // 200 ms later: divided by one second, not by 0.2.
      totals(3500, 9100, NOW + 1200),
      // The runtime restarted: totals went down, rates are 0.
      totals(10, 20, NOW + 2200),
      // A time that is not later gives no rate.
      totals(50, 60, NOW + 2200),
      { uploadTotalBytes: 'x', downloadTotalBytes: -5, ts: 0 },
    ]);
    expect(core.callsOf('vpn:getTraffic')).toHaveLength(1);
    expect(result.current.trafficSnapshot).toEqual(totals(1000, 5000, NOW));
    expect(result.current.trafficSamples).toEqual([]);
    await advance(5000);
    expect(result.current.trafficSamples).toEqual([
      { uploadRateBytes: 2000, downloadRateBytes: 4000, ts: NOW + 1000 },
      { uploadRateBytes: 500, downloadRateBytes: 100, ts: NOW + 1200 },
      { uploadRateBytes: 0, downloadRateBytes: 0, ts: NOW + 2200 },
      // Unreadable totals count as 0 and a missing time is the page's clock.
      { uploadRateBytes: 0, downloadRateBytes: 0, ts: NOW + 5000 },
    ]);
    expect(result.current.trafficSnapshot).toEqual(totals(0, 0, NOW + 5000));
  });

  it('draws the connected time and the traffic from one timer, which stops at the disconnect', async () => {
    const replies = Array.from({ length: 12 }, (_, index) => totals(index * 100, index * 200, NOW + index * 1000));
    const { core, result, change } = await connectedWithTraffic(replies);
    // Each tick sets the time and the figures together: the runtime card is drawn once a second.
    expect(vi.getTimerCount()).toBe(1);
    await advance(10_000);
    expect(core.callsOf('vpn:getTraffic')).toHaveLength(11);
    expect(result.current.connectedDurationSeconds).toBe(10);
    expect(result.current.trafficSnapshot).toEqual(totals(1000, 2000, NOW + 10_000));
    // Away from the home view the same timer counts the time alone.
    change({ isHomeView: false });
    expect(vi.getTimerCount()).toBe(1);
    await advance(2000);
    expect(result.current.connectedDurationSeconds).toBe(12);
    act(() => core.emit('vpn:onStatus', status('disconnected')));
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps the last 36 rate samples', async () => {
    const replies = Array.from({ length: 40 }, (_, index) => totals(index * 100, 0, NOW + index * 1000));
    const { result } = await connectedWithTraffic(replies);
    await advance(39_000);
    expect(result.current.trafficSamples).toHaveLength(36);
    expect(result.current.trafficSamples[0].ts).toBe(NOW + 4000);
    expect(result.current.trafficSamples[35].ts).toBe(NOW + 39_000);
  });

  it('polls only on the home view in a visible window, and no rate spans the time away', async () => {
    const replies = [totals(0, 0, NOW), totals(1000, 0, NOW + 1000), totals(9000, 0, NOW + 9000), totals(10_000, 0, NOW + 10_000)];
    const { core, result, change } = await connectedWithTraffic(replies);
    await advance(1000);
    expect(result.current.trafficSamples).toHaveLength(1);

    change({ isHomeView: false });
    await advance(3000);
    change({ isHomeView: true, isRendererVisible: false });
    await advance(3000);
    expect(core.callsOf('vpn:getTraffic')).toHaveLength(2);
    // What was drawn stays while away.
    expect(result.current.trafficSamples).toHaveLength(1);

    change({ isRendererVisible: true });
    await advance();
    expect(result.current.trafficSamples).toHaveLength(1);
    await advance(1000);
    expect(result.current.trafficSamples.map((sample) => sample.uploadRateBytes)).toEqual([1000, 1000]);
  });

  it('skips a poll while the previous one waits, and ignores a reply after leaving the home view', async () => {
    const slow = deferred<IpcResponse>();
    const { core, result, change } = await connectedWithTraffic([() => slow.promise, totals(1, 1, NOW + 1)]);
    await advance(3000);
    expect(core.callsOf('vpn:getTraffic')).toHaveLength(1);
    change({ isHomeView: false });
    slow.resolve(ok(totals(500, 500, NOW)));
    await advance();
    expect(result.current.trafficSnapshot).toEqual(totals(0, 0, NOW));
  });

  it('clears the traffic when the connection ends', async () => {
    const { core, result } = await connectedWithTraffic([totals(0, 0, NOW), totals(1000, 0, NOW + 1000)]);
    await advance(1000);
    expect(result.current.trafficSamples).toHaveLength(1);
    act(() => core.emit('vpn:onStatus', status('disconnected')));
    await advance(3000);
    expect(result.current).toMatchObject({
      trafficSnapshot: totals(0, 0, NOW + 1000),
      trafficSamples: [],
      connectedDurationSeconds: 0,
    });
    expect(core.callsOf('vpn:getTraffic')).toHaveLength(2);
  });

  it('resets to disconnected at sign-out, keeping the download dialog', async () => {
    const { core, result } = await connectedWithTraffic([totals(0, 0, NOW), totals(1000, 0, NOW + 1000)]);
    await advance(1000);
    act(() => core.emit('singboxDownload:onStatus', { isDownloading: true, ts: 1 }));
    act(() => result.current.resetVpnState());
    await advance();
    expect(result.current).toMatchObject({
      vpnState: 'disconnected',
      trafficSamples: [],
      connectedDurationSeconds: 0,
      isVpnActionInFlight: false,
      isSingboxDownloadDialogOpen: true,
    });
  });
});
