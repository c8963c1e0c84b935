import { dayAndTime } from "../../lib/dates";
import { eventLabel, labelOf, toneOf } from "../../lib/labels";
import { Avatar } from "../../components/Avatar";
import { Badge } from "../../components/Badge";
import { DataTable, type Column } from "../../components/DataTable";
import type { VisitRow } from "./types";

// The visit table of the attendance list and the reports' visit tabs.
export function VisitTable({ rows, onRemove }: { rows: VisitRow[]; onRemove: (row: VisitRow) => void }) {
  const columns: Column<VisitRow>[] = [
    {
      key: "time",
      header: "Time",
      render: (r) => {
        const { day, time } = dayAndTime(r.device_event_time);
        return (
          <span className="visit-time">
            <strong>{time}</strong>
            <span className="muted">{day}</span>
          </span>
        );
      },
    },
    {
      key: "member",
      header: "Member",
      render: (r) => (
        <span className="visit-member">
          <Avatar name={r.member_name} size={30} />
          <span>
            <span className="visit-member-name">{r.member_name || "Unknown"}</span>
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
        <button
          type="button"
          className="btn btn-text btn-small"
          title="Remove visit"
          aria-label={`Remove visit for ${r.member_name || "Unknown"}`}
          onClick={() => onRemove(r)}
        >
          Remove
        </button>
      ),
    },
  ];
  return <DataTable columns={columns} rows={rows} rowKey={(r) => r.id} />;
}
