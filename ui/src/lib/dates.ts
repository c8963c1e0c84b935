// Timestamps and calendar days in the computer's local time zone.

const EMPTY = "—";
const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;
const STAMP_RE = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:?\d{2})?$/i;

// A date-time text (RFC 3339, or without a zone for local time) as a Date;
// null when it is not one.
export function parseStamp(text: string): Date | null {
  const m = STAMP_RE.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute] = [m[1], m[2], m[3], m[4], m[5]].map(Number);
  const second = m[6] ? Number(m[6]) : 0;
  const millis = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return null;
  let date: Date;
  if (m[8]) {
    let offset = 0;
    if (m[8].toUpperCase() !== "Z") {
      const sign = m[8][0] === "-" ? -1 : 1;
      const digits = m[8].slice(1).replace(":", "");
      offset = sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2, 4)));
    }
    date = new Date(Date.UTC(year, month - 1, day, hour, minute, second, millis) - offset * 60_000);
  } else {
    date = new Date(year, month - 1, day, hour, minute, second, millis);
  }
  return Number.isNaN(date.getTime()) ? null : date;
}

// A "YYYY-MM-DD" text as 12:00 local time of that day, so that clock changes
// never move it to another day; null when it is not a valid day.
export function parseDay(text: string): Date | null {
  const m = DAY_RE.exec(text);
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(year, month - 1, day, 12, 0, 0, 0);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return date;
}

// Made once: toLocaleString with options builds a new formatter on every
// call (about 0.1 ms), which made the time column of a 100,000-row export
// take some 10 s.
let stampFormat: Intl.DateTimeFormat | null = null;

export function formatStamp(text: string | null | undefined): string {
  if (!text) return EMPTY;
  const date = parseStamp(text);
  if (!date) return text.replace("T", " ").slice(0, 16);
  stampFormat ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  return stampFormat.format(date);
}

export function datePart(text: string | null | undefined): string {
  return text ? text.slice(0, 10) : EMPTY;
}

export function dayAndTime(text: string | null | undefined): { day: string; time: string } {
  if (!text) return { day: EMPTY, time: EMPTY };
  const date = parseStamp(text);
  if (!date) return { day: text.slice(0, 10), time: text.length > 11 ? text.slice(11, 16) : text };
  return {
    day: date.toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric" }),
    time: date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }),
  };
}

// A clock time with the day it belongs to when that is not today: the
// weekday for the six days before ("Sat 22:59"), weekday and date for older
// days, the clock alone for today or an unknown day.
export function clockWithDay(day: string | null | undefined, clock: string, now: string = today()): string {
  if (!day || day === now) return clock;
  const date = parseDay(day);
  if (!date) return clock;
  const withinWeek = day < now && day > addDays(now, -7);
  const label = date.toLocaleDateString(undefined, withinWeek ? { weekday: "short" } : { weekday: "short", month: "short", day: "numeric" });
  return `${label} ${clock}`;
}

export function longDay(text: string): string {
  const date = parseDay(text);
  if (!date) return text;
  return date.toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric", year: "numeric" });
}

export function localDate(date: Date = new Date()): string {
  const month = String(date.getMonth() + 1).padStart(2, "0");
  const day = String(date.getDate()).padStart(2, "0");
  return `${String(date.getFullYear()).padStart(4, "0")}-${month}-${day}`;
}

export function today(): string {
  return localDate(new Date());
}

export function addDays(text: string, n: number): string {
  const date = parseDay(text);
  if (!date) return text;
  date.setDate(date.getDate() + n);
  return localDate(date);
}

export function firstOfMonth(text: string): string {
  const date = parseDay(text);
  if (!date) return text;
  return `${text.slice(0, 8)}01`;
}

function twelveHour(h: number): { hour: number; pm: boolean } {
  const hour24 = ((Math.trunc(h) % 24) + 24) % 24;
  const hour = hour24 % 12 === 0 ? 12 : hour24 % 12;
  return { hour, pm: hour24 >= 12 };
}

export function hourLabel(h: number): string {
  const { hour, pm } = twelveHour(h);
  return `${hour}:00 ${pm ? "PM" : "AM"}`;
}

export function hourRange(h: number): string {
  return `${hourLabel(h)} – ${hourLabel(h + 1)}`;
}

export function shortHour(h: number): string {
  const { hour, pm } = twelveHour(h);
  return `${hour}${pm ? "pm" : "am"}`;
}

export function memberCount(n: number): string {
  return n === 1 ? "1 member" : `${n} members`;
}

export function duration(minutes: number): string {
  if (!(minutes > 0)) return "0m";
  const whole = Math.floor(minutes);
  const h = Math.floor(whole / 60);
  const m = whole % 60;
  if (h === 0) return `${m}m`;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

export function retentionText(days: number): string {
  if (!(days > 0)) return "kept for lifetime";
  return days === 1 ? `kept for ${days} day` : `kept for ${days} days`;
}

export function rangeHint(from: string, to: string): string {
  if (!from && !to) return "All dates";
  if (from && to) return from === to ? from : `${from} → ${to}`;
  return from ? `From ${from}` : `Until ${to}`;
}

// Date presets of the filters, in the order that decides which one is
// selected when several give the same dates.
export type PresetId = "today" | "yesterday" | "7d" | "30d" | "month" | "90d" | "all";

export const PRESET_LABELS: Record<PresetId, string> = {
  today: "Today",
  yesterday: "Yesterday",
  "7d": "Last 7 days",
  "30d": "Last 30 days",
  month: "This month",
  "90d": "Last 90 days",
  all: "All kept",
};

export const PRESET_ORDER: PresetId[] = ["today", "yesterday", "7d", "30d", "month", "90d", "all"];
// The presets of every filter but the member visit history.
export const COMMON_PRESETS: PresetId[] = ["today", "yesterday", "7d", "30d", "month"];

export function presetRange(id: PresetId, now: string = today()): { from: string; to: string } {
  switch (id) {
    case "today":
      return { from: now, to: now };
    case "yesterday":
      return { from: addDays(now, -1), to: addDays(now, -1) };
    case "7d":
      return { from: addDays(now, -6), to: now };
    case "30d":
      return { from: addDays(now, -29), to: now };
    case "month":
      return { from: firstOfMonth(now), to: now };
    case "90d":
      return { from: addDays(now, -89), to: now };
    case "all":
      return { from: "", to: now };
  }
}

// The one preset shown as selected for these dates, or null.
export function selectedPreset(
  from: string,
  to: string,
  offered: PresetId[] = COMMON_PRESETS,
  now: string = today(),
): PresetId | null {
  for (const id of PRESET_ORDER) {
    if (!offered.includes(id)) continue;
    const range = presetRange(id, now);
    if (range.from === from && range.to === to) return id;
  }
  return null;
}
