import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MutableRefObject } from 'react';
import type { SelectionChange, UserSelection } from '../bridge/types';
import { buildNodeList, type NodeLatencyById, type NodeListFallbackText, type NodeView } from './nodeRecords';
import { findPackageIndex, pickNode } from './planSelection';
import { isRecord, numberOf, trimmedText } from '../lib/values';
import type { ShownChoice } from './useRunningChoice';

export const MODE_KEYS = ['mode.direct', 'mode.split', 'mode.smart', 'mode.global'] as const;
export type ModeKey = (typeof MODE_KEYS)[number];
export const DEFAULT_MODE_KEY: ModeKey = 'mode.smart';

export interface AccountSelectionData {
  packages: unknown;
  dynamicRateCases: unknown;
  serverTimezone: unknown;
  /** Stores the session's copy of this data; called in the same step as the choice is set. */
  storeAccountData?: () => void;
}

export interface SelectionStateInputs {
  packages: readonly unknown[];
  dynamicRateCases: Record<string, unknown>;
  serverTimezone: string | null;
  isMountedRef: MutableRefObject<boolean>;
  isRendererVisible: boolean;
  nodeLatencyById: NodeLatencyById;
  nodeListFallbackTextRef: MutableRefObject<NodeListFallbackText>;
  onInvalidateNodeLatencyTest: () => void;
  /**
   * The running VPN cannot serve a saved choice; it applies at the next start. Gets the plan and
   * node that were shown before the change, which is what still runs.
   */
  onRuntimeConfigChanged?: (shownBefore: ShownChoice) => void;
  /** The running VPN serves a newly saved choice again. */
  onRuntimeConfigServed?: () => void;
  /**
   * The cached account and its stored selection, when the page read them before its first
   * render: the choice on them is the hook's first state, so the first screen shows it.
   */
  startup?: { account: AccountSelectionData; selection: unknown } | null;
}

interface Account {
  packages: readonly unknown[];
  dynamicRateCases: Record<string, unknown>;
  serverTimezone: string | null;
}

interface StoredChoice {
  modeKey: ModeKey;
  productId: number | null;
  nodeId: string | null;
}

const NO_CHOICE: StoredChoice = { modeKey: DEFAULT_MODE_KEY, productId: null, nodeId: null };

function isModeKey(value: unknown): value is ModeKey {
  return typeof value === 'string' && (MODE_KEYS as readonly string[]).includes(value);
}

/** Tells two stored selections apart, whatever else the reply carries. */
function choiceKey(selection: unknown): string {
  const choice = readChoice(selection);
  return JSON.stringify([choice.modeKey, choice.productId, choice.nodeId]);
}

/** Reads a stored selection leniently; an unknown mode behaves as the default one. */
function readChoice(selection: unknown): StoredChoice {
  if (!isRecord(selection)) {
    return NO_CHOICE;
  }
  return {
    modeKey: isModeKey(selection.modeKey) ? selection.modeKey : DEFAULT_MODE_KEY,
    productId: numberOf(selection.productSid),
    nodeId: trimmedText(selection.nodeId),
  };
}

/**
 * The chosen mode, plan and node, kept in step with the core's stored selection: applied to new
 * account data, sent on every change the user makes, and followed when it changes elsewhere.
 */
function readAccount(data: AccountSelectionData): Account {
  return {
    packages: Array.isArray(data.packages) ? data.packages : [],
    dynamicRateCases: isRecord(data.dynamicRateCases) ? data.dynamicRateCases : {},
    serverTimezone: trimmedText(data.serverTimezone),
  };
}

interface FirstState {
  account: Account;
  modeKey: ModeKey;
  index: number;
  nodes: NodeView[];
  node: NodeView | null;
}

/** The hook's first state: empty, or the stored choice on the account read before the first render. */
function firstState(startup: SelectionStateInputs['startup'], fallbackText: NodeListFallbackText): FirstState {
  if (!startup) {
    return { account: { packages: [], dynamicRateCases: {}, serverTimezone: null }, modeKey: DEFAULT_MODE_KEY, index: 0, nodes: [], node: null };
  }
  const account = readAccount(startup.account);
  const choice = readChoice(startup.selection);
  const index = findPackageIndex(account.packages, choice.productId);
  const plan = account.packages[index];
  const nodes = plan === undefined ? [] : buildNodeList([plan], account.dynamicRateCases, account.serverTimezone, fallbackText, {});
  return { account, modeKey: choice.modeKey, index, nodes, node: pickNode(nodes, choice.nodeId) };
}

export function useSelectionState(inputs: SelectionStateInputs) {
  const { isMountedRef, isRendererVisible, packages } = inputs;
  const [first] = useState(() => firstState(inputs.startup, inputs.nodeListFallbackTextRef.current));
  const [selectedModeKey, setSelectedModeKey] = useState<ModeKey>(first.modeKey);
  const [selectedPackageIndex, setSelectedPackageIndex] = useState(first.index);
  const [nodes, setNodes] = useState<NodeView[]>(first.nodes);
  const [selectedNode, setSelectedNode] = useState<NodeView | null>(first.node);

  const inputsRef = useRef(inputs);
  useLayoutEffect(() => {
    inputsRef.current = inputs;
  });
  // The account data the selection applies to. It is set as soon as new data arrives, before the
  // page renders it, so a selection read that answers in between already lands on the new plans.
  const accountRef = useRef<Account>(first.account);
  // The session's store of the account data above while no choice has been set on it yet.
  const pendingAccountStoreRef = useRef<(() => void) | null>(null);
  // Every read of the stored selection, a reset and an announced change take a new number; a read
  // whose number is no longer the latest answers too late and is dropped.
  const readCounterRef = useRef(0);
  // The plan the shown nodes belong to, for re-labelling them without a render in between.
  const planIndexRef = useRef(first.index);
  // The plan and node last drawn: a change is sent before it is drawn, so this is the one before it.
  const drawnChoiceRef = useRef<ShownChoice>({ selectedPackage: null, node: null });
  // The last saved choice that the running VPN could not serve. The core answers a save that
  // changes nothing without a verdict, so only another choice answered without one is served.
  const unservedChoiceRef = useRef<string | null>(null);

  const nodesOfPlan = useCallback((account: Account, index: number, latencyById: NodeLatencyById) => {
    const plan = account.packages[index];
    return plan === undefined
      ? []
      : buildNodeList([plan], account.dynamicRateCases, account.serverTimezone, inputsRef.current.nodeListFallbackTextRef.current, latencyById);
  }, []);

  const setChoice = useCallback(
    (choice: StoredChoice, latencyById: NodeLatencyById) => {
      const account = accountRef.current;
      const index = findPackageIndex(account.packages, choice.productId);
      const planNodes = nodesOfPlan(account, index, latencyById);
      planIndexRef.current = index;
      // In the same step as the choice, so the new plans are never drawn with the old choice.
      const storeAccount = pendingAccountStoreRef.current;
      pendingAccountStoreRef.current = null;
      storeAccount?.();
      setSelectedModeKey(choice.modeKey);
      setSelectedPackageIndex(index);
      setNodes(planNodes);
      setSelectedNode(pickNode(planNodes, choice.nodeId));
    },
    [nodesOfPlan],
  );

  const applySelection = useCallback(
    (selection: unknown) => {
      inputsRef.current.onInvalidateNodeLatencyTest();
      setChoice(readChoice(selection), inputsRef.current.nodeLatencyById);
    },
    [setChoice],
  );

  /** Reads the stored selection; null when the read failed, undefined when it was overtaken. */
  const readStoredSelection = useCallback(async (): Promise<UserSelection | null | undefined> => {
    const ticket = ++readCounterRef.current;
    let selection: UserSelection | null;
    try {
      const reply = await window.app.selection.get();
      selection = reply.ok ? reply.data : null;
    } catch {
      selection = null;
    }
    if (!isMountedRef.current || ticket !== readCounterRef.current) {
      return undefined;
    }
    return selection;
  }, [isMountedRef]);

  const applyAuthenticatedSelectionState = useCallback(
    async (data: AccountSelectionData) => {
      inputsRef.current.onInvalidateNodeLatencyTest();
      accountRef.current = readAccount(data);
      pendingAccountStoreRef.current = data.storeAccountData ?? null;
      const selection = await readStoredSelection();
      if (selection === undefined) {
        return;
      }
      // New account data starts without latency results: the ones held belong to the old data.
      setChoice(selection === null ? NO_CHOICE : readChoice(selection), {});
    },
    [readStoredSelection, setChoice],
  );

  const resetSelectionState = useCallback(() => {
    inputsRef.current.onInvalidateNodeLatencyTest();
    readCounterRef.current += 1;
    accountRef.current = { packages: [], dynamicRateCases: {}, serverTimezone: null };
    pendingAccountStoreRef.current = null;
    planIndexRef.current = 0;
    setSelectedPackageIndex(0);
    setNodes([]);
    setSelectedNode(null);
    setSelectedModeKey(DEFAULT_MODE_KEY);
  }, []);

  /**
   * Gives the shown nodes the current unnamed-node and no-tag texts (after a language change),
   * keeping everything else they hold, latency results included.
   */
  const relabelNodes = useCallback(() => {
    const fresh = new Map(nodesOfPlan(accountRef.current, planIndexRef.current, {}).map((node) => [node.id, node]));
    const relabel = <T extends NodeView | null>(node: T): T => {
      const labels = node === null ? undefined : fresh.get(node.id);
      if (node === null || labels === undefined || (labels.name === node.name && labels.tag === node.tag)) {
        return node;
      }
      return { ...node, name: labels.name, tag: labels.tag };
    };
    setNodes((list) => {
      const relabelled = list.map(relabel);
      return relabelled.some((node, index) => node !== list[index]) ? relabelled : list;
    });
    setSelectedNode(relabel);
  }, [nodesOfPlan]);

  const persistSelection = useCallback((patch: SelectionChange) => {
    const shownBefore = drawnChoiceRef.current;
    window.app.selection
      .set(patch)
      .then((reply) => {
        const data: unknown = reply.ok ? reply.data : null;
        if (!inputsRef.current.isMountedRef.current || !isRecord(data)) {
          return;
        }
        const key = choiceKey(data);
        if (data.runtimeConfigChanged === true) {
          unservedChoiceRef.current = key;
          inputsRef.current.onRuntimeConfigChanged?.(shownBefore);
        } else if (key !== unservedChoiceRef.current) {
          unservedChoiceRef.current = null;
          inputsRef.current.onRuntimeConfigServed?.();
        }
      })
      .catch(() => undefined);
  }, []);

  const selectMode = useCallback(
    (modeKey: string) => {
      const mode = isModeKey(modeKey) ? modeKey : DEFAULT_MODE_KEY;
      setSelectedModeKey(mode);
      persistSelection({ modeKey: mode });
    },
    [persistSelection],
  );

  const selectNode = useCallback(
    (node: NodeView) => {
      setSelectedNode(node);
      persistSelection({ nodeId: node.id });
    },
    [persistSelection],
  );

  const selectPackage = useCallback(
    (index: number) => {
      const account = accountRef.current;
      const plan = account.packages[index];
      if (plan === undefined) {
        return;
      }
      inputsRef.current.onInvalidateNodeLatencyTest();
      const planNodes = nodesOfPlan(account, index, inputsRef.current.nodeLatencyById);
      const first = planNodes[0] ?? null;
      planIndexRef.current = index;
      setSelectedPackageIndex(index);
      setNodes(planNodes);
      setSelectedNode(first);
      persistSelection({ productSid: isRecord(plan) ? numberOf(plan.sid) : null, nodeId: first?.id ?? null });
    },
    [nodesOfPlan, persistSelection],
  );

  // Changes saved elsewhere (the tray menu) come as an event; while the window is hidden they are
  // dropped, and the read on becoming visible catches up.
  useEffect(
    () =>
      window.app.selection.onChange((payload) => {
        if (!isMountedRef.current || !inputsRef.current.isRendererVisible) {
          return;
        }
        // The event carries the newest stored choice; a read still under way would bring an older one.
        readCounterRef.current += 1;
        applySelection(isRecord(payload) ? payload.selection : null);
      }),
    [applySelection, isMountedRef],
  );

  useEffect(() => {
    if (!isRendererVisible) {
      return;
    }
    void readStoredSelection().then((selection) => {
      if (selection) {
        applySelection(selection);
      }
    });
  }, [isRendererVisible, readStoredSelection, applySelection]);

  const selectedPackage = selectedPackageIndex < packages.length ? packages[selectedPackageIndex] : null;
  useLayoutEffect(() => {
    drawnChoiceRef.current = { selectedPackage: selectedPackage ?? null, node: selectedNode };
  });

  return {
    selectedModeKey,
    selectedPackage: (selectedPackage ?? null) as unknown,
    selectedPackageIndex,
    nodes,
    selectedNode,
    selectedNodeId: selectedNode?.id ?? null,
    applyAuthenticatedSelectionState,
    resetSelectionState,
    relabelNodes,
    selectMode,
    selectNode,
    selectPackage,
    persistSelection,
    setNodes,
    setSelectedNode,
  };
}
