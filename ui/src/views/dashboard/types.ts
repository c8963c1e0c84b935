import type { SyncStatus } from "../../lib/types";

export interface Occupant {
  palvex_user_id: number | null;
  name: string;
  checked_in_at: string;
  session_until: string | null;
  // Local day of the check-in ("YYYY-MM-DD").
  checked_in_day?: string;
}

export interface HeatCell {
  day: string;
  hour: number;
  count: number;
}

export interface RecentVisit {
  time: string;
  name: string;
  event_type: string;
  verification_type: string | null;
  denial_reason: string | null;
}

export interface Dashboard {
  members: number;
  active_members: number;
  checked_in: number;
  check_ins_today: number;
  check_outs_today: number;
  denied_today: number;
  peak_hour: number | null;
  peak_hour_count: number;
  occupancy_mode: string;
  session_duration_mins: number;
  occupants: Occupant[];
  heatmap: HeatCell[];
  recent: RecentVisit[];
  sync: SyncStatus;
}

export interface HourRow {
  hour: number;
  check_ins: number;
  check_outs: number;
  occupancy: number;
}

export interface HourlyReply {
  rows: HourRow[];
  peak_hour: number | null;
  days: number;
}
