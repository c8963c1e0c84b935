import { addressLine, memberSyncToast, typedNumber } from "./types";

describe("device view rules", () => {
  it.each([
    [{ synced: 12, failed: 0 }, "Synced 12. 0 could not be updated.", "plain"],
    [{ synced: 0, failed: 480 }, "Synced 0. 480 could not be updated.", "error"],
    [{ synced: 5, failed: 1 }, "Synced 5. 1 could not be updated.", "error"],
  ])("member sync %o", (counts, message, tone) => {
    expect(memberSyncToast(counts)).toEqual({ message, tone });
  });

  it.each([
    ["80", 80],
    ["", 0],
    ["  ", 0],
    ["abc", 0],
  ])("number field %j", (text, n) => expect(typedNumber(text)).toBe(n));

  it("adds the model to the address line only when known", () => {
    expect(addressLine({ ip_address: "10.0.0.5", protocol: "https", model: null })).toBe("10.0.0.5 · HTTPS");
    expect(addressLine({ ip_address: "10.0.0.5", protocol: "http", model: "DS-K1T" })).toBe("10.0.0.5 · HTTP · DS-K1T");
  });
});
