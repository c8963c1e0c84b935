import { PRESET_LABELS, selectedPreset } from "../../lib/dates";
import { clampedOffset, exportFileName, filtersAreClear, memberSearchPending, polls, tabDefaults, TABS } from "./query";

const NOW = "2026-03-10";

describe("report tabs", () => {
  // Each tab's default dates select its preset; the member tab starts on the
  // last 30 days and the history tab on the last 7.
  it.each([
    ["today", "2026-03-10", "2026-03-10", "Today"],
    ["history", "2026-03-04", "2026-03-10", "Last 7 days"],
    ["member", "2026-02-09", "2026-03-10", "Last 30 days"],
    ["denied", "2026-03-10", "2026-03-10", "Today"],
    ["device", "2026-03-10", "2026-03-10", "Today"],
  ] as const)("%s starts on %s to %s (%s)", (tab, from, to, preset) => {
    const q = tabDefaults(tab, NOW);
    expect([q.date_from, q.date_to]).toEqual([from, to]);
    const chosen = selectedPreset(q.date_from, q.date_to, undefined, NOW);
    expect(chosen && PRESET_LABELS[chosen]).toBe(preset);
    expect(q).toMatchObject({ limit: 100, offset: 0, member: "", device_id: 0, verification_type: "", processed: "" });
  });

  it("filters the denied tab on denied events and results only", () => {
    expect(tabDefaults("denied", NOW)).toMatchObject({ event_type: "denied", access_result: "denied" });
    expect(tabDefaults("history", NOW)).toMatchObject({ event_type: "", access_result: "" });
  });

  // Dates that match no preset select none, and dates matching two presets
  // select the first of the order (on the 1st "This month" equals "Today").
  it.each([
    ["2026-03-01", "2026-03-10", "month"],
    ["2026-03-09", "2026-03-09", "yesterday"],
    ["2026-03-02", "2026-03-10", null],
    ["", "", null],
  ])("dates %s to %s select %s", (from, to, preset) => {
    expect(selectedPreset(from, to, undefined, NOW)).toBe(preset);
  });
  it("prefers Today over This month on the first of a month", () => {
    expect(selectedPreset("2026-03-01", "2026-03-01", undefined, "2026-03-01")).toBe("today");
  });

  it.each([
    ["history", tabDefaults("history", NOW), "", true],
    ["history", tabDefaults("history", NOW), "Ana", false],
    ["history", { ...tabDefaults("history", NOW), device_id: 2 }, "", false],
    ["history", { ...tabDefaults("history", NOW), offset: 100 }, "", false],
    ["denied", tabDefaults("today", NOW), "", false],
  ] as const)("clear filters on %s is idle: %#", (tab, query, text, idle) => {
    expect(filtersAreClear(tab, query, text, NOW)).toBe(idle);
  });

  it.each([
    ["member", "", true],
    ["member", "   ", true],
    ["member", "Ana", false],
    ["history", "", false],
  ] as const)("member search pending on %s with %j: %s", (tab, text, pending) => {
    expect(memberSearchPending(tab, text)).toBe(pending);
  });

  it("refreshes today, denied and the device log only", () => {
    expect(TABS.filter((t) => polls(t.id)).map((t) => t.id)).toEqual(["today", "denied", "device"]);
  });

  it.each([
    ["today", "2026-03-10", "2026-03-10", "palvex-today_2026-03-10_to_2026-03-10.csv"],
    ["member", "", "", "palvex-member_all_to_all.csv"],
    ["device", "2026-03-01", "", "palvex-device-events_2026-03-01_to_all.csv"],
  ] as const)("export file of %s", (tab, from, to, name) => {
    expect(exportFileName(tab, { date_from: from, date_to: to })).toBe(name);
  });

  it.each([
    [300, 100, 250, 200],
    [200, 100, 120, 100],
    [0, 100, 0, 0],
    [500, 100, 0, 500],
    [100, 100, 250, 100],
  ])("offset %i at %i a page with %i rows becomes %i", (offset, limit, total, next) => {
    expect(clampedOffset(offset, limit, total)).toBe(next);
  });
});
