import type { CsvValue } from "../../lib/csv";
import { formatStamp } from "../../lib/dates";
import { eventLabel, labelOf } from "../../lib/labels";
import type { DeviceEventRow, VisitRow } from "./types";

export const VISIT_HEADER = ["Time", "Member", "Palvex ID", "Device", "Event", "Verification", "Result", "Reason", "Cloud sync"];
export const EVENT_HEADER = ["Time", "Device", "Type", "Processed", "Summary"];

export function visitCsvRow(row: VisitRow): CsvValue[] {
  return [
    formatStamp(row.device_event_time),
    row.member_name || "Unknown",
    row.palvex_user_id ?? "",
    row.device_name ?? "",
    eventLabel(row.event_type),
    labelOf(row.verification_type),
    labelOf(row.access_result),
    row.denial_reason ?? "",
    labelOf(row.cloud_sync_status),
  ];
}

export function eventCsvRow(row: DeviceEventRow): CsvValue[] {
  return [formatStamp(row.event_time), row.device_name ?? "", labelOf(row.event_type), row.processed ? "yes" : "no", row.summary ?? ""];
}
