import { describe, expect, it } from "vitest";
import { auditEntity, type AuditRow } from "./auditRow";

const row = (entity_type: string | null, entity_id: string | null): AuditRow => ({
  id: 1, username: "palvex", action: "login", entity_type, entity_id, metadata_json: null, created_at: "",
});

describe("the audit entity column", () => {
  it.each([
    [row(null, null), "—"],
    [row("", "3"), "—"],
    [row("device", "5"), "Device 5"],
    [row("app_user", null), "App User "],
  ])("%#", (audit, text) => expect(auditEntity(audit)).toBe(text));
});
