import { addDays, shortHour } from "../../lib/dates";
import type { HeatCell, HourRow } from "./types";

// The hours the chart, the heatmap and the hour list always show.
export const DAY_HOURS: number[] = Array.from({ length: 17 }, (_, i) => i + 6);

// Bar height in px: 4 for an empty hour, else scaled to 72 px with 10 px at least.
export function barHeight(occupancy: number, max: number): number {
  if (occupancy <= 0) return 4;
  const m = Math.max(1, max);
  return Math.max(10, Math.round((occupancy / m) * 72));
}

export function largestOccupancy(rows: HourRow[]): number {
  return Math.max(1, ...rows.map((r) => r.occupancy));
}

// Heat level 0 to 4 of a count against the largest count of the reply.
export function heatLevel(count: number, max: number): number {
  if (count <= 0) return 0;
  const m = Math.max(1, max);
  return Math.min(4, Math.ceil((count / m) * 4));
}

export const HEAT_COLOURS = ["#efeae2", "#b7e4c7", "#ffe566", "#f4a261", "#d64545"];

// The seven local dates of the heatmap, oldest first.
export function heatDays(now: string): string[] {
  return Array.from({ length: 7 }, (_, i) => addDays(now, i - 6));
}

export function heatCount(cells: HeatCell[], day: string, hour: number): number {
  const cell = cells.find((c) => c.day === day && c.hour === hour);
  return cell ? cell.count : 0;
}

// The lines of the hour list: every hour 6 to 22 and any other hour with
// someone inside, in hour order; none at all when nobody was counted.
export function hourListRows(rows: HourRow[]): HourRow[] {
  if (!rows.some((r) => r.occupancy > 0)) return [];
  return [...rows]
    .filter((r) => (r.hour >= 6 && r.hour <= 22) || r.occupancy > 0)
    .sort((a, b) => a.hour - b.hour);
}

// The row of an hour, or an empty one when the reply has none.
export function rowOf(rows: HourRow[], hour: number): HourRow {
  return rows.find((r) => r.hour === hour) ?? { hour, check_ins: 0, check_outs: 0, occupancy: 0 };
}

// "3 in · 2 out"; in session mode the check-outs are ended sessions.
export function inOutText(checkIns: number, checkOuts: number, sessionMode: boolean): string {
  const out = sessionMode ? (checkOuts === 1 ? "session ended" : "sessions ended") : "out";
  return `${checkIns} in · ${checkOuts} ${out}`;
}

// The hour heading of a heatmap column: the number above, "am"/"pm" below.
export function hourHead(h: number): { number: string; half: string } {
  const text = shortHour(h);
  return { number: text.slice(0, -2), half: text.slice(-2) };
}
