import { useState } from "react";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { formatStamp } from "../lib/dates";
import { eventLabel } from "../lib/labels";
import type { VisitRow } from "../lib/visits";
import { Button } from "./Button";
import { Modal } from "./Modal";

interface RemoveVisitDialogProps {
  row: VisitRow;
  onClose: () => void;
  // After the desk removed the visit (its reply is already shown).
  onRemoved: (row: VisitRow) => void;
}

// "Remove this visit?": removes one visit from the local desk. While the call
// runs the dialog cannot be closed; a failure keeps it open.
export function RemoveVisitDialog({ row, onClose, onRemoved }: RemoveVisitDialogProps) {
  const { showToast, showError } = useToast();
  const [running, setRunning] = useState(false);
  const remove = async () => {
    setRunning(true);
    try {
      showToast(await api.deleteAttendance(row.id));
      setRunning(false);
      onRemoved(row);
    } catch (error) {
      showError(error);
      setRunning(false);
    }
  };
  return (
    <Modal
      title="Remove this visit?"
      locked={running}
      onClose={onClose}
      actions={
        <>
          <Button disabled={running} onClick={onClose}>
            Cancel
          </Button>
          <Button variant="danger" busy={running} busyLabel="Removing…" onClick={() => void remove()}>
            Remove visit
          </Button>
        </>
      }
    >
      <p>
        <strong>{row.member_name || "Unknown"}</strong> · {eventLabel(row.event_type)} · {formatStamp(row.device_event_time)}
      </p>
      <p className="muted">This removes the visit from the local desk. It cannot be undone from here.</p>
    </Modal>
  );
}
