export interface MemberEntry {
  id: number;
  palvex_user_id: number;
  name: string;
  profile_image: string | null;
  account_status: string | null;
  membership_status: string | null;
  plan_name: string | null;
  valid_until: string | null;
  access_allowed: boolean;
  hikvision_sync: string | null;
  face: string | null;
  fingerprint: string | null;
}

export interface MemberTerminal {
  device_id: number;
  device_name: string;
  hikvision_employee_no: string | null;
  sync_status: string | null;
  face: string | null;
  fingerprint: string | null;
  access_enabled: boolean;
  last_synced_at: string | null;
  last_error: string | null;
}

export interface MemberDetail extends MemberEntry {
  valid_from: string | null;
  payment_status: string | null;
  palvex_updated_at: string | null;
  deleted?: boolean;
  devices: MemberTerminal[];
}

export interface DayRow {
  day: string;
  in_time: string;
  out_time: string | null;
  duration_minutes: number;
  duration_label: string;
  check_ins: number;
  check_outs: number;
  open_session: boolean;
}

export interface DayHistory {
  rows: DayRow[];
  total: number;
  total_minutes: number;
  retention_days: number;
  occupancy_mode: string;
  kept_from: string | null;
}
