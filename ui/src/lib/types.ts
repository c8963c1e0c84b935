// Shapes of the desk's replies that the frame itself reads. Views add their
// own types next to them (lib/types.ts is shared; keep it to common shapes).

export interface Envelope<T = unknown> {
  ok: boolean;
  data: T | null;
  message: string | null;
  detail: string | null;
}

export interface Session {
  token: string;
  user_id: number;
  username: string;
  role: string;
  must_change_password: boolean;
}

export interface SyncStatus {
  state: string;
  internet: string;
  palvex_api: string;
  attendance_cloud: string;
  hikvision: string;
  cloud_sync: string;
  pending_count: number;
  last_member_sync_at: string | null;
  last_cloud_sync_at: string | null;
  last_error: string | null;
  offline_mode: boolean;
}

export interface Settings {
  palvex_base_url: string;
  palvex_token_set: boolean;
  palvex_sync_interval_secs: number;
  cloud_api_url: string;
  cloud_token_set: boolean;
  installation_uuid: string;
  installation_name: string;
  duplicate_window_secs: number;
  attendance_mode: string;
  session_duration_mins: number;
  attendance_retention_days: number;
  auto_lock_minutes: number;
  minimize_to_tray: boolean;
  launch_at_startup: boolean;
  setup_completed: boolean;
  setup_skipped: boolean;
}

// What save_settings takes: the settings plus the typed tokens (null keeps
// the stored one).
export interface SettingsInput extends Settings {
  palvex_token: string | null;
  cloud_token: string | null;
}

// The fields of a terminal that the device test takes.
export interface DeviceTestInput {
  name: string;
  ip_address: string;
  protocol: string;
  http_port: number;
  https_port: number;
  username: string;
  password: string;
  location_name: string;
}

// What save_device takes: an id to update an existing terminal, none to add one.
export interface DeviceInput extends DeviceTestInput {
  id?: number | null;
  device_type: string;
  direction: string;
  is_active?: boolean;
}

export interface FileResult {
  saved: boolean;
  path: string | null;
}

// A terminal as the device filters of the visit lists name it.
export interface DeviceChoice {
  id: number;
  name: string;
}

// A raw terminal event as list_device_events gives it.
export interface DeviceEventRow {
  id: number;
  device_id: number | null;
  device_name: string | null;
  event_type: string;
  event_time: string;
  processed: boolean;
  summary: string | null;
}
