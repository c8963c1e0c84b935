import { describe, expect, it } from "vitest";
import { barHeight, heatDays, heatLevel, hourListRows, inOutText, largestOccupancy } from "./rules";

describe("bar heights", () => {
  it.each([
    [0, 36, 4],
    [1, 36, 10],
    [36, 36, 72],
    [5, 36, 10],
    [18, 36, 36],
    [7, 36, 14],
    [0, 0, 4],
  ])("occupancy %i of largest %i is %i px", (occupancy, max, px) => {
    expect(barHeight(occupancy, max)).toBe(px);
  });

  it("scales against the largest of all 24 rows, at least 1", () => {
    const rows = Array.from({ length: 24 }, (_, hour) => ({ hour, check_ins: 0, check_outs: 0, occupancy: hour === 3 ? 40 : 0 }));
    expect(largestOccupancy(rows)).toBe(40);
    expect(largestOccupancy(rows.map((r) => ({ ...r, occupancy: 0 })))).toBe(1);
  });
});

describe("heat levels", () => {
  it.each([
    [0, 12, 0],
    [1, 12, 1],
    [2, 12, 1],
    [3, 12, 1],
    [4, 12, 2],
    [7, 12, 3],
    [12, 12, 4],
    [20, 12, 4],
    [1, 0, 4],
  ])("count %i of largest %i is level %i", (count, max, level) => {
    expect(heatLevel(count, max)).toBe(level);
  });

  it("covers the last seven dates oldest first, across a month end", () => {
    expect(heatDays("2026-03-03")).toEqual([
      "2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02", "2026-03-03",
    ]);
  });
});

describe("hour list", () => {
  const row = (hour: number, occupancy: number) => ({ hour, check_ins: occupancy, check_outs: 0, occupancy });

  it("is empty when nobody was counted", () => {
    expect(hourListRows([row(8, 0), row(23, 0)])).toEqual([]);
  });

  it("keeps the day hours and any other hour with someone inside, in hour order", () => {
    const rows = [row(23, 2), row(3, 0), row(8, 1), row(5, 1), row(22, 0)];
    expect(hourListRows(rows).map((r) => r.hour)).toEqual([5, 8, 22, 23]);
  });

  it.each([
    [3, 2, false, "3 in · 2 out"],
    [3, 1, true, "3 in · 1 session ended"],
    [3, 2, true, "3 in · 2 sessions ended"],
  ])("%i in, %i out (session %s) reads %s", (ins, outs, session, text) => {
    expect(inOutText(ins, outs, session)).toBe(text);
  });
});
