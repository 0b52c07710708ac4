/** Lenient readers for values that come from the account service or the core. */

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The trimmed text, or null when the value is not a text or is blank. */
export function nonBlankText(value: unknown): string | null {
  if (typeof value !== 'string') {
    return null;
  }
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

/**
 * A finite number, or a text that reads as one after trimming; anything else is null. A blank
 * text is no number: the account service leaves a field empty when it has no value, and reading
 * that as 0 would turn "no speed limit" into a limit of 0.
 */
export function readNumber(value: unknown): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? value : null;
  }
  const text = nonBlankText(value);
  if (text === null) {
    return null;
  }
  const parsed = Number(text);
  return Number.isFinite(parsed) ? parsed : null;
}
