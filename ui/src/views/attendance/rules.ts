import type { VisitQuery } from "./types";

export const VISIT_PAGE_SIZES = [25, 50, 100, 200, 500];
export const VISIT_EXPORT_LIMIT = 100_000;

export function firstQuery(now: string): VisitQuery {
  return { date_from: now, date_to: now, access_result: "", event_type: "", limit: 100, offset: 0 };
}

// The offset to move to when the current one lies past the last page, or
// null when it is fine as it is.
export function clampedOffset(offset: number, total: number, pageSize: number): number | null {
  if (total <= 0) return null;
  const pages = Math.max(1, Math.ceil(total / pageSize));
  const lastStart = (pages - 1) * pageSize;
  return offset > lastStart ? lastStart : null;
}

export function pageOffset(page: number, pageCount: number, pageSize: number): number {
  const n = Math.min(Math.max(1, page), Math.max(1, pageCount));
  return (n - 1) * pageSize;
}

export function visitFileName(query: VisitQuery): string {
  return `palvex-attendance_${query.date_from || "all"}_to_${query.date_to || "all"}.csv`;
}
