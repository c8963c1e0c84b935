import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { formatStamp } from "../../lib/dates";
import { eventLabel } from "../../lib/labels";
import { useToast } from "../../app/toasts";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import type { VisitRow } from "./types";

// "Remove this visit?": removes one visit from the local desk. While the call
// runs the dialog cannot be closed; a failure keeps it open.
export function RemoveVisitDialog({ row, onClose, onRemoved }: { row: VisitRow; onClose: () => void; onRemoved: () => void }) {
  const { showToast, showError } = useToast();
  const [running, setRunning] = useState(false);
  const close = () => {
    if (!running) onClose();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !running) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [running, onClose]);
  const remove = async () => {
    setRunning(true);
    try {
      const text = await api.deleteAttendance(row.id);
      showToast(text);
      setRunning(false);
      onRemoved();
    } catch (error) {
      showError(error);
      setRunning(false);
    }
  };
  return (
    <div className="dialog-backdrop" onClick={close}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="remove-visit-title" onClick={(e) => e.stopPropagation()}>
        <div className="visit-dialog-head">
          <h2 id="remove-visit-title">Remove this visit?</h2>
          <button type="button" className="btn btn-text btn-small" aria-label="Close" disabled={running} onClick={close}>
            <Icon name="close" />
          </button>
        </div>
        <div className="dialog-body">
          <p>
            <strong>{row.member_name || "Unknown"}</strong> · {eventLabel(row.event_type)} · {formatStamp(row.device_event_time)}
          </p>
          <p>This removes the visit from the local desk. It cannot be undone from here.</p>
        </div>
        <div className="dialog-actions">
          <Button disabled={running} onClick={close}>
            Cancel
          </Button>
          <Button variant="danger" busy={running} busyLabel="Removing…" onClick={remove}>
            Remove visit
          </Button>
        </div>
      </div>
    </div>
  );
}
