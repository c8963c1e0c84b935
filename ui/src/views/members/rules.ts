import { labelOf } from "../../lib/labels";
import { presetRange, type PresetId } from "../../lib/dates";
import type { MemberDetail } from "./types";

export const HISTORY_PRESETS: PresetId[] = ["7d", "30d", "90d", "month", "all"];

// The selected preset of the visit history: only while To is today; "All
// kept" for an open start or the oldest kept day, else the first preset
// starting on From.
export function historyPreset(from: string, to: string, keptFrom: string | null, now: string): PresetId | null {
  if (to !== now) return null;
  if (from === "" || (keptFrom !== null && keptFrom !== "" && from === keptFrom)) return "all";
  for (const id of ["7d", "30d", "90d", "month"] as PresetId[]) {
    if (presetRange(id, now).from === from) return id;
  }
  return null;
}

// The last page of a list of `total` rows, at least 1.
export function lastPage(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / pageSize));
}

// Account states for which the desk keeps a member's door access off.
const BLOCKED = new Set(["banned", "pending", "blocked", "inactive", "disabled", "suspended"]);

export function isBlockedStatus(status: string | null | undefined): boolean {
  return BLOCKED.has((status ?? "").trim().toLowerCase());
}

// The toast after "Enable access": the terminal's row in the reply tells
// whether access really is on there, and if not, why.
export function enableAccessNotice(member: MemberDetail, deviceId: number): string {
  const row = member.devices.find((d) => d.device_id === deviceId);
  if (!row || row.access_enabled) return "Access enabled on the device.";
  if (member.deleted) return "Access stays disabled on the device: this member was removed from Palvex.";
  if (isBlockedStatus(member.account_status)) {
    return `Access stays disabled on the device: the Palvex account is ${labelOf(member.account_status?.trim().toLowerCase())}.`;
  }
  if (row.last_error) return `Access stays disabled on the device: ${row.last_error}`;
  return "Access stays disabled on the device: Palvex does not allow access for this member.";
}
