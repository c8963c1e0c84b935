// The visit query of the attendance list (and of the reports' visit tabs).
export type VisitQuery = {
  date_from: string;
  date_to: string;
  member?: string;
  device_id?: number;
  event_type: string;
  verification_type?: string;
  access_result: string;
  limit: number;
  offset: number;
};

export interface VisitRow {
  id: number;
  event_uuid: string;
  palvex_user_id: number | null;
  member_name: string | null;
  device_id: number | null;
  device_name: string | null;
  event_type: string;
  verification_type: string | null;
  access_result: string;
  denial_reason: string | null;
  device_event_time: string;
  received_at: string;
  cloud_sync_status: string;
}

export interface VisitList {
  rows: VisitRow[];
  total: number;
  check_ins?: number;
  check_outs?: number;
  denied?: number;
  unique_members?: number;
}

export interface DeviceChoice {
  id: number;
  name: string;
}
