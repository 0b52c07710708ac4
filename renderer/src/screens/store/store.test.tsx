import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { IpcResponse } from '../../bridge/types';
import { deferred, installFakeCore, ok } from '../../testing/fakeCore';
import { renderPage } from '../../testing/renderPage';
import { sanitizeDescription } from './sanitizeDescription';
import { averageMonthlyPrice, orderPid, StoreScreen, type StoreScreenProps } from './StoreScreen';

describe('product descriptions', () => {
  it('keep text formatting and web links, and lose everything that could run, load or navigate', () => {
    const cases: Array<[string, string]> = [
      ['<p>Fast <strong>and</strong> <em>wide</em></p><ul><li>one</li></ul>', '<p>Fast <strong>and</strong> <em>wide</em></p><ul><li>one</li></ul>'],
      ['<p onclick="steal()">Hi</p><script>steal()</script>', '<p>Hi</p>'],
      ['<img src="x" onerror="steal()">text', 'text'],
      ['<a href="javascript:steal()">x</a>', '<a rel="noopener noreferrer">x</a>'],
      ['<a href="clientarea.php">x</a>', '<a rel="noopener noreferrer">x</a>'],
      [
        '<a href="https://site.example/a" target="_blank" class="notice-card-layer">x</a>',
        '<a href="https://site.example/a" rel="noopener noreferrer">x</a>',
      ],
      ['<iframe src="https://site.example"></iframe><form><input name="p"></form><style>*{}</style>ok', 'ok'],
      ['<div style="position:fixed" id="root">boxed</div>', '<div>boxed</div>'],
      ['<svg><a href="https://x.example"><text>t</text></a></svg>', ''],
    ];
    for (const [html, expected] of cases) {
      expect(sanitizeDescription(html), html).toBe(expected);
    }
  });

  it('open their links only in the browser, never in the window', async () => {
    const user = userEvent.setup();
    const core = installFakeCore({ 'app:openExternal': () => ok(null) });
    const product = { pid: 1, name: 'P', description: '<p><a href="https://help.example/plans">Compare</a> <a href="mailto:x@y.z">Mail</a></p>' };
    renderPage(<StoreScreen products={[product]} isLoading={false} errorMessage={null} onRetry={vi.fn()} onBack={vi.fn()} />);
    const link = screen.getByRole('link', { name: 'Compare' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(core.callsOf('app:openExternal').map((call) => call.payload)).toEqual([{ url: 'https://help.example/plans' }]));
    // A link the sanitiser emptied does nothing at all.
    await user.click(screen.getByText('Mail'));
    expect(core.callsOf('app:openExternal')).toHaveLength(1);
  });
});

function renderStore(overrides: Partial<StoreScreenProps> = {}) {
  const props: StoreScreenProps = { products: [], isLoading: false, errorMessage: null, onRetry: vi.fn(), onBack: vi.fn(), ...overrides };
  return { props, ...renderPage(<StoreScreen {...props} />) };
}

describe('StoreScreen', () => {
  it('reads the price and the order number strictly', () => {
    expect(averageMonthlyPrice({ average_monthly_price: 9.5, pricing: { USD: {}, EUR: {} } })).toEqual({ price: '9.50', unit: 'USD' });
    expect(averageMonthlyPrice({ average_monthly_price: ' 3.2 ', pricing: { CNY: {} } })).toEqual({ price: '3.20', unit: 'CNY' });
    expect(averageMonthlyPrice({ average_monthly_price: 9.5 })).toBeNull();
    expect(averageMonthlyPrice({ average_monthly_price: 9.5, pricing: {} })).toBeNull();
    expect(averageMonthlyPrice({ average_monthly_price: 'soon', pricing: { USD: {} } })).toBeNull();
    expect([orderPid({ pid: '12' }), orderPid({ pid: 1.5 }), orderPid({ pid: 0 }), orderPid({ pid: 'x' }), orderPid({})]).toEqual([
      12,
      null,
      null,
      null,
      null,
    ]);
  });

  it('shows loading, a failure with retry, and an empty catalogue', async () => {
    const user = userEvent.setup();
    const { rerender, props } = renderStore({ isLoading: true });
    expect(screen.getByRole('status', { name: 'Loading products' })).toBeTruthy();
    rerender(<StoreScreen {...props} isLoading={false} errorMessage="Server down" />);
    expect(screen.getByText('Server down')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Try again' }));
    expect(props.onRetry).toHaveBeenCalledTimes(1);
    rerender(<StoreScreen {...props} isLoading={false} />);
    expect(screen.getByText('Nothing on sale')).toBeTruthy();
  });

  it('names each product in the page language, and orders it through a signed-in cart link', async () => {
    const user = userEvent.setup();
    const replies = [deferred<IpcResponse>(), deferred<IpcResponse>()];
    let call = 0;
    const core = installFakeCore({ 'auth:getAutoAuth': () => replies[call++].promise });
    renderStore({
      products: [
        { pid: 4, name: 'Plain', translations: { english: { name: ' ' }, chinese: { name: '中文名', description: '<p>说明</p>' } } },
        { pid: '5', name: '  ', description: '  ', average_monthly_price: 24, pricing: { USD: {} } },
        { name: 'No id' },
      ],
    });
    const first = screen.getByRole('article', { name: 'Product 中文名' });
    expect(within(first).getByText('说明')).toBeTruthy();
    const second = screen.getByRole('article', { name: 'Product Unnamed product' });
    expect(within(second).getByText('No product description available.')).toBeTruthy();
    expect(within(second).getByText('Avg/mo 24.00 USD')).toBeTruthy();

    await user.click(within(first).getByRole('button', { name: 'Order this product' }));
    expect(within(first).getByRole('button', { name: 'Opening the order page...' })).toHaveProperty('disabled', true);
    // A second order moves the pending mark; the first order's end then leaves it alone.
    await user.click(within(second).getByRole('button', { name: 'Order this product' }));
    expect(within(first).getByRole('button', { name: 'Order this product' })).toHaveProperty('disabled', false);
    replies[0].resolve(ok(null));
    await waitFor(() => expect(core.callsOf('auth:getAutoAuth')).toHaveLength(2));
    expect(within(second).getByRole('button', { name: 'Opening the order page...' })).toBeTruthy();
    replies[1].reject(new Error('bridge gone'));
    await waitFor(() => expect(within(second).getByRole('button', { name: 'Order this product' })).toHaveProperty('disabled', false));
    expect(core.callsOf('auth:getAutoAuth').map((entry) => entry.payload)).toEqual([
      { redirectPath: 'cart.php?a=add&pid=4' },
      { redirectPath: 'cart.php?a=add&pid=5' },
    ]);

    // Without an order number the button does nothing.
    await user.click(within(screen.getByRole('article', { name: 'Product No id' })).getByRole('button'));
    expect(core.callsOf('auth:getAutoAuth')).toHaveLength(2);
  });
});
