import type { DeviceEventRow } from "../../lib/types";
import type { VisitList } from "../../lib/visits";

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

export const EMPTY_VISITS: VisitList = { rows: [], total: 0, check_ins: 0, check_outs: 0, denied: 0, unique_members: 0 };
