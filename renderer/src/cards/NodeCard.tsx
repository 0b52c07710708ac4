import { useEffect, useLayoutEffect, useRef, useState, type Ref } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import type { DynamicRateRule } from '../state/nodeRates';
import type { NodeView } from '../state/nodeRecords';
import { CountryFlag } from './CountryFlag';
import { GRADE_ICONS, latencyBadgeText, latencyGrade } from './latency';
import { NodeTagIcons } from './NodeTagIcons';
import { pictureTagText } from './tagPictures';

export interface NodeCardProps {
  node: NodeView;
  ariaLabel: string;
  onClick: () => void;
  isActive?: boolean;
  className?: string;
  showRateLimit?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
}

/** How long the pointer rests on a time-dependent rate before its table shows. */
const RULE_POPUP_DELAY_MS = 500;

function RuleTable({
  rules,
  split,
  t,
}: {
  rules: DynamicRateRule[];
  split: boolean;
  t: (key: 'node.dynamic.table.period' | 'node.dynamic.table.rate') => string;
}) {
  return (
    <table className={split ? 'node-dynamic-rule-table node-dynamic-rule-table--split' : 'node-dynamic-rule-table'}>
      <thead>
        <tr>
          <th scope="col">{t('node.dynamic.table.period')}</th>
          <th scope="col">{t('node.dynamic.table.rate')}</th>
        </tr>
      </thead>
      <tbody>
        {rules.map((rule, index) => (
          <tr key={`${index}-${rule.period}`}>
            <td>{rule.period}</td>
            <td>{rule.rateText}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** One node as a selectable card: flag, name, latency, protocol badges, tag pictures and rate. */
export function NodeCard({ node, ariaLabel, onClick, isActive = false, className = '', showRateLimit = true, buttonRef }: NodeCardProps) {
  const { t } = useI18n();
  const viewportRef = useRef<HTMLDivElement>(null);
  const showTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const rules = node.rateSource === 'dynamic' ? node.dynamicRateRules : [];
  const hasRules = rules.length > 0;
  // What the pop-up shows: a different node or different rules hide it and undo its split.
  const ruleIdentity = `${node.id}\n${node.rateSource}\n${JSON.stringify(rules)}`;
  // The pop-up's shown and split marks name the rules they were set for, so that they lapse by
  // themselves when the rules change: no card of a long list sets state as it is drawn.
  const [shownRules, setShownRules] = useState<string | null>(null);
  const [splitRules, setSplitRules] = useState<string | null>(null);
  const isRulePopupVisible = hasRules && shownRules === ruleIdentity;
  const isRuleTableSplit = hasRules && splitRules === ruleIdentity;

  const cancelShowTimer = () => {
    if (showTimer.current !== null) {
      clearTimeout(showTimer.current);
      showTimer.current = null;
    }
  };

  // A different node or different rules, or the card going away: no pending show.
  useEffect(() => cancelShowTimer, [ruleIdentity]);

  // The table is measured as it is about to show, in the card the pointer rests on, and split
  // into two side-by-side halves when it does not fit; before the paint, so it never shows cut.
  useLayoutEffect(() => {
    if (!isRulePopupVisible || isRuleTableSplit) {
      return;
    }
    const viewport = viewportRef.current;
    if (viewport && viewport.scrollHeight - viewport.clientHeight > 1 && rules.length > 1) {
      setSplitRules(ruleIdentity);
    }
  }, [isRulePopupVisible, isRuleTableSplit, ruleIdentity, rules.length]);

  const onRatePointerEnter = () => {
    cancelShowTimer();
    const identity = ruleIdentity;
    showTimer.current = setTimeout(() => {
      showTimer.current = null;
      setShownRules(identity);
    }, RULE_POPUP_DELAY_MS);
  };
  const onRatePointerLeave = () => {
    cancelShowTimer();
    setShownRules(null);
  };

  const grade = latencyGrade(node.latencyMs, node.latencyMode);
  const badgeText = latencyBadgeText(node.latencyMs, node.latencyMode, t('common.valuePlaceholder'));
  const securityBadge = node.tls ? node.tls.toUpperCase() : node.encryption ? node.encryption.toUpperCase() : null;
  const badges = [node.nodeTypeLabel, securityBadge, node.network ? node.network.toUpperCase() : null, node.id.trim()].filter(
    (text): text is string => typeof text === 'string' && text !== '',
  );
  const speedText =
    node.speedLimit === null ? `${t('common.valuePlaceholder')} ${t('common.mbpsSuffix')}` : `${node.speedLimit} ${t('common.mbpsSuffix')}`;
  const half = Math.ceil(rules.length / 2);

  let cardClass = 'node-row selectable-card';
  if (isActive) {
    cardClass += ' selectable-card--active';
  }
  if (className) {
    cardClass += ` ${className}`;
  }

  return (
    <button ref={buttonRef} type="button" className={cardClass} aria-label={ariaLabel} onClick={onClick}>
      <CountryFlag countryCode={node.countryCode} className="nodes-flag" imageClassName="nodes-flag-image" fallbackClassName="nodes-flag-fallback" />
      <span className="node-main">
        <span className="node-country-row">
          <span className="node-country">{node.name}</span>
          {badgeText !== null && (
            <span className={`node-latency node-latency--${grade}`}>
              <i className={`fa-solid ${GRADE_ICONS[grade]}`} aria-hidden="true" />
              {badgeText}
            </span>
          )}
        </span>
        {badges.length > 0 && (
          <span className="node-badge-row">
            {badges.map((text, index) => (
              <span key={`${index}-${text}`} className="node-type-badge">
                <span className="node-type-badge-text">{text}</span>
              </span>
            ))}
          </span>
        )}
        <NodeTagIcons tagText={pictureTagText(node)} className="node-tags" iconClassName="node-tag-icon" emptyClassName="node-tags-empty" />
        {showRateLimit && (
          <span className="node-rate-limit">
            {node.rateSource === 'dynamic' ? (
              <>
                <span
                  className={hasRules ? 'node-rate-dynamic-case node-rate-dynamic-case--has-rule' : 'node-rate-dynamic-case'}
                  onPointerEnter={onRatePointerEnter}
                  onPointerLeave={onRatePointerLeave}
                >
                  {node.rateText}
                </span>
                {t('node.rateLimit.limitOnly', { speed: speedText })}
              </>
            ) : (
              t('node.rateLimit.full', { rate: node.rateText, speed: speedText })
            )}
          </span>
        )}
      </span>
      {hasRules && (
        <span className={isRulePopupVisible ? 'node-dynamic-rule-mask node-dynamic-rule-mask--visible' : 'node-dynamic-rule-mask'} aria-hidden="true">
          <span className="node-dynamic-rule-mask-title">{node.rateText}</span>
          <div ref={viewportRef} className="node-dynamic-rule-table-viewport">
            {isRuleTableSplit ? (
              <div className="node-dynamic-rule-table-columns">
                <RuleTable rules={rules.slice(0, half)} split t={t} />
                <RuleTable rules={rules.slice(half)} split t={t} />
              </div>
            ) : (
              <RuleTable rules={rules} split={false} t={t} />
            )}
          </div>
        </span>
      )}
    </button>
  );
}
