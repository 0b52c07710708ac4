import { useCallback, useLayoutEffect, useRef, useState, type MutableRefObject } from 'react';
import type { TextKey } from '../i18n/dictionaries/en-US';
import type { Language } from '../i18n/languages';
import { errorText, type PlaceholderValues } from '../i18n/lookup';

export type StoreBackView = 'home' | 'products';

export interface StoreStateInputs {
  isMountedRef: MutableRefObject<boolean>;
  locale: Language;
  t: (key: TextKey, values?: PlaceholderValues) => string;
}

/** The store's catalogue, reloaded on each opening of the store. */
export function useStoreState(inputs: StoreStateInputs) {
  const { isMountedRef } = inputs;
  const [storeProducts, setStoreProducts] = useState<unknown[]>([]);
  const [isStoreLoading, setIsStoreLoading] = useState(false);
  const [storeLoadErrorMessage, setStoreLoadErrorMessage] = useState<string | null>(null);
  const [storeBackView, setStoreBackView] = useState<StoreBackView>('home');

  const inputsRef = useRef(inputs);
  useLayoutEffect(() => {
    inputsRef.current = inputs;
  });
  const runningLoadRef = useRef<Promise<void> | null>(null);
  // A reset forgets the running load; its answer, when it comes, must not fill the fresh state.
  const loadTokenRef = useRef(0);

  const loadStoreProducts = useCallback((): Promise<void> => {
    if (runningLoadRef.current) {
      return runningLoadRef.current;
    }
    const token = ++loadTokenRef.current;
    const isCurrent = () => isMountedRef.current && token === loadTokenRef.current;
    setIsStoreLoading(true);
    setStoreLoadErrorMessage(null);
    const load = (async () => {
      try {
        const reply = await window.app.product.list();
        if (!isCurrent()) {
          return;
        }
        if (reply.ok) {
          const products = reply.data?.products;
          setStoreProducts(Array.isArray(products) ? products : []);
          setStoreLoadErrorMessage(null);
        } else {
          setStoreProducts([]);
          setStoreLoadErrorMessage(errorText(reply.error, { locale: inputsRef.current.locale }));
        }
      } catch {
        if (isCurrent()) {
          setStoreProducts([]);
          setStoreLoadErrorMessage(inputsRef.current.t('app.error.loadProductsFailed'));
        }
      } finally {
        if (isCurrent()) {
          setIsStoreLoading(false);
        }
        if (token === loadTokenRef.current) {
          runningLoadRef.current = null;
        }
      }
    })();
    runningLoadRef.current = load;
    return load;
  }, [isMountedRef]);

  const openStore = useCallback(
    (backView: StoreBackView) => {
      setStoreBackView(backView);
      void loadStoreProducts();
    },
    [loadStoreProducts],
  );

  const resetStoreState = useCallback(() => {
    loadTokenRef.current += 1;
    runningLoadRef.current = null;
    setStoreProducts([]);
    setIsStoreLoading(false);
    setStoreLoadErrorMessage(null);
    setStoreBackView('home');
  }, []);

  return {
    storeProducts,
    isStoreLoading,
    storeLoadErrorMessage,
    storeBackView,
    loadStoreProducts,
    openStore,
    resetStoreState,
  };
}
