/**
 * The times of day in the rate rules' periods: written in the service's time zone, shown in local
 * time.
 */

const TIME_OF_DAY = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;
const OFFSET = /^([+-])(\d{1,2})(?::?(\d{2}))?$/;

/** The offset of a time-zone text in minutes, or null when it is not written as an offset. */
function parseOffsetMinutes(zone: string): number | null {
  let text = zone.trim().toUpperCase();
  let hadPrefix = false;
  for (const prefix of ['GMT', 'UTC']) {
    if (text.startsWith(prefix)) {
      text = text.slice(prefix.length).trim();
      hadPrefix = true;
      break;
    }
  }
  // "GMT" or "UTC" alone is offset 0 as well, like "Z".
  if (text === 'Z' || (hadPrefix && text === '')) {
    return 0;
  }
  const match = OFFSET.exec(text);
  if (!match) {
    return null;
  }
  const hours = Number(match[2]);
  const minutes = match[3] === undefined ? 0 : Number(match[3]);
  if (hours > 23 || minutes > 59) {
    return null;
  }
  return (match[1] === '-' ? -1 : 1) * (hours * 60 + minutes);
}

interface WallClock {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

/** Reads wall-clock fields of a moment in a named zone; null when the platform does not know it. */
function zoneFormatter(zone: string): Intl.DateTimeFormat | null {
  try {
    return new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
  } catch {
    return null;
  }
}

function wallClockIn(formatter: Intl.DateTimeFormat, moment: number): WallClock {
  const fields: Record<string, number> = {};
  for (const part of formatter.formatToParts(new Date(moment))) {
    if (part.type !== 'literal') {
      fields[part.type] = Number(part.value);
    }
  }
  return {
    year: fields.year,
    month: fields.month,
    day: fields.day,
    hour: fields.hour,
    minute: fields.minute,
    second: fields.second,
  };
}

function zoneOffsetMs(formatter: Intl.DateTimeFormat, moment: number): number {
  const wall = wallClockIn(formatter, moment);
  const asUtc = Date.UTC(wall.year, wall.month - 1, wall.day, wall.hour, wall.minute, wall.second);
  return asUtc - Math.floor(moment / 1000) * 1000;
}

/** Turns a time of day in the service's zone, today, into the moment it names. */
type MomentOf = (hour: number, minute: number, second: number) => number;

function momentResolver(zone: string, now: Date): MomentOf | null {
  const offsetMinutes = parseOffsetMinutes(zone);
  if (offsetMinutes !== null) {
    const offsetMs = offsetMinutes * 60_000;
    const today = new Date(now.getTime() + offsetMs);
    return (hour, minute, second) => Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate(), hour, minute, second) - offsetMs;
  }
  const formatter = zoneFormatter(zone.trim());
  if (!formatter) {
    return null;
  }
  const today = wallClockIn(formatter, now.getTime());
  return (hour, minute, second) => {
    const guess = Date.UTC(today.year, today.month - 1, today.day, hour, minute, second);
    const first = zoneOffsetMs(formatter, guess);
    const moment = guess - first;
    // A guess across a daylight-saving change has the other offset; take it once more.
    const corrected = zoneOffsetMs(formatter, moment);
    return corrected === first ? moment : guess - corrected;
  };
}

const twoDigits = (value: number) => String(value).padStart(2, '0');

/**
 * Rewrites every time of day in a rule period from the service's time zone into the local time
 * of the same moment today. Unknown zones, and hours past 23, are left as written.
 */
export function convertPeriodTimes(text: string, serverTimezone: string | null, now: Date = new Date()): string {
  if (serverTimezone === null || serverTimezone.trim() === '') {
    return text;
  }
  const momentOf = momentResolver(serverTimezone, now);
  if (!momentOf) {
    return text;
  }
  return text.replace(TIME_OF_DAY, (whole, hours: string, minutes: string, seconds: string | undefined) => {
    const hour = Number(hours);
    if (hour > 23) {
      return whole;
    }
    const local = new Date(momentOf(hour, Number(minutes), seconds === undefined ? 0 : Number(seconds)));
    const shown = [twoDigits(local.getHours()), twoDigits(local.getMinutes())];
    if (seconds !== undefined) {
      shown.push(twoDigits(local.getSeconds()));
    }
    return shown.join(':');
  });
}
