import { addDays, today } from "../../lib/dates";

export type TabId = "today" | "history" | "member" | "denied" | "device";

export const TABS: { id: TabId; label: string; hint: string }[] = [
  { id: "today", label: "Today", hint: "Who came through the door" },
  { id: "history", label: "History", hint: "Any date range" },
  { id: "member", label: "Member", hint: "One person’s visits" },
  { id: "denied", label: "Denied", hint: "Failed access" },
  { id: "device", label: "Device events", hint: "Raw terminal log" },
];

export const PAGE_SIZES = [25, 50, 100, 200, 500];
export const EXPORT_LIMIT = 100_000;

export interface ReportQuery {
  date_from: string;
  date_to: string;
  member: string;
  device_id: number;
  event_type: string;
  verification_type: string;
  access_result: string;
  processed: string;
  limit: number;
  offset: number;
}

// The query a tab starts from (and "Clear filters" returns to).
export function tabDefaults(tab: TabId, now: string = today()): ReportQuery {
  const base: ReportQuery = {
    date_from: now,
    date_to: now,
    member: "",
    device_id: 0,
    event_type: "",
    verification_type: "",
    access_result: "",
    processed: "",
    limit: 100,
    offset: 0,
  };
  if (tab === "history") return { ...base, date_from: addDays(now, -6) };
  if (tab === "member") return { ...base, date_from: addDays(now, -29) };
  if (tab === "denied") return { ...base, event_type: "denied", access_result: "denied" };
  return base;
}

export function sameQuery(a: ReportQuery, b: ReportQuery): boolean {
  return (Object.keys(a) as (keyof ReportQuery)[]).every((key) => a[key] === b[key]);
}

// "Clear filters" has nothing to do when the query is the tab's own and no
// member text is typed.
export function filtersAreClear(tab: TabId, query: ReportQuery, memberText: string, now: string = today()): boolean {
  return memberText === "" && sameQuery(query, tabDefaults(tab, now));
}

// The member tab shows nothing until a member is named.
export function memberSearchPending(tab: TabId, memberText: string): boolean {
  return tab === "member" && memberText.trim() === "";
}

// Tabs whose list refreshes every 4 s while shown.
export function polls(tab: TabId): boolean {
  return tab === "today" || tab === "denied" || tab === "device";
}

export function exportFileName(tab: TabId, query: Pick<ReportQuery, "date_from" | "date_to">): string {
  const from = query.date_from || "all";
  const to = query.date_to || "all";
  return tab === "device" ? `palvex-device-events_${from}_to_${to}.csv` : `palvex-${tab}_${from}_to_${to}.csv`;
}

// The offset that keeps the view on a page that exists for this total.
export function clampedOffset(offset: number, limit: number, total: number): number {
  if (total <= 0) return offset;
  const pages = Math.max(1, Math.ceil(total / limit));
  const lastStart = (pages - 1) * limit;
  return offset > lastStart ? lastStart : offset;
}
