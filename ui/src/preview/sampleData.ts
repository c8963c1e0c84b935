import type { Session, Settings } from "../lib/types";
import { localDate } from "../lib/dates";
import { sampleDeviceEvents, sampleMembers, sampleVisits, type SampleDeviceEvent, type SampleMember, type SampleVisit } from "./sampleRecords";

// Sample data of preview mode, made when the page loads.

export interface SampleDevice {
  id: number;
  device_uuid: string;
  name: string;
  device_type: string;
  manufacturer: string;
  model: string | null;
  serial_number: string | null;
  mac_address: string | null;
  firmware: string | null;
  ip_address: string;
  http_port: number;
  https_port: number;
  protocol: string;
  username: string;
  password_set: boolean;
  location_name: string | null;
  direction: string;
  is_active: boolean;
  last_seen_at: string | null;
  connection_status: string;
}

export interface SampleQueueItem {
  id: number;
  queue_type: string;
  entity_type: string;
  entity_id: string;
  summary: string;
  status: string;
  attempts: number;
  last_error: string | null;
  next_retry_at: string | null;
  created_at: string;
}

export interface SampleAuditRow {
  id: number;
  username: string | null;
  action: string;
  entity_type: string | null;
  entity_id: string | null;
  metadata_json: string | null;
  created_at: string;
}

export interface SampleState {
  password: string;
  session: Session | null;
  settings: Settings;
  devices: SampleDevice[];
  queue: SampleQueueItem[];
  audit: SampleAuditRow[];
  members: SampleMember[];
  visits: SampleVisit[];
  deviceEvents: SampleDeviceEvent[];
}

export const PREVIEW_TOKEN = "preview-session-token-not-for-the-desk";
export const SAMPLE_MODEL = "DS-K1T342MFWX-E1";

// RFC 3339 local text with the offset, as the desk writes times.
export function localStamp(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  const offset = -date.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  );
}

export function sampleSettings(): Settings {
  return {
    palvex_base_url: __PALVEX_DEFAULT_PALVEX_BASE_URL__,
    palvex_token_set: false,
    palvex_sync_interval_secs: 60,
    cloud_api_url: __PALVEX_DEFAULT_CLOUD_API_URL__,
    cloud_token_set: false,
    installation_uuid: "",
    installation_name: "Reception",
    duplicate_window_secs: 2,
    attendance_mode: "toggle",
    session_duration_mins: 90,
    attendance_retention_days: 0,
    auto_lock_minutes: 15,
    minimize_to_tray: true,
    launch_at_startup: false,
    setup_completed: false,
    setup_skipped: false,
  };
}

export function createSampleState(now: Date = new Date()): SampleState {
  const stamp = localStamp(now);
  const today = localDate(now);
  const members = sampleMembers(today);
  return {
    members,
    visits: sampleVisits(today, members),
    deviceEvents: sampleDeviceEvents(today),
    password: "",
    session: null,
    settings: sampleSettings(),
    devices: [
      {
        id: 1,
        device_uuid: "5f1c2a4e-7b3d-4c8e-9a61-0d2b7e4f8c13",
        name: "Reception Entrance",
        device_type: "face_terminal",
        manufacturer: "Hikvision",
        model: SAMPLE_MODEL,
        serial_number: "DS-K1T342-000000",
        mac_address: "00:00:00:00:00:00",
        firmware: "Not read yet",
        ip_address: "192.168.1.64",
        http_port: 80,
        https_port: 443,
        protocol: "http",
        username: "admin",
        password_set: true,
        location_name: "Reception",
        direction: "both",
        is_active: true,
        last_seen_at: stamp,
        connection_status: "online",
      },
    ],
    queue: [
      {
        id: 1,
        queue_type: "cloud_attendance",
        entity_type: "attendance",
        entity_id: "1",
        summary: "Attendance upload",
        status: "pending",
        attempts: 1,
        last_error: "Could not reach the attendance cloud.",
        next_retry_at: stamp,
        created_at: stamp,
      },
    ],
    audit: [
      {
        id: 1,
        username: "palvex",
        action: "login",
        entity_type: "app_user",
        entity_id: "1",
        metadata_json: null,
        created_at: stamp,
      },
    ],
  };
}
