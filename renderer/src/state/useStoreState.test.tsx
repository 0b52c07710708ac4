import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { IpcResponse } from '../bridge/types';
import { lookupText } from '../i18n/lookup';
import { deferred, fail, installFakeCore, ok, type ChannelHandler } from '../testing/fakeCore';
import { useStoreState } from './useStoreState';

function mountStore(handler: ChannelHandler) {
  const core = installFakeCore({ 'product:list': handler });
  const hook = renderHook(() =>
    useStoreState({ isMountedRef: { current: true }, locale: 'en-US', t: (key, values) => lookupText('en-US', key, values) }),
  );
  return { core, result: hook.result };
}

describe('useStoreState', () => {
  it('sends one request for openings that overlap, and reloads on the next opening', async () => {
    const reply = deferred<IpcResponse>();
    const { core, result } = mountStore(() => reply.promise);
    act(() => result.current.openStore('products'));
    act(() => result.current.openStore('home'));
    expect(result.current).toMatchObject({ isStoreLoading: true, storeBackView: 'home' });
    reply.resolve(ok({ products: [{ pid: 1 }] }));
    await act(() => result.current.loadStoreProducts());
    expect(result.current).toMatchObject({ isStoreLoading: false, storeProducts: [{ pid: 1 }], storeLoadErrorMessage: null });
    expect(core.callsOf('product:list')).toHaveLength(1);
    core.on('product:list', () => ok({ products: [] }));
    await act(async () => result.current.openStore('home'));
    expect(core.callsOf('product:list')).toHaveLength(2);
  });

  it.each<[string, ChannelHandler, unknown[], string | null]>([
    ['products that are not a list', () => ok({ products: { pid: 1 } }), [], null],
    ['a failed reply shows its error text', () => fail('API_SOMETHING', 'The shop is closed'), [], 'The shop is closed'],
    ['a rejected call', () => Promise.reject(new Error('gone')), [], 'Unable to load product list. Please try again later.'],
  ])('%s', async (_name, handler, products, message) => {
    const { result } = mountStore(handler);
    await act(() => result.current.loadStoreProducts());
    expect(result.current).toMatchObject({ isStoreLoading: false, storeProducts: products, storeLoadErrorMessage: message });
  });

  it('lets a reset forget a running load, whose late answer then fills nothing', async () => {
    const reply = deferred<IpcResponse>();
    const { core, result } = mountStore(() => reply.promise);
    let load!: Promise<void>;
    act(() => {
      load = result.current.loadStoreProducts();
    });
    act(() => result.current.resetStoreState());
    reply.resolve(ok({ products: [{ pid: 1, name: 'the previous account' }] }));
    await act(() => load);
    expect(result.current).toMatchObject({ storeProducts: [], isStoreLoading: false, storeBackView: 'home' });
    core.on('product:list', () => ok({ products: [{ pid: 2 }] }));
    await act(() => result.current.loadStoreProducts());
    expect(result.current.storeProducts).toEqual([{ pid: 2 }]);
  });
});
