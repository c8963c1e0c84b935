import type { CsvValue } from "./csv";
import { formatStamp } from "./dates";
import { eventLabel, labelOf } from "./labels";

// A visit as list_attendance gives it, shown by the attendance list and the
// reports' visit tabs.
export interface VisitRow {
  id: number;
  event_uuid: string;
  palvex_user_id: number | string | null;
  member_name: string | null;
  device_id: number | null;
  device_name: string | null;
  event_type: string;
  verification_type: string | null;
  access_result: string;
  denial_reason: string | null;
  device_event_time: string;
  received_at: string;
  cloud_sync_status: string;
}

export interface VisitList {
  rows: VisitRow[];
  total: number;
  check_ins: number;
  check_outs: number;
  denied: number;
  unique_members: number;
}

export const VISIT_CSV_HEADER = ["Time", "Member", "Palvex ID", "Device", "Event", "Verification", "Result", "Reason", "Cloud sync"];

// The attendance export keeps the time as stored; the reports write it in
// the locale form.
export type VisitCsvTime = "stored" | "local";

export function visitCsvRow(row: VisitRow, time: VisitCsvTime): CsvValue[] {
  return [
    time === "local" ? formatStamp(row.device_event_time) : row.device_event_time,
    row.member_name || "Unknown",
    row.palvex_user_id,
    row.device_name ?? "",
    eventLabel(row.event_type),
    labelOf(row.verification_type),
    labelOf(row.access_result),
    row.denial_reason ?? "",
    labelOf(row.cloud_sync_status),
  ];
}
