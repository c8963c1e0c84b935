import { describe, expect, it } from "vitest";
import { visitCsvRow, type VisitRow } from "./visits";

describe("visit export row", () => {
  const unnamed: VisitRow = {
    id: 1,
    event_uuid: "u",
    palvex_user_id: null,
    member_name: null,
    device_id: null,
    device_name: null,
    event_type: "denied",
    verification_type: "face",
    access_result: "denied",
    denial_reason: null,
    device_event_time: "2026-03-07T09:15:00-05:00",
    received_at: "",
    cloud_sync_status: "pending",
  };

  // The attendance export keeps the stored stamp, the reports write the
  // locale form; the other cells are the same.
  it.each([
    ["stored", "2026-03-07T09:15:00-05:00"],
    ["local", "Mar 7, 09:15 AM"],
  ] as const)("writes an unnamed visit as Unknown with an empty reason and device, time %s", (time, shown) => {
    expect(visitCsvRow(unnamed, time)).toEqual([shown, "Unknown", null, "", "Access denied", "Face", "Denied", "", "Pending"]);
  });
});
