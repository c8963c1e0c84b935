import { formatStamp } from "../lib/dates";
import { eventLabel, labelOf, toneOf } from "../lib/labels";
import type { VisitRow } from "../lib/visits";
import { Avatar } from "./Avatar";
import { Badge } from "./Badge";
import { Button } from "./Button";
import { Cut } from "./Cut";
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
  // In a wide window every column has its own place; up to a little wider
  // than the window's opening size the Palvex ID moves under the name and
  // the verification under the terminal, so that time, member, event,
  // result and Remove stay in view with room for the name.
  const columns: Column<VisitRow>[] = [
    { key: "time", header: "Time", className: "visit-col-time", render: (r) => <TimeCell stamp={r.device_event_time} /> },
    {
      key: "member",
      header: "Member",
      className: "visit-col-member",
      render: (r) => {
        const name = r.member_name || "Unknown";
        return (
          <span className="visit-member">
            <Avatar name={r.member_name} size={30} />
            <span className="visit-member-text">
              {onOpenMember ? (
                <button
                  type="button"
                  className="link-button visit-member-name cut"
                  title={name}
                  onClick={(e) => {
                    e.stopPropagation();
                    onOpenMember(r);
                  }}
                >
                  {name}
                </button>
              ) : (
                <Cut text={name} className="visit-member-name" />
              )}
              {r.denial_reason ? <Cut text={r.denial_reason} className="muted visit-reason" /> : null}
              {r.palvex_user_id !== null ? <span className="muted mono visit-sub narrow-only">ID {r.palvex_user_id}</span> : null}
            </span>
          </span>
        );
      },
    },
    {
      key: "palvex",
      header: "Palvex ID",
      className: "visit-col-id wide-only",
      render: (r) => <span className="mono">{r.palvex_user_id ?? "—"}</span>,
    },
    {
      key: "device",
      header: "Device",
      className: "visit-col-device",
      render: (r) => (
        <span className="visit-device">
          <Cut text={r.device_name || "—"} />
          <span className="muted visit-sub narrow-only">{labelOf(r.verification_type)}</span>
        </span>
      ),
    },
    {
      key: "event",
      header: "Event",
      className: "visit-col-event",
      render: (r) => <Badge tone={toneOf(r.event_type)}>{eventLabel(r.event_type)}</Badge>,
    },
    { key: "verification", header: "Verification", className: "visit-col-verification wide-only", render: (r) => labelOf(r.verification_type) },
    { key: "result", header: "Result", className: "visit-col-result", render: (r) => <Badge value={r.access_result} /> },
    { key: "cloud", header: "Cloud", className: "visit-col-cloud", render: (r) => <Badge value={r.cloud_sync_status} /> },
    {
      key: "remove",
      header: "",
      align: "right",
      className: "visit-col-remove",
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
      className="fixed visit-table"
      onRowClick={onInspect}
      rowLabel={(r) => `Open visit: ${r.member_name || "Unknown"} · ${eventLabel(r.event_type)} · ${formatStamp(r.device_event_time)}`}
      opensDialog
    />
  );
}
