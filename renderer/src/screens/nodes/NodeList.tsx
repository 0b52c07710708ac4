import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';
import { memo, useCallback, useLayoutEffect, useRef, type MutableRefObject, type Ref } from 'react';
import { NodeCard } from '../../cards/NodeCard';
import type { NodeView } from '../../state/nodeRecords';

/** A card's height before it is measured: one line of badges, tags and the rate line. */
const ROW_ESTIMATE_PX = 124;
/** The list's spacing, which the rows' positions carry instead of the list's own layout. */
const ROW_GAP_PX = 12;
const LIST_PADDING_TOP_PX = 4;
const LIST_PADDING_BOTTOM_PX = 18;
const estimateSize = () => ROW_ESTIMATE_PX;

export interface NodeListProps {
  ariaLabel: string;
  nodes: readonly NodeView[];
  selectedNodeId: string | null;
  onSelectNode: (node: NodeView) => void;
  rowLabel: (node: NodeView) => string;
  /** Kept by the screen: the first scroll and focus happen once per opening, not per search. */
  firstScrollRef: MutableRefObject<FirstScroll>;
}

export interface FirstScroll {
  hasScrolled: boolean;
  hasFocused: boolean;
}

/**
 * The cards of a long plan, drawn for the rows in view and one screen around them: a plan of
 * thousands of nodes opens and scrolls as one of a dozen does. Rows differ in height, so each is
 * measured once drawn; the rows not drawn yet count with an estimate until then.
 *
 * The first time the selected node is in the list, the list is scrolled to put it in the middle,
 * from the rows' offsets rather than by laying the whole list out, and its card takes the focus.
 * The focused card stays drawn however far the list scrolls, so the keyboard never loses it.
 */
export function NodeList({ ariaLabel, nodes, selectedNodeId, onSelectNode, rowLabel, firstScrollRef }: NodeListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const focusedIdRef = useRef<string | null>(null);

  const activeIndex = selectedNodeId === null ? -1 : nodes.findIndex((node) => node.id === selectedNodeId);

  const getItemKey = useCallback((index: number) => nodes[index]?.id ?? index, [nodes]);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      const focusedId = focusedIdRef.current;
      if (focusedId === null) {
        return indexes;
      }
      const focusedIndex = nodes.findIndex((node) => node.id === focusedId);
      if (focusedIndex < 0 || indexes.includes(focusedIndex)) {
        return indexes;
      }
      return [...indexes, focusedIndex].sort((a, b) => a - b);
    },
    [nodes],
  );

  // The page is not built with React's compiler, which is what this rule guards: the list draws
  // again whenever the virtualizer reports a change.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: nodes.length,
    getScrollElement: () => listRef.current,
    // Stable between renders: a new function here would have every row's offset worked out again
    // at every scroll frame.
    estimateSize,
    getItemKey,
    gap: ROW_GAP_PX,
    paddingStart: LIST_PADDING_TOP_PX,
    paddingEnd: LIST_PADDING_BOTTOM_PX,
    // One screen of rows above and below the view; the list is most of the window's height.
    overscan: Math.ceil(window.innerHeight / (ROW_ESTIMATE_PX + ROW_GAP_PX)),
    rangeExtractor,
  });

  useLayoutEffect(() => {
    if (firstScrollRef.current.hasScrolled || activeIndex < 0) {
      return;
    }
    firstScrollRef.current.hasScrolled = true;
    virtualizer.scrollToIndex(activeIndex, { align: 'center' });
  }, [activeIndex, firstScrollRef, virtualizer]);

  const focusOnce = useCallback(
    (element: HTMLButtonElement | null) => {
      if (!element || firstScrollRef.current.hasFocused) {
        return;
      }
      firstScrollRef.current.hasFocused = true;
      element.focus({ preventScroll: true });
    },
    [firstScrollRef],
  );

  // One handler for every row, so that a row already drawn is not drawn again while the list
  // scrolls: only the rows coming into reach are.
  const onSelectRef = useRef(onSelectNode);
  useLayoutEffect(() => {
    onSelectRef.current = onSelectNode;
  });
  const select = useCallback((node: NodeView) => onSelectRef.current(node), []);

  return (
    <div ref={listRef} className="nodes-list nodes-list--windowed" role="group" aria-label={ariaLabel}>
      <div className="nodes-list-window" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const node = nodes[item.index];
          const isActive = node.id === selectedNodeId;
          return (
            <NodeRow
              key={item.key}
              node={node}
              index={item.index}
              start={item.start}
              isActive={isActive}
              ariaLabel={rowLabel(node)}
              measureRef={virtualizer.measureElement}
              buttonRef={isActive ? focusOnce : undefined}
              onSelect={select}
              focusedIdRef={focusedIdRef}
            />
          );
        })}
      </div>
    </div>
  );
}

interface NodeRowProps {
  node: NodeView;
  index: number;
  start: number;
  isActive: boolean;
  ariaLabel: string;
  measureRef: (element: HTMLDivElement | null) => void;
  buttonRef: Ref<HTMLButtonElement> | undefined;
  onSelect: (node: NodeView) => void;
  focusedIdRef: MutableRefObject<string | null>;
}

/** One row at its offset; drawn again only when its own node, place or state changes. */
const NodeRow = memo(function NodeRow({ node, index, start, isActive, ariaLabel, measureRef, buttonRef, onSelect, focusedIdRef }: NodeRowProps) {
  return (
    <div
      ref={measureRef}
      data-index={index}
      className="nodes-list-row"
      style={{ transform: `translateY(${start}px)` }}
      onFocus={() => {
        focusedIdRef.current = node.id;
      }}
      onBlur={() => {
        focusedIdRef.current = null;
      }}
    >
      <NodeCard node={node} isActive={isActive} ariaLabel={ariaLabel} buttonRef={buttonRef} onClick={() => onSelect(node)} />
    </div>
  );
});
