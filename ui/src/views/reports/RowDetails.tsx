import type { ReactNode } from "react";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { formatStamp } from "../../lib/dates";
import { eventLabel, labelOf } from "../../lib/labels";
import type { DeviceEventRow } from "../../lib/types";
import type { VisitRow } from "../../lib/visits";

function Pairs({ pairs }: { pairs: [string, ReactNode][] }) {
  return (
    <dl className="reports-pairs">
      {pairs.map(([label, value]) => (
        <div key={label} className="reports-pair">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function VisitInspector({
  visit,
  onClose,
  onOpenMember,
  onRemove,
}: {
  visit: VisitRow;
  onClose: () => void;
  onOpenMember: (row: VisitRow) => void;
  onRemove: (row: VisitRow) => void;
}) {
  const pairs: [string, ReactNode][] = [
    ["Time", formatStamp(visit.device_event_time)],
    [
      "Member",
      <button key="m" type="button" className="link-button" onClick={() => onOpenMember(visit)}>
        {visit.member_name || "Unknown"}
      </button>,
    ],
    ["Palvex ID", visit.palvex_user_id ?? "—"],
    ["Device", visit.device_name || "—"],
    ["Event", eventLabel(visit.event_type)],
    ["Verification", labelOf(visit.verification_type)],
    ["Result", labelOf(visit.access_result)],
  ];
  if (visit.denial_reason) pairs.push(["Reason", visit.denial_reason]);
  pairs.push(["Cloud", labelOf(visit.cloud_sync_status)], ["Received", formatStamp(visit.received_at)]);
  return (
    <Modal
      title="Visit"
      onClose={onClose}
      actions={
        <Button variant="danger" onClick={() => onRemove(visit)}>
          Remove visit
        </Button>
      }
    >
      <Pairs pairs={pairs} />
    </Modal>
  );
}

export function EventInspector({ event, onClose }: { event: DeviceEventRow; onClose: () => void }) {
  return (
    <Modal title="Device event" onClose={onClose}>
      <Pairs
        pairs={[
          ["Time", formatStamp(event.event_time)],
          ["Device", event.device_name || "—"],
          ["Type", labelOf(event.event_type)],
          ["Processed", event.processed ? "Yes" : "Waiting"],
          ["Summary", event.summary || "—"],
        ]}
      />
    </Modal>
  );
}
