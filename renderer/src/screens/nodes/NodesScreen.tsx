import { useEffect, useMemo, useRef, useState } from 'react';
import type { LatencyTestMode } from '../../bridge/types';
import type { NodeView } from '../../state/nodeRecords';
import { StatusBlock } from '../../components/StatusBlock';
import { BackButton, TopBar, TopBarButton } from '../../components/TopBar';
import { useI18n } from '../../i18n/I18nProvider';
import { filterNodes } from './filterNodes';
import { NodeList, type FirstScroll } from './NodeList';

export interface NodesScreenProps {
  onBack: () => void;
  nodes: readonly NodeView[];
  selectedNodeId: string | null;
  onSelectNode: (node: NodeView) => void;
  onTestLatency: () => unknown;
  isLatencyTesting: boolean;
  isLatencyTestDisabled: boolean;
  latencyTestMode: LatencyTestMode;
  latencyStatusMessage: string | null;
}

/** The nodes of the chosen plan, with a search and the latency test. */
export function NodesScreen(props: NodesScreenProps) {
  const { t } = useI18n();
  const { nodes, selectedNodeId, isLatencyTesting, isLatencyTestDisabled, latencyTestMode, latencyStatusMessage } = props;
  const [search, setSearch] = useState('');
  const [isSearchShown, setIsSearchShown] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  const firstScrollRef = useRef<FirstScroll>({ hasScrolled: false, hasFocused: false });

  useEffect(() => {
    if (isSearchShown) {
      searchRef.current?.focus();
    }
  }, [isSearchShown]);

  const toggleSearch = () => {
    if (isSearchShown) {
      setSearch('');
    }
    setIsSearchShown(!isSearchShown);
  };

  let testLabel = t('nodes.test.aria');
  if (isLatencyTesting) {
    testLabel = t('nodes.test.runningAria');
  } else if (isLatencyTestDisabled) {
    testLabel = t(latencyTestMode === 'connect' ? 'nodes.test.disabledConnectAria' : 'nodes.test.disabledTcpAria');
  }
  let testClass = 'nodes-test-button';
  if (isLatencyTesting) {
    testClass += ' nodes-test-button--testing';
  }
  if (isLatencyTestDisabled) {
    testClass += ' nodes-test-button--disabled';
  }

  const query = search.trim();
  const shown = useMemo(() => filterNodes(nodes, search), [nodes, search]);

  return (
    <div className="nodes-screen">
      <section className="app-topbar-shell nodes-shell" aria-label={t('nodes.page.aria')}>
        <TopBar
          className="nodes-topbar"
          left={<BackButton label={t('nodes.back.aria')} onClick={props.onBack} />}
          title={t('nodes.title')}
          right={
            <>
              <TopBarButton
                className={isSearchShown ? 'nodes-search-button nodes-search-button--active' : 'nodes-search-button'}
                label={t(isSearchShown ? 'nodes.search.hide' : 'nodes.search.show')}
                iconClassName="fa-solid fa-magnifying-glass"
                pressed={isSearchShown}
                onClick={toggleSearch}
              />
              <TopBarButton
                className={testClass}
                label={testLabel}
                iconClassName={isLatencyTesting ? 'fa-solid fa-spinner' : 'fa-solid fa-gauge-high'}
                busy={isLatencyTesting}
                disabled={isLatencyTesting || isLatencyTestDisabled}
                onClick={() => void props.onTestLatency()}
              />
            </>
          }
        />
        <div className="app-screen-body nodes-body">
          {isSearchShown && (
            <input
              ref={searchRef}
              className="nodes-search-input"
              type="search"
              value={search}
              placeholder={t('nodes.search.placeholder')}
              aria-label={t('nodes.search.aria')}
              onChange={(event) => setSearch(event.target.value)}
            />
          )}
          {latencyStatusMessage && (
            <p className="nodes-test-status" role="status" aria-live="polite">
              {latencyStatusMessage}
            </p>
          )}
          {shown.length > 0 ? (
            <NodeList
              ariaLabel={t('nodes.list.aria')}
              nodes={shown}
              selectedNodeId={selectedNodeId}
              onSelectNode={props.onSelectNode}
              rowLabel={(node) => t('nodes.select.aria', { name: node.name })}
              firstScrollRef={firstScrollRef}
            />
          ) : (
            <div className="nodes-list nodes-list--empty" role="group" aria-label={t('nodes.list.aria')}>
              {query !== '' ? (
                <StatusBlock iconClassName="fa-solid fa-magnifying-glass" title={t('nodes.empty.search.title')} text={t('nodes.empty.search.hint')} />
              ) : (
                <StatusBlock iconClassName="fa-solid fa-circle-info" title={t('nodes.empty.default.title')} text={t('nodes.empty.default.hint')} />
              )}
            </div>
          )}
        </div>
      </section>
    </div>
  );
}
