import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { VpnState } from '../bridge/types';
import type { NodeView } from './nodeRecords';

/** The plan and node as the home card names them. */
export interface ShownChoice {
  selectedPackage: unknown;
  node: NodeView | null;
}

/**
 * What the home card names while connected. It follows the chosen plan and node, except after a
 * choice the running VPN cannot serve (the core keeps the old node until the next start): then it
 * holds the plan and node that were shown before, until the VPN is no longer connected or the core
 * serves a choice again.
 */
export function useRunningChoice(vpnState: VpnState, shown: ShownChoice) {
  const [held, setHeld] = useState<ShownChoice | null>(null);
  const isConnected = vpnState === 'connected';
  const isConnectedRef = useRef(isConnected);
  // The last drawn choice, for callers that must take it before their own change is drawn.
  const shownRef = useRef(shown);
  useLayoutEffect(() => {
    isConnectedRef.current = isConnected;
    shownRef.current = shown;
  });

  useEffect(() => {
    if (!isConnected) {
      setHeld(null);
    }
  }, [isConnected]);

  /** The choice shown before an unserved change is what still runs; a held one stays held. */
  const holdRunningChoice = useCallback((before: ShownChoice) => {
    if (isConnectedRef.current) {
      setHeld((current) => current ?? before);
    }
  }, []);

  const releaseRunningChoice = useCallback(() => setHeld(null), []);

  return { cardChoice: held ?? shown, shownRef, holdRunningChoice, releaseRunningChoice };
}
