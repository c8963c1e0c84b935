import { addDays } from "../../lib/dates";

export interface WellnessKey {
  id: number | string;
  name: string;
  prefix: string;
  status: string;
  last_used_at: string | null;
  created_at: string | null;
}

export interface CreatedWellnessKey extends WellnessKey {
  token: string;
}

// The address the partner document names: the cloud address without its
// trailing slashes, the installation's default address when nothing is left.
export function documentBaseUrl(cloudApiUrl: string, fallback: string): string {
  const trimmed = (cloudApiUrl.trim() || fallback).replace(/\/+$/, "");
  return trimmed || fallback.replace(/\/+$/, "") || fallback;
}

// Every placeholder occurrence is replaced; the values are inserted as they
// are (they never form a pattern of their own).
export function fillDocument(template: string, baseUrl: string, installationName: string): string {
  const name = installationName.trim() === "" ? "Reception" : installationName;
  return template.split("{{BASE_URL}}").join(baseUrl).split("{{INSTALLATION_NAME}}").join(name);
}

// "Active keys: pvx_ab12… · pvx_cd34…", or the hint to make the first key.
export function keyLine(keys: WellnessKey[]): string {
  if (keys.length === 0) {
    return "Create a key after the attendance cloud is connected, then put it in the Wellness app with the downloaded documentation.";
  }
  const active = keys.filter((k) => k.status === "active").map((k) => `${k.prefix}…`);
  return `Active keys: ${active.length > 0 ? active.join(" · ") : "none"}`;
}

// The retention field: a typed 0 or an empty field keeps one day.
export function retentionFromField(text: string): number {
  const n = Math.trunc(Number(text));
  return text.trim() === "" || !Number.isFinite(n) || n < 1 ? 1 : n;
}

// Whether saving `next` days deletes visits that `stored` days keep (0 or
// less keeps every visit).
export function shortensRetention(stored: number, next: number): boolean {
  if (next <= 0) return false;
  return stored <= 0 || next < stored;
}

// The last day a retention of `days` deletes: the day before the first day it
// keeps (today minus days − 1, at most 3,650 days counted).
export function lastRemovedDay(days: number, today: string): string {
  return addDays(today, -Math.min(days, 3650));
}
