import {
  addDays,
  clockWithDay,
  datePart,
  dayAndTime,
  duration,
  firstOfMonth,
  formatStamp,
  hourLabel,
  hourRange,
  localDate,
  longDay,
  memberCount,
  parseStamp,
  presetRange,
  rangeHint,
  retentionText,
  selectedPreset,
  shortHour,
} from "./dates";

// The test script runs in America/New_York with an en-US locale: clocks
// change on 2024-03-10 and 2024-11-03.
describe("dates", () => {
  it("runs in the zone the tables assume", () => {
    expect(new Date(2024, 0, 15).getTimezoneOffset()).toBe(300);
    expect(new Date(2024, 6, 15).getTimezoneOffset()).toBe(240);
  });

  // Today is Monday 2024-03-11, the day after the clocks changed.
  it.each([
    ["2024-03-11", "08:41", "08:41"],
    ["2024-03-10", "22:59", "Sun 22:59"],
    ["2024-03-09", "22:59", "Sat 22:59"],
    ["2024-03-05", "06:00", "Tue 06:00"],
    ["2024-03-04", "18:00", "Mon, Mar 4 18:00"],
    ["2024-03-12", "07:00", "Tue, Mar 12 07:00"],
    ["", "07:00", "07:00"],
    [null, "07:00", "07:00"],
    ["not a day", "07:00", "07:00"],
  ])("a check-in of %j at %s reads %j", (day, clock, shown) => {
    expect(clockWithDay(day, clock, "2024-03-11")).toBe(shown);
  });

  it.each([
    ["", "—"],
    [null, "—"],
    ["2024-03-10T14:05:00", "Mar 10, 02:05 PM"],
    ["2024-03-10 09:07", "Mar 10, 09:07 AM"],
    ["2024-03-10T14:05:00Z", "Mar 10, 10:05 AM"],
    ["2024-07-01T08:00:00+02:00", "Jul 1, 02:00 AM"],
    ["not a date", "not a date"],
    ["2024-13-40T10:00:00 later text", "2024-13-40 10:00"],
    ["2024-03-10", "2024-03-10"],
  ])("formatStamp(%j) is %j", (text, shown) => {
    expect(formatStamp(text)).toBe(shown);
  });

  it("reads a time without a zone as local time", () => {
    const date = parseStamp("2024-11-03T12:30:00")!;
    expect([date.getHours(), date.getMinutes(), date.getDate()]).toEqual([12, 30, 3]);
  });

  it.each([
    ["", { day: "—", time: "—" }],
    ["2024-03-11T18:45:00-04:00", { day: "Mon, Mar 11", time: "06:45 PM" }],
    ["2024-03-11 garbage", { day: "2024-03-11", time: "garba" }],
    ["short", { day: "short", time: "short" }],
  ])("dayAndTime(%j)", (text, pair) => {
    expect(dayAndTime(text)).toEqual(pair);
  });

  it("datePart and longDay", () => {
    expect(datePart("2024-03-11T18:45:00-04:00")).toBe("2024-03-11");
    expect(datePart("")).toBe("—");
    expect(longDay("2024-03-10")).toBe("Sun, Mar 10, 2024");
    expect(longDay("2024-02-30")).toBe("2024-02-30");
    expect(longDay("soon")).toBe("soon");
  });

  it.each([
    ["2024-03-10", 1, "2024-03-11"],
    ["2024-03-11", -1, "2024-03-10"],
    ["2024-03-09", 2, "2024-03-11"],
    ["2024-11-03", 1, "2024-11-04"],
    ["2024-11-04", -1, "2024-11-03"],
    ["2024-11-01", -1, "2024-10-31"],
    ["2024-03-01", -1, "2024-02-29"],
    ["2025-01-01", -1, "2024-12-31"],
    ["2024-04-01", -30, "2024-03-02"],
    ["not-a-day", 3, "not-a-day"],
  ])("addDays(%j, %d) is %j across clock changes", (day, n, expected) => {
    expect(addDays(day, n)).toBe(expected);
  });

  it("firstOfMonth and localDate", () => {
    expect(firstOfMonth("2024-03-17")).toBe("2024-03-01");
    expect(firstOfMonth("March")).toBe("March");
    expect(localDate(new Date(2024, 10, 3, 1, 30))).toBe("2024-11-03");
    expect(localDate(new Date(2024, 10, 3, 23, 59))).toBe("2024-11-03");
  });

  it.each([
    [0, "12:00 AM", "12am"],
    [6, "6:00 AM", "6am"],
    [12, "12:00 PM", "12pm"],
    [18, "6:00 PM", "6pm"],
    [23, "11:00 PM", "11pm"],
    [24, "12:00 AM", "12am"],
  ])("hour %d reads %j and %j", (h, label, short) => {
    expect(hourLabel(h)).toBe(label);
    expect(shortHour(h)).toBe(short);
  });

  it("hour ranges wrap at midnight", () => {
    expect(hourRange(18)).toBe("6:00 PM – 7:00 PM");
    expect(hourRange(23)).toBe("11:00 PM – 12:00 AM");
  });

  it.each([
    [-5, "0m"],
    [0, "0m"],
    [45, "45m"],
    [60, "1h"],
    [125, "2h 5m"],
  ])("duration(%d) is %j", (minutes, text) => {
    expect(duration(minutes)).toBe(text);
  });

  it("counts and retention texts", () => {
    expect(memberCount(1)).toBe("1 member");
    expect(memberCount(0)).toBe("0 members");
    expect(memberCount(12)).toBe("12 members");
    expect(retentionText(0)).toBe("kept for lifetime");
    expect(retentionText(-3)).toBe("kept for lifetime");
    expect(retentionText(1)).toBe("kept for 1 day");
    expect(retentionText(90)).toBe("kept for 90 days");
  });

  it.each([
    ["", "", "All dates"],
    ["2024-03-01", "2024-03-01", "2024-03-01"],
    ["2024-03-01", "2024-03-07", "2024-03-01 → 2024-03-07"],
    ["2024-03-01", "", "From 2024-03-01"],
    ["", "2024-03-07", "Until 2024-03-07"],
  ])("rangeHint(%j, %j) is %j", (from, to, hint) => {
    expect(rangeHint(from, to)).toBe(hint);
  });

  it("computes the presets from today, across a clock change", () => {
    const now = "2024-03-12";
    expect(presetRange("today", now)).toEqual({ from: now, to: now });
    expect(presetRange("yesterday", now)).toEqual({ from: "2024-03-11", to: "2024-03-11" });
    expect(presetRange("7d", now)).toEqual({ from: "2024-03-06", to: now });
    expect(presetRange("30d", now)).toEqual({ from: "2024-02-12", to: now });
    expect(presetRange("month", now)).toEqual({ from: "2024-03-01", to: now });
    expect(presetRange("90d", now)).toEqual({ from: "2023-12-14", to: now });
    expect(presetRange("all", now)).toEqual({ from: "", to: now });
  });

  it.each([
    // On the 7th "Last 7 days" equals "This month": the first in order wins.
    ["2024-03-07", "2024-03-01", "2024-03-07", "7d"],
    // On the 1st "Today" equals "This month".
    ["2024-03-01", "2024-03-01", "2024-03-01", "today"],
    ["2024-03-15", "2024-03-01", "2024-03-15", "month"],
    ["2024-03-15", "2024-03-14", "2024-03-14", "yesterday"],
    ["2024-03-15", "2024-03-02", "2024-03-15", null],
  ])("on %s the dates %s..%s select %j", (now, from, to, preset) => {
    expect(selectedPreset(from, to, undefined, now)).toBe(preset);
  });

  it("selects member-history presets only where offered", () => {
    expect(selectedPreset("", "2024-03-15", undefined, "2024-03-15")).toBeNull();
    expect(selectedPreset("", "2024-03-15", ["today", "7d", "30d", "90d", "all"], "2024-03-15")).toBe("all");
  });
});
