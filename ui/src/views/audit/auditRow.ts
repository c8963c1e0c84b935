import { labelOf } from "../../lib/labels";

export interface AuditRow {
  id: number;
  username: string | null;
  action: string;
  entity_type: string | null;
  entity_id: string | null;
  metadata_json: string | null;
  created_at: string;
}

// "Device 5"; "—" for an action on no entity.
export function auditEntity(row: AuditRow): string {
  if (!row.entity_type) return "—";
  return `${labelOf(row.entity_type)} ${row.entity_id ?? ""}`;
}
