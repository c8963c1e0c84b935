export interface VisitRow {
  id: number;
  event_uuid: string;
  palvex_user_id: number | string | null;
  member_name: string | null;
  device_id: number | null;
  device_name: string | null;
  event_type: string;
  verification_type: string;
  access_result: string;
  denial_reason: string | null;
  device_event_time: string;
  received_at: string;
  cloud_sync_status: string;
}

export interface VisitList {
  rows: VisitRow[];
  total: number;
  check_ins: number;
  check_outs: number;
  denied: number;
  unique_members: number;
}

export interface DeviceEventRow {
  id: number;
  device_id: number | null;
  device_name: string | null;
  event_type: string;
  event_time: string;
  processed: boolean;
  summary: string | null;
}

export interface DeviceEventList {
  rows: DeviceEventRow[];
  total: number;
  processed: number;
  unprocessed: number;
}

export interface MemberSuggestion {
  id: number;
  palvex_user_id: number | string;
  name: string;
  profile_image: string | null;
}

export interface DeviceChoice {
  id: number;
  name: string;
}

export const EMPTY_VISITS: VisitList = { rows: [], total: 0, check_ins: 0, check_outs: 0, denied: 0, unique_members: 0 };
