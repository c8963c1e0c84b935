import { chipDot, chipValue, enrolmentLabel, eventLabel, labelOf, syncLabel, toneOf } from "./labels";

describe("labels", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    ["", "—"],
    ["not_configured", "Not Configured"],
    ["face", "Face"],
    ["check_in_late", "Check In Late"],
    ["already Upper", "Already Upper"],
  ])("labelOf(%j) is %j", (value, label) => {
    expect(labelOf(value)).toBe(label);
  });

  it.each([
    ["check_in", "Check in"],
    ["check_out", "Check out"],
    ["denied", "Access denied"],
    ["door_opened", "Door Opened"],
    ["", "—"],
  ])("eventLabel(%j) is %j", (value, label) => {
    expect(eventLabel(value)).toBe(label);
  });

  it.each([
    ["enrolled", "Enrolled"],
    ["not_enrolled", "Not enrolled"],
    ["unknown", "Unknown"],
    [null, "Unknown"],
    ["weird", "Unknown"],
  ])("enrolmentLabel(%j) is %j", (value, label) => {
    expect(enrolmentLabel(value)).toBe(label);
  });

  it.each([
    ["not_synced", "Not synced"],
    ["not_configured", "Not configured"],
    ["partial", "Partial"],
    ["", "—"],
  ])("syncLabel(%j) is %j", (value, label) => {
    expect(syncLabel(value)).toBe(label);
  });

  const tones: [string, string[]][] = [
    ["ok", ["online", "synced", "active", "allowed", "enrolled", "success", "check_in"]],
    ["bad", ["offline", "error", "denied", "inactive", "expired", "suspended", "bad"]],
    ["warn", ["pending", "warning", "partial", "unauthorized", "check_out"]],
    ["neutral", ["unknown", "not_configured", "not_synced", "not_enrolled"]],
    ["info", ["face", "", "ONLINE", "toString", "constructor"]],
  ];
  it.each(tones)("toneOf gives %s", (tone, words) => {
    for (const word of words) expect(toneOf(word), word).toBe(tone);
  });
  it("toneOf of a missing value is info", () => {
    expect(toneOf(null)).toBe("info");
    expect(toneOf(undefined)).toBe("info");
  });

  it.each([
    ["online", "green", "Online"],
    ["synced", "green", "Synced"],
    ["success", "green", "Success"],
    ["offline", "red", "Offline"],
    ["error", "red", "Error"],
    ["not_configured", "amber", "Not configured"],
    ["unauthorized", "amber", "Check token"],
    ["unknown", "amber", "Not checked"],
    ["pending", "amber", "Pending"],
    ["warning", "amber", "Warning"],
  ])("a chip for %j has a %s dot and reads %j", (value, dot, text) => {
    expect(chipDot(value)).toBe(dot);
    expect(chipValue(value)).toBe(text);
  });
});
