import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderPage } from '../testing/renderPage';
import { lookupText } from '../i18n/lookup';
import { latencyBadgeText, latencyGrade } from './latency';
import { NodeCard } from './NodeCard';
import { NodeTagIcons } from './NodeTagIcons';
import type { NodeView } from '../state/nodeRecords';
import { PackageCard } from './PackageCard';
import { packageDisplayName, remainingPercent, speedLimitLine, usageRing } from './planFormat';
import { parseTagPictures } from './tagPictures';

const t = (key: Parameters<typeof lookupText>[1], values?: Record<string, unknown>) => lookupText('en-US', key, values);
const PREFIX = 'https://pictures.example/tag/?img=';

const NODE: NodeView = {
  id: ' hk-01 ',
  name: 'Hong Kong 01',
  tag: 'HK,Netflix',
  countryCode: 'HK',
  nodeTypeLabel: 'VL',
  tls: 'reality',
  network: 'ws',
  encryption: 'none',
  rateText: '1.5x',
  rateSource: 'traffic',
  dynamicRateRules: [],
  speedLimit: null,
  latencyMs: null,
  latencyMode: null,
};

afterEach(() => {
  vi.useRealTimers();
});

describe('latency', () => {
  it('grades by the bounds of the test mode', () => {
    const cases: Array<[number | null, 'tcp' | 'connect', string]> = [
      [1299, 'connect', 'good'],
      [1300, 'connect', 'warn'],
      [2499, 'connect', 'warn'],
      [2500, 'connect', 'high'],
      [129, 'tcp', 'good'],
      [130, 'tcp', 'warn'],
      [250, 'tcp', 'high'],
      [null, 'connect', 'unknown'],
    ];
    for (const [ms, mode, grade] of cases) {
      expect(latencyGrade(ms, mode), `${ms} ${mode}`).toBe(grade);
    }
  });

  it('shows no badge untested, the placeholder for a test without result, else the milliseconds', () => {
    expect(latencyBadgeText(null, null, '--')).toBeNull();
    expect(latencyBadgeText(120, null, '--')).toBeNull();
    expect(latencyBadgeText(null, 'connect', '--')).toBe('--');
    expect(latencyBadgeText(0, 'tcp', '--')).toBeNull();
    expect(latencyBadgeText(86, 'tcp', '--')).toBe('86 ms');
  });
});

describe('tag pictures', () => {
  it('splits tags, keeps safe keys once each, and asks nothing without a picture host', () => {
    expect(parseTagPictures('HK,Netflix；netflix/GPT', PREFIX).map((picture) => [picture.key, picture.label, picture.address])).toEqual([
      ['hk', 'HK', `${PREFIX}hk`],
      ['netflix', 'Netflix', `${PREFIX}netflix`],
      ['gpt', 'GPT', `${PREFIX}gpt`],
    ]);
    expect(parseTagPictures('Disney+ | a&b=c\n\\ 香港', PREFIX).map((picture) => picture.key)).toEqual(['disney', 'abc']);
    expect(parseTagPictures('香港，台湾', PREFIX)).toEqual([]);
    expect(parseTagPictures('HK,Netflix', '  ')).toEqual([]);
  });

  it('never asks for a picture of the no-tag text that stands in for a missing tag', () => {
    for (const language of ['en-US', 'zh-CN', 'ru-RU'] as const) {
      renderPage(<NodeCard node={{ ...NODE, tag: lookupText(language, 'node.noTag') }} ariaLabel="node" onClick={() => undefined} />);
      expect(document.querySelectorAll('img'), language).toHaveLength(0);
      expect(screen.getByText('No tags'), language).toBeTruthy();
      cleanup();
    }
  });

  it('scrolls on a drag without pressing the card, and lets a small movement press it', () => {
    const onClick = vi.fn();
    renderPage(
      <button type="button" onClick={onClick}>
        <NodeTagIcons tagText="HK,JP" className="node-tags" pictureAddressPrefix={PREFIX} />
      </button>,
    );
    const strip = document.querySelector('.node-tags') as HTMLElement;
    const press = (travel: number) => {
      strip.scrollLeft = 50;
      fireEvent.pointerDown(strip, { pointerId: 1, clientX: 100 });
      fireEvent.pointerMove(strip, { pointerId: 1, clientX: 100 - travel });
      fireEvent.pointerUp(strip, { pointerId: 1, clientX: 100 - travel });
      fireEvent.click(strip);
    };
    press(4);
    expect(strip.scrollLeft).toBe(54);
    expect(onClick).not.toHaveBeenCalled();
    press(2);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('loads the pictures lazily without sending the page address', () => {
    renderPage(<NodeTagIcons tagText="HK" pictureAddressPrefix={PREFIX} iconClassName="node-tag-icon" />);
    const picture = screen.getByRole('img', { name: 'HK' });
    expect([picture.getAttribute('loading'), picture.getAttribute('referrerpolicy'), picture.getAttribute('src')]).toEqual([
      'lazy',
      'no-referrer',
      `${PREFIX}hk`,
    ]);
  });
});

describe('NodeCard', () => {
  it('shows the badges and the rate line of a node', () => {
    renderPage(<NodeCard node={{ ...NODE, latencyMode: 'connect' }} ariaLabel="Select node Hong Kong 01" onClick={() => undefined} isActive />);
    const card = screen.getByRole('button', { name: 'Select node Hong Kong 01' });
    expect(card.className).toBe('node-row selectable-card selectable-card--active');
    expect([...card.querySelectorAll('.node-type-badge')].map((badge) => badge.textContent)).toEqual(['VL', 'REALITY', 'WS', 'hk-01']);
    expect(card.querySelector('.node-latency--unknown')?.textContent).toBe('--');
    expect(card.querySelector('.fi.fi-hk')).not.toBeNull();
    expect(card.querySelector('.node-rate-limit')?.textContent).toBe('1.5x Rate · Limit -- Mbps');
  });

  it('shows the rule table after resting on a dynamic rate, and splits it when it does not fit', () => {
    vi.useFakeTimers();
    const rules = Array.from({ length: 11 }, (_, index) => ({ period: `${index}:00-${index + 1}:00`, rateText: '1x' }));
    // The viewport is shorter than its content while the single table shows.
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('node-dynamic-rule-table-viewport') && !this.querySelector('.node-dynamic-rule-table--split') ? 300 : 0;
    });
    const node: NodeView = { ...NODE, rateSource: 'dynamic', rateText: 'Peak', dynamicRateRules: rules, speedLimit: 50 };
    const { rerender } = renderPage(<NodeCard node={node} ariaLabel="node" onClick={() => undefined} />);
    expect(document.querySelector('.node-rate-limit')?.textContent).toBe('Peak · Limit 50 Mbps');
    const splitSizes = () => [...document.querySelectorAll('.node-dynamic-rule-table--split tbody')].map((body) => body.children.length);
    const rate = () => document.querySelector('.node-rate-dynamic-case--has-rule') as HTMLElement;
    const mask = () => document.querySelector('.node-dynamic-rule-mask') as HTMLElement;

    fireEvent.pointerEnter(rate());
    act(() => vi.advanceTimersByTime(499));
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(true);
    expect(splitSizes()).toEqual([6, 5]);
    fireEvent.pointerLeave(rate());
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);

    // New rules while the pointer rests: the pop-up hides, its pending show is dropped, and the
    // new table starts whole again.
    fireEvent.pointerEnter(rate());
    act(() => vi.advanceTimersByTime(500));
    rerender(<NodeCard node={{ ...node, dynamicRateRules: rules.slice(0, 3) }} ariaLabel="node" onClick={() => undefined} />);
    expect(mask().classList.contains('node-dynamic-rule-mask--visible')).toBe(false);
    expect(splitSizes()).toEqual([]);
    expect(mask().querySelectorAll('tbody tr')).toHaveLength(3);
  });
});

describe('plan cards', () => {
  it('takes the remaining share from whichever figures the plan has, and colours the ring by it', () => {
    const cases: Array<[Record<string, unknown>, string, number, string]> = [
      [{ all_traffic: 0, percentage: 0.5 }, '50%', 180, 'var(--color-usage-ok)'],
      [{ all_traffic: '200', remaining_traffic: '240' }, '100%+', 360, 'var(--color-usage-ok)'],
      [{ all_traffic: 100, remaining_traffic: 30 }, '30%', 108, 'var(--color-usage-warning)'],
      [{ transfer_enable: 100, upload: 40, download: 50 }, '10%', 36, 'var(--color-usage-low)'],
      [{ transfer_enable: 100, upload: 80, download: 50 }, '0%', 0, 'var(--color-usage-low)'],
      [{ all_traffic: 100, remaining_traffic: '' }, '--', 0, 'var(--color-usage-unknown)'],
      [{}, '--', 0, 'var(--color-usage-unknown)'],
    ];
    for (const [plan, label, angle, color] of cases) {
      expect(usageRing(remainingPercent(plan)), JSON.stringify(plan)).toEqual({ label, angle, color });
    }
  });

  it('names a plan by its catalogue product in the page language, else by its own name, with its service id', () => {
    const catalog = [{ pid: '3', translations: { english: { name: ' ' }, russian: { name: 'Стандарт' }, chinese: { name: '标准' } } }];
    expect(packageDisplayName({ pid: 3, sid: 12 }, catalog, 'en-US', t)).toBe('标准-12');
    expect(packageDisplayName({ pid: 3, sid: 12 }, catalog, 'ru-RU', t)).toBe('Стандарт-12');
    expect(packageDisplayName({ pid: 9, sid: ' 12 ', package_name: ' Lite ' }, catalog, 'en-US', t)).toBe('Lite-12');
    expect(packageDisplayName({ pid: 'x' }, catalog, 'en-US', t)).toBe('Unnamed plan');
  });

  it('states the speed limit after overuse, or by node type with placeholders for missing figures', () => {
    expect(speedLimitLine({ excessive_use_speed_limit: 5.5 }, t)?.text).toBe('After overuse, speed is limited to 5.50Mbps');
    expect(speedLimitLine({ excessive_use_speed_limit: 0, ss_speed_limit: 100 }, t)?.text).toBe('SS 100 Mbps, Others -- Mbps');
    expect(speedLimitLine({ excessive_use_speed_limit: -1 }, t)).toBeNull();
    expect(speedLimitLine({}, t)).toBeNull();
  });

  it('draws the plan as a card that can be pressed only when it has an action', () => {
    const plan = { pid: 1, sid: 7, package_name: 'Standard', service_remark_name: ' Work ', days_to_traffic_reset: 3.7, remaining_traffic: 12.345 };
    const { rerender } = renderPage(<PackageCard pkg={plan} productCatalog={[]} />);
    const card = screen.getByRole('button', { name: 'Select product Standard-7' });
    expect(card).toHaveProperty('disabled', true);
    expect(screen.getByRole('heading', { level: 3 }).textContent).toBe('Standard-7');
    expect([...card.querySelectorAll('.product-card-meta')].map((line) => line.textContent)).toEqual([
      'Work',
      'Available traffic will reset in 3 day(s)',
    ]);
    expect(card.querySelector('.product-card-remaining-traffic')?.textContent).toBe('12.35 GB');
    rerender(<PackageCard pkg={plan} productCatalog={[]} onClick={() => undefined} isActive />);
    expect(screen.getByRole('button').className).toBe('product-card selectable-card selectable-card--active product-card--clickable');
  });
});
