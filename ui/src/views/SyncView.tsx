import { useCallback, useEffect, useState } from "react";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { DataTable, type Column } from "../components/DataTable";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { formatStamp } from "../lib/dates";
import { labelOf } from "../lib/labels";
import type { SyncStatus } from "../lib/types";
import { queueStatus, queueWhat, visibleQueue, type QueueItem } from "./sync/queue";
import "./sync/sync.css";

const COLUMNS: Column<QueueItem>[] = [
  { key: "what", header: "What", render: (item) => queueWhat(item.queue_type) },
  { key: "item", header: "Item", render: (item) => item.summary || item.entity_id },
  {
    key: "status",
    header: "Status",
    render: (item) => {
      const status = queueStatus(item);
      return <Badge tone={status.tone}>{status.label}</Badge>;
    },
  },
  { key: "attempts", header: "Attempts", align: "right", render: (item) => item.attempts },
  { key: "next", header: "Next retry", render: (item) => formatStamp(item.next_retry_at) },
  { key: "note", header: "Note", render: (item) => item.last_error || "—" },
];

// The synchronisation state and the waiting work, with a manual sync and
// retry. It does not poll: it reads again after each action.
export default function SyncView() {
  const frame = useFrame();
  const { showToast, showError } = useToast();
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [queue, setQueue] = useState<QueueItem[] | null>(null);

  const load = useCallback(async () => {
    try {
      const [nextStatus, nextQueue] = await Promise.all([api.syncStatus(), api.queue<QueueItem[]>()]);
      setStatus(nextStatus);
      setQueue(nextQueue);
    } catch (failure) {
      showError(failure);
    }
  }, [showError]);

  useEffect(() => {
    void load();
  }, [load]);

  const run = async (call: () => Promise<SyncStatus>, toast: string) => {
    try {
      const reply = await call();
      setStatus(reply);
      // The top bar's chips show the cycle's outcome at once, not at their next poll.
      frame.setSyncStatus(reply);
      showToast(toast);
      await load();
    } catch (failure) {
      showError(failure);
    }
  };

  const offline = status?.hikvision === "offline";
  const rows = queue ? visibleQueue(queue, status?.hikvision) : null;

  return (
    <div className="sync-view">
      <PageHead
        eyebrow="Connections"
        title="Sync Center"
        actions={
          <>
            <Button variant="primary" onClick={() => void run(api.syncNow, "Sync finished.")}>
              Sync now
            </Button>
            <Button onClick={() => void run(api.retryNow, "Retry started.")}>Retry now</Button>
          </>
        }
      >
        <p className="muted">Members go Palvex → this desk → the door. Attendance waits here if the cloud or door is unreachable.</p>
      </PageHead>

      <div className="grid grid-4 sync-stats">
        <Stat label="State" value={status ? labelOf(status.state) : null} />
        <Stat label="Palvex" value={status ? labelOf(status.palvex_api) : null} />
        <Stat label="Hikvision" value={status ? labelOf(status.hikvision) : null} />
        <Stat label="Pending" value={status ? String(status.pending_count) : null} />
      </div>

      {status?.last_error ? <p className="sync-banner banner-bad">{status.last_error}</p> : null}
      {offline ? (
        <p className="sync-banner banner-warn">
          Door offline — showing only items waiting for the device. They will retry automatically when it returns.
        </p>
      ) : null}

      <Panel title="Queue">
        {rows === null ? (
          <EmptyState mark="…">Reading the queue…</EmptyState>
        ) : rows.length === 0 ? (
          <EmptyState mark="✓">
            <strong>Queue is clear</strong>
            <br />
            When the door or cloud is unreachable, waiting work appears here. Attendance is never discarded.
          </EmptyState>
        ) : (
          <DataTable columns={COLUMNS} rows={rows} rowKey={(item) => item.id} />
        )}
      </Panel>
    </div>
  );
}

function Stat({ label, value }: { label: string; value: string | null }) {
  return (
    <div className="panel sync-stat">
      <span className="sync-stat-label">{label}</span>
      <span className="sync-stat-value number">{value ?? "…"}</span>
    </div>
  );
}
