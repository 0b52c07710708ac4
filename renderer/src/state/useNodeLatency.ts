import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { LatencyTestMode, VpnState } from '../bridge/types';
import type { TextKey } from '../i18n/dictionaries/en-US';
import type { Language } from '../i18n/languages';
import { errorText, type PlaceholderValues } from '../i18n/lookup';
import type { NodeLatency, NodeLatencyById, NodeView } from './nodeRecords';
import { isRecord, trimmedText } from '../lib/values';

export const LATENCY_BATCH_SIZE = 5;

export interface NodeLatencyInputs {
  isMountedRef: MutableRefObject<boolean>;
  isNodesView: boolean;
  locale: Language;
  nodes: readonly NodeView[];
  setLocale: (language: string) => void;
  setNodeLatencyById: (results: NodeLatencyById) => void;
  setNodes: Dispatch<SetStateAction<NodeView[]>>;
  setSelectedNode: Dispatch<SetStateAction<NodeView | null>>;
  t: (key: TextKey, values?: PlaceholderValues) => string;
  vpnState: VpnState;
}

/**
 * A latency is a whole number of milliseconds above 0; anything else is no result. A value that
 * rounds to 0 is no result either: 0 would count as measured, be uploaded and draw no badge.
 */
export function latencyValue(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    return null;
  }
  const rounded = Math.round(value);
  return rounded > 0 ? rounded : null;
}

/** The mode a reply reports; anything but "connect" counts as "tcp", whose results are never uploaded. */
function replyMode(value: unknown): LatencyTestMode {
  return value === 'connect' ? 'connect' : 'tcp';
}

function withLatency<T extends NodeView | null>(node: T, results: NodeLatencyById | null): T {
  if (node === null) {
    return node;
  }
  if (results === null) {
    return { ...node, latencyMs: null, latencyMode: null };
  }
  const result = Object.hasOwn(results, node.id) ? results[node.id] : undefined;
  return result ? { ...node, latencyMs: result.latencyMs, latencyMode: result.mode } : node;
}

/** Node latency tests over the current node list, in batches, with the upload of their results. */
export function useNodeLatency(inputs: NodeLatencyInputs) {
  const { isMountedRef, isNodesView, vpnState } = inputs;
  const [nodeLatencyById, setLocalNodeLatencyById] = useState<NodeLatencyById>({});
  const [isNodeLatencyTesting, setIsNodeLatencyTesting] = useState(false);
  const [nodeLatencyStatusMessage, setNodeLatencyStatusMessage] = useState<string | null>(null);
  const [nodeLatencyTestMode, setNodeLatencyTestMode] = useState<LatencyTestMode>('connect');

  const inputsRef = useRef(inputs);
  useLayoutEffect(() => {
    inputsRef.current = inputs;
  });
  // Identifies the current run; any change makes older runs obsolete.
  const runRef = useRef(0);
  const testingRef = useRef(false);
  const settingsReadRef = useRef(0);

  const isNodeLatencyTestDisabled =
    (nodeLatencyTestMode === 'connect' && vpnState !== 'connected') || (nodeLatencyTestMode === 'tcp' && vpnState === 'connected');
  const disabledRef = useRef(isNodeLatencyTestDisabled);
  useLayoutEffect(() => {
    disabledRef.current = isNodeLatencyTestDisabled;
  });

  const invalidateNodeLatencyTest = useCallback(() => {
    runRef.current += 1;
    testingRef.current = false;
    setIsNodeLatencyTesting(false);
    setNodeLatencyStatusMessage(null);
  }, []);

  const resetNodeLatencyState = useCallback(() => {
    invalidateNodeLatencyTest();
    setLocalNodeLatencyById({});
    inputsRef.current.setNodeLatencyById({});
  }, [invalidateNodeLatencyTest]);

  const testNodeLatencies = useCallback(async (): Promise<void> => {
    const { nodes, setNodes, setSelectedNode } = inputsRef.current;
    if (testingRef.current || nodes.length === 0 || disabledRef.current) {
      return;
    }
    const ids = nodes.map((node) => node.id);
    const run = ++runRef.current;
    const isCurrent = () => isMountedRef.current && run === runRef.current;
    testingRef.current = true;
    setIsNodeLatencyTesting(true);
    setNodeLatencyStatusMessage(null);
    setNodes((list) => list.map((node) => withLatency(node, null)));
    setSelectedNode((node) => withLatency(node, null));

    const results: Record<string, NodeLatency> = {};
    let lastMode: LatencyTestMode | null = null;
    try {
      for (let start = 0; start < ids.length; start += LATENCY_BATCH_SIZE) {
        const reply = await window.app.nodeLatency.test({ nodeIds: ids.slice(start, start + LATENCY_BATCH_SIZE) });
        if (!isCurrent()) {
          return;
        }
        if (!reply.ok) {
          setNodeLatencyStatusMessage(errorText(reply.error, { locale: inputsRef.current.locale }));
          return;
        }
        const data: Record<string, unknown> = isRecord(reply.data) ? reply.data : {};
        const mode = replyMode(data.mode);
        lastMode = mode;
        const batch: Record<string, NodeLatency> = {};
        for (const entry of Array.isArray(data.results) ? data.results : []) {
          const nodeId = isRecord(entry) ? trimmedText(entry.nodeId) : null;
          if (nodeId !== null) {
            batch[nodeId] = { latencyMs: latencyValue((entry as Record<string, unknown>).latencyMs), mode };
          }
        }
        Object.assign(results, batch);
        setNodes((list) => list.map((node) => withLatency(node, batch)));
        setSelectedNode((node) => withLatency(node, batch));
      }

      setLocalNodeLatencyById(results);
      inputsRef.current.setNodeLatencyById(results);
      const measured = Object.values(results).some((result) => result.latencyMs !== null);
      // Through the tunnel, no answer points at the tunnel or the node, not at the mode.
      const noResults = lastMode === 'connect' ? 'nodes.test.noResultsConnect' : 'nodes.test.noResults';
      setNodeLatencyStatusMessage(measured ? null : inputsRef.current.t(noResults));

      // Only results measured through the running VPN are worth reporting to the service.
      if (lastMode === 'connect' && Object.values(results).every((result) => result.mode === 'connect')) {
        const latencies: Record<string, number | null> = {};
        for (const [nodeId, result] of Object.entries(results)) {
          latencies[nodeId] = result.latencyMs;
        }
        window.app.nodeLatency.uploadResults({ tested_at: Date.now(), latencies }).catch(() => undefined);
      }
    } catch {
      if (isCurrent()) {
        setNodeLatencyStatusMessage(inputsRef.current.t('common.unknownError'));
      }
    } finally {
      if (isCurrent()) {
        testingRef.current = false;
        setIsNodeLatencyTesting(false);
      }
    }
  }, [isMountedRef]);

  // The stored latency mode and language: read at mount (which applies the stored language when
  // the page starts) and every time the node list is shown.
  const isFirstSettingsReadRef = useRef(true);
  useEffect(() => {
    if (!isNodesView && !isFirstSettingsReadRef.current) {
      return;
    }
    isFirstSettingsReadRef.current = false;
    const read = ++settingsReadRef.current;
    window.app.settings.get().then(
      (reply) => {
        if (!isMountedRef.current || read !== settingsReadRef.current || !reply.ok || !isRecord(reply.data)) {
          return;
        }
        const { latencyTestMode, language } = reply.data;
        if (latencyTestMode === 'tcp' || latencyTestMode === 'connect') {
          setNodeLatencyTestMode(latencyTestMode);
        }
        if (typeof language === 'string') {
          inputsRef.current.setLocale(language);
        }
      },
      () => undefined,
    );
  }, [isNodesView, isMountedRef]);

  return {
    nodeLatencyById,
    isNodeLatencyTesting,
    isNodeLatencyTestDisabled,
    nodeLatencyStatusMessage,
    nodeLatencyTestMode,
    testNodeLatencies,
    invalidateNodeLatencyTest,
    resetNodeLatencyState,
  };
}
