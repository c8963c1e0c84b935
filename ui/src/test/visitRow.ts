import type { VisitRow } from "../lib/visits";

// A check-in of Ana Lima at the reception terminal; tests change what they need.
export function visitRow(changes: Partial<VisitRow> = {}): VisitRow {
  return {
    id: 9,
    event_uuid: `u${changes.id ?? 9}`,
    palvex_user_id: 42,
    member_name: "Ana Lima",
    device_id: 1,
    device_name: "Reception Entrance",
    event_type: "check_in",
    verification_type: "face",
    access_result: "allowed",
    denial_reason: null,
    device_event_time: "2026-03-10T09:15:00-05:00",
    received_at: "2026-03-10T09:15:01-05:00",
    cloud_sync_status: "synced",
    ...changes,
  };
}
