import { pageList, rangeLine } from "./pageList";

describe("pageList", () => {
  it.each([
    [1, 1, [1]],
    [3, 7, [1, 2, 3, 4, 5, 6, 7]],
    [5, 12, [1, "…", 3, 4, 5, 6, 7, "…", 12]],
    [1, 12, [1, 2, 3, "…", 12]],
    [12, 12, [1, "…", 10, 11, 12]],
    [4, 12, [1, 2, 3, 4, 5, 6, "…", 12]],
    [9, 12, [1, "…", 7, 8, 9, 10, 11, 12]],
    [3, 8, [1, 2, 3, 4, 5, "…", 8]],
    [1, 0, []],
  ])("page %d of %d", (p, n, marks) => {
    expect(pageList(p, n)).toEqual(marks);
  });

  it.each([
    [0, 25, 130, "visits", "Showing 1–25 of 130 visits"],
    [100, 30, 130, "visits", "Showing 101–130 of 130 visits"],
    [0, 0, 0, "days", "Showing 0–0 of 0 days"],
    [0, 5, 5, undefined, "Showing 1–5 of 5"],
  ])("range line at offset %d", (offset, shown, total, noun, line) => {
    expect(rangeLine(offset, shown, total, noun)).toBe(line);
  });
});
