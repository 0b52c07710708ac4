import { trimmedText } from '../../lib/values';

/**
 * The user centre's figures. Only values that arrive as numbers count: a figure sent as text is
 * shown as the placeholder rather than guessed at.
 */

function finiteNumber(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** An id: a whole number above 0, or null. */
export function positiveId(value: unknown): number | null {
  const number = finiteNumber(value);
  return number !== null && number > 0 ? Math.trunc(number) : null;
}

/** A count: a whole number, at least 0, or null. */
export function count(value: unknown): number | null {
  const number = finiteNumber(value);
  return number === null ? null : Math.max(0, Math.trunc(number));
}

/** An amount of money with two decimals, or null. */
export function amount(value: unknown): string | null {
  const number = finiteNumber(value);
  return number === null ? null : number.toFixed(2);
}

/** The letter shown instead of a picture: the first character of the name, else of the e-mail. */
export function avatarInitial(name: unknown, email: unknown): string {
  const source = trimmedText(name) ?? trimmedText(email);
  if (source === null) {
    return 'U';
  }
  // The first code point, so that a character outside the basic plane is not cut in half.
  const [first] = source;
  return first.toUpperCase();
}
