import { describe, expect, it } from "vitest";
import { enableAccessNotice, historyPreset, lastPage } from "./rules";
import type { MemberDetail } from "./types";

describe("visit-history preset", () => {
  const now = "2026-03-07";
  it.each([
    ["", now, null, "all"],
    ["2025-01-10", now, "2025-01-10", "all"],
    ["2026-03-01", now, null, "7d"],
    ["2026-02-06", now, null, "30d"],
    ["2025-12-08", now, null, "90d"],
    ["2026-03-02", now, null, null],
    ["", "2026-03-06", null, null],
    ["2026-03-01", "2026-03-06", null, null],
  ])("from %s to %s (kept from %s) selects %s", (from, to, kept, id) => {
    expect(historyPreset(from, to, kept, now)).toBe(id);
  });

  it("selects This month on a day whose month start no other preset shares", () => {
    expect(historyPreset("2026-03-01", "2026-03-20", null, "2026-03-20")).toBe("month");
  });

  it("prefers Last 7 days over This month on the 7th", () => {
    expect(historyPreset("2026-03-01", "2026-03-07", null, "2026-03-07")).toBe("7d");
  });
});

describe("last page", () => {
  it.each([
    [0, 25, 1],
    [12, 10, 2],
    [250, 100, 3],
    [200, 100, 2],
  ])("%i rows at %i a page end on page %i", (total, size, page) => {
    expect(lastPage(total, size)).toBe(page);
  });
});

describe("enable access notice", () => {
  const member = (over: Partial<MemberDetail>, accessEnabled: boolean, lastError: string | null = null): MemberDetail => ({
    id: 1,
    palvex_user_id: 1001,
    name: "Ana Ruiz",
    profile_image: null,
    account_status: "active",
    membership_status: "active",
    plan_name: null,
    valid_until: null,
    access_allowed: true,
    hikvision_sync: "synced",
    face: null,
    fingerprint: null,
    valid_from: null,
    payment_status: null,
    palvex_updated_at: null,
    deleted: false,
    devices: [
      {
        device_id: 4,
        device_name: "Reception",
        hikvision_employee_no: "1001",
        sync_status: "synced",
        face: null,
        fingerprint: null,
        access_enabled: accessEnabled,
        last_synced_at: null,
        last_error: lastError,
      },
    ],
    ...over,
  });

  it.each([
    [{}, true, null, "Access enabled on the device."],
    [{ deleted: true }, false, null, "Access stays disabled on the device: this member was removed from Palvex."],
    [{ account_status: " Suspended " }, false, null, "Access stays disabled on the device: the Palvex account is Suspended."],
    [{ account_status: "banned" }, false, null, "Access stays disabled on the device: the Palvex account is Banned."],
    [{}, false, "Device rejected the record.", "Access stays disabled on the device: Device rejected the record."],
    [{}, false, null, "Access stays disabled on the device: Palvex does not allow access for this member."],
  ])("%o with access %s on the terminal", (over, enabled, lastError, text) => {
    expect(enableAccessNotice(member(over, enabled, lastError), 4)).toBe(text);
  });
});
