import { documentBaseUrl, fillDocument, keyLine, lastRemovedDay, retentionFromField, shortensRetention } from "./rules";
import { WELLNESS_DOCUMENT } from "./wellnessDocument";

const FALLBACK = "https://cloud.example.test";

describe("partner document", () => {
  it.each([
    ["https://att.club.test/", "https://att.club.test"],
    ["https://att.club.test///", "https://att.club.test"],
    ["https://att.club.test/api", "https://att.club.test/api"],
    ["", FALLBACK],
    ["   ", FALLBACK],
    ["///", FALLBACK],
  ])("base address from %j", (typed, base) => expect(documentBaseUrl(typed, FALLBACK)).toBe(base));

  it.each([
    ["{{BASE_URL}}/now {{BASE_URL}}/hourly", "https://a.test", "Gym", "https://a.test/now https://a.test/hourly"],
    ["Club {{INSTALLATION_NAME}}; again {{INSTALLATION_NAME}}", "x", "North Gym", "Club North Gym; again North Gym"],
    ["Club {{INSTALLATION_NAME}}", "x", "", "Club Reception"],
    ["Club {{INSTALLATION_NAME}}", "x", "  ", "Club Reception"],
    // Replacement values with pattern characters go in as they are.
    ["{{BASE_URL}}", "https://a.test/$&$1", "Gym", "https://a.test/$&$1"],
    ["{{INSTALLATION_NAME}}", "x", "{{BASE_URL}}", "{{BASE_URL}}"],
  ])("fills %j", (template, base, name, text) => expect(fillDocument(template, base, name)).toBe(text));

  it("leaves no placeholder in the carried document and names every endpoint", () => {
    const text = fillDocument(WELLNESS_DOCUMENT, "https://att.club.test", "North Gym");
    expect(text).not.toMatch(/\{\{[A-Z_]+\}\}/);
    expect(WELLNESS_DOCUMENT).toContain("{{BASE_URL}}");
    expect(WELLNESS_DOCUMENT).toContain("{{INSTALLATION_NAME}}");
    expect(text).toContain("https://att.club.test/api/v1/wellness/docs");
    expect(text).toContain("North Gym");
    for (const path of ["/health", "/now", "/hourly", "/heatmap", "/members", "/members/{palvex_user_id}"]) {
      expect(text).toContain(`GET /api/v1/wellness${path}`);
    }
    for (const path of ["attendance/batch", "device/heartbeat", "device/events/batch", "members/snapshot", "wellness/keys"]) {
      expect(text).toContain(`POST /api/v1/${path}`);
    }
  });
});

describe("settings rules", () => {
  it.each([
    [[], "Create a key after the attendance cloud is connected, then put it in the Wellness app with the downloaded documentation."],
    [[{ prefix: "pvx_ab12", status: "active" }, { prefix: "pvx_old", status: "revoked" }, { prefix: "pvx_cd34", status: "active" }], "Active keys: pvx_ab12… · pvx_cd34…"],
    [[{ prefix: "pvx_old", status: "revoked" }], "Active keys: none"],
  ])("key line %#", (keys, line) => {
    const full = keys.map((k, i) => ({ id: i, name: "Palvex Wellness", last_used_at: null, created_at: null, ...k }));
    expect(keyLine(full)).toBe(line);
  });

  it.each([
    ["", 1],
    ["0", 1],
    ["-4", 1],
    ["30", 30],
    ["7.6", 7],
  ])("retention field %j gives %i", (text, days) => expect(retentionFromField(text)).toBe(days));

  it.each([
    [0, 0, false],
    [0, 1, true],
    [0, 90, true],
    [90, 30, true],
    [30, 90, false],
    [30, 30, false],
    [30, 0, false],
  ])("retention %i to %i shortens: %s", (stored, next, shortens) => expect(shortensRetention(stored, next)).toBe(shortens));

  it.each([
    [1, "2026-03-10", "2026-03-09"],
    [30, "2026-03-10", "2026-02-08"],
    [5000, "2026-03-10", "2016-03-12"],
  ])("%i days on %s removes up to %s", (days, today, last) => expect(lastRemovedDay(days, today)).toBe(last));
});
