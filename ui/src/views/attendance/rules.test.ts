import { describe, expect, it } from "vitest";
import { clampedOffset, firstQuery, pageOffset, visitFileName } from "./rules";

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
});
