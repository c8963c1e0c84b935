import { savedMessage } from "./exportCsv";

describe("savedMessage", () => {
  it.each([
    [1, undefined, "Saved 1 visit."],
    [3, 3, "Saved 3 visits."],
    [12_345, undefined, "Saved 12,345 visits."],
    [100_000, 100_000, "Saved 100,000 visits."],
    [100_000, 250_000, "Saved 100,000 of 250,000 visits. Narrow the dates to export the rest."],
    [0, 5, "Saved 0 of 5 visits. Narrow the dates to export the rest."],
  ])("%s saved of %s", (saved, total, text) => {
    expect(savedMessage(saved, total, ["visit", "visits"])).toBe(text);
  });
});
