import { describe, expect, it } from "vitest";
import { savedText } from "./exportCsv";

describe("saved toast", () => {
  it.each([
    [1, undefined, "Saved 1 visit."],
    [3, 3, "Saved 3 visits."],
    [1200, 1200, "Saved 1200 visits."],
    [100_000, 250_000, "Saved 100,000 of 250,000 visits. Narrow the dates to export the rest."],
    [100_000, 100_000, "Saved 100000 visits."],
  ])("%i saved of %s", (saved, total, text) => {
    expect(savedText(saved, total, ["visit", "visits"])).toBe(text);
  });

  it("counts days for a member history cut at 500", () => {
    expect(savedText(500, 620, ["day", "days"])).toBe("Saved 500 of 620 days. Narrow the dates to export the rest.");
  });
});
