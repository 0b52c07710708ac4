import { useMemo, useRef, useState, type MouseEvent } from 'react';
import { localizedField } from '../../cards/planFormat';
import { StatusBlock } from '../../components/StatusBlock';
import { BackButton, TopBar } from '../../components/TopBar';
import { useI18n } from '../../i18n/I18nProvider';
import { isRecord, numberOf, trimmedText } from '../../lib/values';
import { linkAddressOf, sanitizeDescription } from './sanitizeDescription';

export interface StoreScreenProps {
  onBack: () => void;
  /** Catalogue products as the account service sent them. */
  products: readonly unknown[];
  isLoading: boolean;
  errorMessage: string | null;
  onRetry: () => unknown;
}

/** The price line's figures, or null when the product lacks a numeric price or a currency. */
export function averageMonthlyPrice(product: unknown): { price: string; unit: string } | null {
  if (!isRecord(product) || !Object.hasOwn(product, 'average_monthly_price')) {
    return null;
  }
  const price = numberOf(product.average_monthly_price);
  const pricing = product.pricing;
  if (price === null || !isRecord(pricing)) {
    return null;
  }
  const units = Object.keys(pricing);
  return units.length === 0 ? null : { price: price.toFixed(2), unit: units[0] };
}

/** A product's order number: only a positive whole number builds a cart address. */
export function orderPid(product: unknown): number | null {
  const pid = isRecord(product) ? numberOf(product.pid) : null;
  return pid !== null && Number.isSafeInteger(pid) && pid > 0 ? pid : null;
}

function Description({ html }: { html: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const clean = useMemo(() => sanitizeDescription(html), [html]);
  const followLink = (event: MouseEvent<HTMLDivElement>) => {
    const container = ref.current;
    if (!container || !(event.target instanceof Element) || !event.target.closest('a')) {
      return;
    }
    // Whatever the link, the window itself never navigates; web addresses open in the browser.
    event.preventDefault();
    const url = linkAddressOf(event.target, container);
    if (url !== null && event.type === 'click') {
      window.app.openExternal({ url }).catch(() => undefined);
    }
  };
  return (
    <div ref={ref} className="store-product-description" onClick={followLink} onAuxClick={followLink} dangerouslySetInnerHTML={{ __html: clean }} />
  );
}

/** The products on sale; ordering opens the account website's cart in the browser, signed in. */
export function StoreScreen({ onBack, products, isLoading, errorMessage, onRetry }: StoreScreenProps) {
  const { t, locale } = useI18n();
  const [pendingPid, setPendingPid] = useState<number | null>(null);
  const pendingRef = useRef<number | null>(null);

  const order = async (product: unknown) => {
    const pid = orderPid(product);
    if (pid === null) {
      return;
    }
    pendingRef.current = pid;
    setPendingPid(pid);
    try {
      await window.app.auth.getAutoAuth({ redirectPath: `cart.php?a=add&pid=${pid}` });
    } catch {
      // The core reports nothing the page could show; the button becomes usable again.
    }
    // A later press owns the mark now; only the newest order clears it.
    if (pendingRef.current === pid) {
      pendingRef.current = null;
      setPendingPid(null);
    }
  };

  let body;
  if (isLoading) {
    body = <StatusBlock label={t('store.loading.aria')} iconClassName="fa-solid fa-spinner store-loading-icon" text={t('store.loading.text')} />;
  } else if (errorMessage) {
    body = (
      <StatusBlock iconClassName="fa-solid fa-triangle-exclamation" title={t('store.error.title')} text={errorMessage}>
        <button type="button" className="app-status-block-button" onClick={() => void onRetry()}>
          {t('store.error.retry')}
        </button>
      </StatusBlock>
    );
  } else if (products.length === 0) {
    body = <StatusBlock iconClassName="fa-solid fa-box-open" title={t('store.empty.title')} text={t('store.empty.text')} />;
  } else {
    body = (
      <div className="store-list" role="group" aria-label={t('store.list.aria')}>
        {products.map((product, index) => {
          const record = isRecord(product) ? product : {};
          const name = localizedField(product, locale, 'name') ?? trimmedText(record.name) ?? t('store.unnamedProduct');
          const description = localizedField(product, locale, 'description') ?? trimmedText(record.description) ?? t('store.noDescriptionHtml');
          const price = averageMonthlyPrice(product);
          const pid = orderPid(product);
          const isPending = pid !== null && pid === pendingPid;
          return (
            <article key={index} className="store-product-card app-card" aria-label={t('store.product.aria', { name })}>
              <h2 className="store-product-name">{name}</h2>
              <Description html={description} />
              <div className="store-product-footer">
                <span className="store-product-price">{price ? t('store.product.averageMonthlyPrice', price) : ''}</span>
                <button
                  type="button"
                  className="store-order-button"
                  aria-label={t(isPending ? 'store.order.loadingAria' : 'store.order.aria')}
                  disabled={isPending}
                  onClick={() => void order(product)}
                >
                  {isPending ? <i className="fa-solid fa-spinner" aria-hidden="true" /> : t('store.order.button')}
                </button>
              </div>
            </article>
          );
        })}
      </div>
    );
  }

  return (
    <div className="store-screen">
      <section className="app-topbar-shell store-shell" aria-label={t('store.page.aria')}>
        <TopBar
          className="store-topbar"
          left={<BackButton label={t('store.back.aria')} onClick={onBack} />}
          title={t('store.title')}
          right={<span className="app-topbar-spacer store-header-placeholder" />}
        />
        <div className="app-screen-body store-body">{body}</div>
      </section>
    </div>
  );
}
