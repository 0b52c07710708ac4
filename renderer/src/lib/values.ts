/**
 * Readers for the loosely typed data the account service sends: each gives a clean value or
 * null, and never throws on a value of the wrong kind.
 */

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A text trimmed, or null when it is not a text or is blank. */
export function trimmedText(value: unknown): string | null {
  if (typeof value !== 'string') {
    return null;
  }
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

/**
 * A finite number, or a text that reads as one after trimming; anything else is null. A blank
 * text is no number: the account service leaves a field empty when it has no value, and reading
 * that as 0 would turn "no speed limit" into a limit of 0, or show a missing figure as 0.
 */
export function numberOf(value: unknown): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? value : null;
  }
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (trimmed === '') {
      return null;
    }
    const parsed = Number(trimmed);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

/** A number with two decimals, unless it is whole. */
export function wholeOrTwoDecimals(value: number): string {
  return Number.isInteger(value) ? String(value) : value.toFixed(2);
}
