import { formatStamp } from "../lib/dates";
import { eventLabel, labelOf, toneOf } from "../lib/labels";
import type { VisitRow } from "../lib/visits";
import { Avatar } from "./Avatar";
import { Badge } from "./Badge";
import { Button } from "./Button";
import { DataTable, TimeCell, type Column } from "./DataTable";

export interface VisitTableProps {
  rows: VisitRow[];
  // "Remove" opens the removal confirmation for the row.
  onRemove: (row: VisitRow) => void;
  // Given, a click on the row opens the visit inspector.
  onInspect?: (row: VisitRow) => void;
  // Given, the member's name is a link that opens the member.
  onOpenMember?: (row: VisitRow) => void;
}

// The visit table of the attendance list and the reports' visit tabs. The
// name and "Remove" keep their clicks from the row, so neither opens the
// inspector.
export function VisitTable({ rows, onRemove, onInspect, onOpenMember }: VisitTableProps) {
  const columns: Column<VisitRow>[] = [
    { key: "time", header: "Time", render: (r) => <TimeCell stamp={r.device_event_time} /> },
    {
      key: "member",
      header: "Member",
      render: (r) => (
        <span className="visit-member">
          <Avatar name={r.member_name} size={30} />
          <span>
            {onOpenMember ? (
              <button
                type="button"
                className="link-button visit-member-name"
                onClick={(e) => {
                  e.stopPropagation();
                  onOpenMember(r);
                }}
              >
                {r.member_name || "Unknown"}
              </button>
            ) : (
              <span className="visit-member-name">{r.member_name || "Unknown"}</span>
            )}
            {r.denial_reason ? <span className="muted visit-reason">{r.denial_reason}</span> : null}
          </span>
        </span>
      ),
    },
    { key: "palvex", header: "Palvex ID", render: (r) => <span className="mono">{r.palvex_user_id ?? "—"}</span> },
    { key: "device", header: "Device", render: (r) => r.device_name || "—" },
    { key: "event", header: "Event", render: (r) => <Badge tone={toneOf(r.event_type)}>{eventLabel(r.event_type)}</Badge> },
    { key: "verification", header: "Verification", render: (r) => labelOf(r.verification_type) },
    { key: "result", header: "Result", render: (r) => <Badge value={r.access_result} /> },
    { key: "cloud", header: "Cloud", render: (r) => <Badge value={r.cloud_sync_status} /> },
    {
      key: "remove",
      header: "",
      align: "right",
      render: (r) => (
        <Button
          small
          variant="text"
          title="Remove visit"
          aria-label={`Remove visit for ${r.member_name || "Unknown"}`}
          onClick={(e) => {
            e.stopPropagation();
            onRemove(r);
          }}
        >
          Remove
        </Button>
      ),
    },
  ];
  return (
    <DataTable
      columns={columns}
      rows={rows}
      rowKey={(r) => r.id}
      onRowClick={onInspect}
      rowLabel={(r) => `Open visit: ${r.member_name || "Unknown"} · ${eventLabel(r.event_type)} · ${formatStamp(r.device_event_time)}`}
      opensDialog
    />
  );
}
