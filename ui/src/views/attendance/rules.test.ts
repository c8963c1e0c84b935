import { describe, expect, it } from "vitest";
import { clampedOffset, firstQuery, pageOffset, visitCsvRow, visitFileName } from "./rules";
import type { VisitRow } from "./types";

describe("visit paging", () => {
  it.each([
    [200, 250, 100, null],
    [200, 120, 100, 100],
    [300, 120, 100, 100],
    [100, 0, 100, null],
    [0, 5, 25, null],
    [500, 500, 100, 400],
  ])("offset %i with %i rows at %i a page moves to %s", (offset, total, size, moved) => {
    expect(clampedOffset(offset, total, size)).toBe(moved);
  });

  it.each([
    [3, 3, 100, 200],
    [9, 3, 100, 200],
    [0, 3, 100, 0],
  ])("page %i of %i at %i a page starts at %i", (page, count, size, offset) => {
    expect(pageOffset(page, count, size)).toBe(offset);
  });
});

describe("visit export", () => {
  it("names the file with all for an empty date", () => {
    expect(visitFileName({ ...firstQuery("2026-03-07"), date_from: "", date_to: "" })).toBe("palvex-attendance_all_to_all.csv");
    expect(visitFileName(firstQuery("2026-03-07"))).toBe("palvex-attendance_2026-03-07_to_2026-03-07.csv");
  });

  it("writes an unnamed visit as Unknown with an empty reason and device", () => {
    const row: VisitRow = {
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
    expect(visitCsvRow(row)).toEqual(["2026-03-07T09:15:00-05:00", "Unknown", null, "", "Access denied", "Face", "Denied", "", "Pending"]);
  });
});
