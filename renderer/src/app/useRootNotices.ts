import { useCallback, useEffect, useRef, useState } from 'react';

const NOTICE_DURATION_MS = 6000;

/**
 * The two notices the root shows over every view. Each slot hides itself 6,000 ms after its last
 * report, whether or not it could be seen meanwhile.
 */
export function useRootNotices() {
  const [dueInvoiceCount, setDueInvoiceCount] = useState<number | null>(null);
  const [isRuntimeConfigChanged, setIsRuntimeConfigChanged] = useState(false);
  const dueTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const configTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancel = (timer: { current: ReturnType<typeof setTimeout> | null }) => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
  };

  const reportDueInvoices = useCallback((count: number) => {
    setDueInvoiceCount(count);
    cancel(dueTimer);
    dueTimer.current = setTimeout(() => {
      dueTimer.current = null;
      setDueInvoiceCount(null);
    }, NOTICE_DURATION_MS);
  }, []);

  const reportRuntimeConfigChanged = useCallback(() => {
    setIsRuntimeConfigChanged(true);
    cancel(configTimer);
    configTimer.current = setTimeout(() => {
      configTimer.current = null;
      setIsRuntimeConfigChanged(false);
    }, NOTICE_DURATION_MS);
  }, []);

  const dismissDueInvoices = useCallback(() => {
    cancel(dueTimer);
    setDueInvoiceCount(null);
  }, []);

  const dismissRuntimeConfigChanged = useCallback(() => {
    cancel(configTimer);
    setIsRuntimeConfigChanged(false);
  }, []);

  useEffect(
    () => () => {
      cancel(dueTimer);
      cancel(configTimer);
    },
    [],
  );

  return {
    dueInvoiceCount,
    isRuntimeConfigChanged,
    reportDueInvoices,
    reportRuntimeConfigChanged,
    dismissDueInvoices,
    dismissRuntimeConfigChanged,
  };
}
