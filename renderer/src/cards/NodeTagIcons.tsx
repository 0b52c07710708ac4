import { useEffect, useRef, type MouseEvent, type PointerEvent } from 'react';
import { buildConstants } from '../lib/buildConstants';
import { useI18n } from '../i18n/I18nProvider';
import { parseTagPictures } from './tagPictures';

export interface NodeTagIconsProps {
  tagText: string;
  className?: string;
  iconClassName?: string;
  emptyClassName?: string;
  /** The picture host's address prefix; the build's own by default. */
  pictureAddressPrefix?: string;
}

/** Pointer travel beyond which a press on the strip counts as a drag, not a click. */
const DRAG_THRESHOLD_PX = 3;

interface DragRecord {
  active: boolean;
  pointerId: number;
  startX: number;
  startScrollLeft: number;
  moved: boolean;
}

/**
 * A strip of the node's tag pictures from the picture host. It scrolls sideways by dragging or
 * by the wheel; a drag never presses the card around it.
 */
export function NodeTagIcons({
  tagText,
  className,
  iconClassName,
  emptyClassName,
  pictureAddressPrefix = buildConstants.tagPictureDownloadPrefix,
}: NodeTagIconsProps) {
  const { t } = useI18n();
  const drag = useRef<DragRecord>({ active: false, pointerId: -1, startX: 0, startScrollLeft: 0, moved: false });
  const stripRef = useRef<HTMLSpanElement>(null);
  const pictures = parseTagPictures(tagText, pictureAddressPrefix);
  const hasPictures = pictures.length > 0;

  // A vertical wheel step scrolls the strip sideways. The listener is the browser's own because
  // React's wheel listeners are passive and could not keep the list around from scrolling.
  useEffect(() => {
    const strip = stripRef.current;
    if (!hasPictures || !strip) {
      return undefined;
    }
    const onWheel = (event: WheelEvent) => {
      if (Math.abs(event.deltaY) > Math.abs(event.deltaX)) {
        strip.scrollLeft += event.deltaY;
        event.preventDefault();
      }
    };
    strip.addEventListener('wheel', onWheel, { passive: false });
    return () => strip.removeEventListener('wheel', onWheel);
  }, [hasPictures]);

  if (!hasPictures) {
    return (
      <span className={className}>
        <span className={emptyClassName}>{t('node.tagIcon.none')}</span>
      </span>
    );
  }

  const onPointerDown = (event: PointerEvent<HTMLSpanElement>) => {
    drag.current = {
      active: true,
      pointerId: event.pointerId,
      startX: event.clientX,
      startScrollLeft: event.currentTarget.scrollLeft,
      moved: false,
    };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLSpanElement>) => {
    const record = drag.current;
    if (!record.active || record.pointerId !== event.pointerId) {
      return;
    }
    const distance = event.clientX - record.startX;
    event.currentTarget.scrollLeft = record.startScrollLeft - distance;
    if (Math.abs(distance) > DRAG_THRESHOLD_PX) {
      record.moved = true;
    }
  };
  const onPointerEnd = (event: PointerEvent<HTMLSpanElement>) => {
    const record = drag.current;
    if (record.pointerId !== event.pointerId) {
      return;
    }
    record.active = false;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) {
      event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };
  const onClickCapture = (event: MouseEvent<HTMLSpanElement>) => {
    if (drag.current.moved) {
      drag.current.moved = false;
      event.preventDefault();
      event.stopPropagation();
    }
  };
  return (
    <span
      ref={stripRef}
      className={className}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onClickCapture={onClickCapture}
    >
      {pictures.map((picture) => (
        <img
          key={picture.key}
          className={iconClassName}
          src={picture.address}
          alt={picture.label}
          loading="lazy"
          decoding="async"
          referrerPolicy="no-referrer"
          draggable={false}
        />
      ))}
    </span>
  );
}
