import { useEffect, useState } from "react";
import { DataTable, type Column } from "../components/DataTable";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { formatStamp } from "../lib/dates";
import { labelOf } from "../lib/labels";
import { auditEntity, type AuditRow } from "./audit/auditRow";
import "./audit/audit.css";

const COLUMNS: Column<AuditRow>[] = [
  { key: "when", header: "When", className: "audit-when", render: (row) => formatStamp(row.created_at) },
  { key: "user", header: "User", render: (row) => row.username || "—" },
  { key: "action", header: "Action", render: (row) => labelOf(row.action) },
  { key: "entity", header: "Entity", render: auditEntity },
  { key: "details", header: "Details", className: "mono audit-details", render: (row) => row.metadata_json || "—" },
];

// What administrators did, newest first as the desk lists it. Read once.
export default function AuditView() {
  const { showError } = useToast();
  const [rows, setRows] = useState<AuditRow[] | null>(null);

  useEffect(() => {
    let live = true;
    api
      .audit<AuditRow[]>()
      .then((reply) => {
        if (live) setRows(reply);
      })
      .catch((failure) => {
        if (live) showError(failure);
      });
    return () => {
      live = false;
    };
  }, [showError]);

  return (
    <div className="audit-view">
      <PageHead eyebrow="Security" title="Audit logs">
        <p className="muted">Sign-ins, device changes, manual syncs, and password changes. Secrets are never written here.</p>
      </PageHead>
      <Panel>
        {rows === null ? (
          <EmptyState mark="…">Reading the audit log…</EmptyState>
        ) : rows.length === 0 ? (
          <EmptyState>
            <strong>No audit events</strong>
            <br />
            Actions taken by reception staff will be listed here.
          </EmptyState>
        ) : (
          <DataTable columns={COLUMNS} rows={rows} rowKey={(row) => row.id} />
        )}
      </Panel>
    </div>
  );
}
