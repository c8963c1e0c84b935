import { addDays, localDate } from "../lib/dates";
import type { DeviceEventRow } from "../lib/types";
import type { VisitRow } from "../lib/visits";
import { localStamp } from "./sampleData";

// The made-up members, visits and terminal events of preview mode.

export interface SampleMember {
  id: number;
  palvex_user_id: number;
  name: string;
  profile_image: string | null;
  account_status: string;
  membership_id: number | null;
  membership_type: string | null;
  membership_status: string | null;
  plan_name: string | null;
  payment_type: string | null;
  payment_status: string | null;
  valid_from: string | null;
  valid_until: string | null;
  access_allowed: boolean;
  palvex_updated_at: string | null;
  deleted: boolean;
  hikvision_sync: string;
  face: string;
  fingerprint: string;
}

export type SampleVisit = VisitRow;

export type SampleDeviceEvent = DeviceEventRow;

function member(
  id: number,
  name: string,
  account: string,
  membership: string,
  plan: string,
  access: boolean,
  sync: string,
  face: string,
  fingerprint: string,
  validUntil: string,
): SampleMember {
  return {
    id,
    palvex_user_id: 1000 + id,
    name,
    profile_image: null,
    account_status: account,
    membership_id: 500 + id,
    membership_type: "membership",
    membership_status: membership,
    plan_name: plan,
    payment_type: "card",
    payment_status: membership === "active" ? "paid" : "overdue",
    valid_from: "2026-01-01",
    valid_until: validUntil,
    access_allowed: access,
    palvex_updated_at: null,
    deleted: false,
    hikvision_sync: sync,
    face,
    fingerprint,
  };
}

export function sampleMembers(today: string): SampleMember[] {
  const later = addDays(today, 180);
  const earlier = addDays(today, -20);
  return [
    member(1, "Amira Haddad", "active", "active", "Unlimited", true, "synced", "enrolled", "enrolled", later),
    member(2, "Jonas Berg", "active", "active", "Off-peak", true, "partial", "enrolled", "not_enrolled", later),
    member(3, "Lucía Romero", "active", "expired", "Ten visits", false, "synced", "enrolled", "unknown", earlier),
    member(4, "Kenji Watanabe", "inactive", "active", "Unlimited", false, "not_synced", "unknown", "unknown", later),
    member(5, "Chloé Martin", "active", "active", "Student", true, "synced", "not_enrolled", "enrolled", later),
  ];
}

// A local time on a day, as the desk stores it.
export function stampAt(day: string, hour: number, minute: number): string {
  const [y, m, d] = day.split("-").map(Number);
  return localStamp(new Date(y, m - 1, d, hour, minute, 0));
}

export function sampleVisits(today: string, members: SampleMember[]): SampleVisit[] {
  const yesterday = addDays(today, -1);
  const plan: [string, number, number, number, string, string | null][] = [
    // day, hour, minute, member index, event type, denial reason
    [yesterday, 7, 5, 0, "check_in", null],
    [yesterday, 8, 20, 0, "check_out", null],
    [yesterday, 17, 40, 1, "check_in", null],
    [yesterday, 18, 2, 3, "denied", "Inactive membership"],
    [yesterday, 19, 10, 1, "check_out", null],
    [today, 6, 50, 4, "check_in", null],
    [today, 7, 15, 2, "denied", "Membership expired"],
    [today, 7, 45, 0, "check_in", null],
    [today, 8, 30, 4, "check_out", null],
    [today, 9, 5, 1, "check_in", null],
  ];
  return plan
    .map(([day, hour, minute, index, type, reason], i) => {
      const m = members[index];
      const time = stampAt(day, hour, minute);
      return {
        id: i + 1,
        event_uuid: `00000000-0000-4000-8000-${String(i + 1).padStart(12, "0")}`,
        palvex_user_id: m.palvex_user_id,
        member_name: m.name,
        device_id: 1,
        device_name: "Reception Entrance",
        event_type: type,
        verification_type: i % 3 === 0 ? "fingerprint" : "face",
        access_result: type === "denied" ? "denied" : "allowed",
        denial_reason: reason,
        device_event_time: time,
        received_at: time,
        cloud_sync_status: "pending",
      };
    })
    .reverse();
}

export function sampleDeviceEvents(today: string): SampleDeviceEvent[] {
  const rows: [number, number, string, boolean, string][] = [
    [6, 50, "access", true, '{"employeeNoString":"1005","name":"Chloé Martin","currentVerifyMode":"face"}'],
    [7, 15, "access", true, '{"employeeNoString":"1003","name":"Lucía Romero","currentVerifyMode":"face"}'],
    [7, 45, "access", true, '{"employeeNoString":"1001","name":"Amira Haddad","currentVerifyMode":"fingerprint"}'],
    [8, 0, "device", true, '{"eventType":"heartBeat"}'],
    [9, 5, "access", false, '{"employeeNoString":"1002","name":"Jonas Berg","currentVerifyMode":"face"}'],
  ];
  return rows
    .map(([hour, minute, type, processed, payload], i) => ({
      id: i + 1,
      device_id: 1,
      device_name: "Reception Entrance",
      event_type: type,
      event_time: stampAt(today, hour, minute),
      processed,
      summary: Array.from(payload).slice(0, 180).join(""),
    }))
    .reverse();
}

// Busy hours at 7-9 and 17-19, quiet otherwise.
export function occupancyAt(hour: number): number {
  if (hour >= 7 && hour <= 9) return 6 + (hour - 7) * 2;
  if (hour >= 17 && hour <= 19) return 9 + (hour === 18 ? 5 : 2);
  if (hour >= 6 && hour <= 21) return 2 + (hour % 3);
  return 0;
}

export function hourlyRows(scale: number) {
  return Array.from({ length: 24 }, (_, hour) => {
    const occupancy = occupancyAt(hour) * scale;
    return { hour, check_ins: Math.ceil(occupancy * 0.7), check_outs: Math.floor(occupancy * 0.6), occupancy };
  });
}

export function todayText(): string {
  return localDate(new Date());
}
