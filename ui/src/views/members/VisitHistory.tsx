import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { PRESET_LABELS, duration, longDay, presetRange, retentionText, today } from "../../lib/dates";
import { exportCsv } from "../../lib/exportCsv";
import { useToast } from "../../app/toasts";
import { useInterval } from "../../app/useInterval";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { DataTable, type Column } from "../../components/DataTable";
import { Icon } from "../../components/Icon";
import { EmptyState, Panel } from "../../components/Panel";
import { Pager } from "../../components/Pager";
import { inOutText } from "../dashboard/rules";
import { HISTORY_PRESETS, historyPreset, lastPage } from "./rules";
import type { DayHistory, DayRow, MemberDetail } from "./types";

const PAGE_SIZES = [10, 25, 50, 100];
const EXPORT_LIMIT = 500;
const STATUSES: [string, string][] = [
  ["all", "All"],
  ["complete", "Complete"],
  ["open", "Open"],
];

// One summary row per day of the member's visits, paged, with an export.
export function VisitHistory({ member }: { member: MemberDetail }) {
  const toasts = useToast();
  const now = today();
  const [from, setFrom] = useState("");
  const [to, setTo] = useState(now);
  const [status, setStatus] = useState("all");
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(25);
  const [reply, setReply] = useState<DayHistory | null>(null);
  const [loading, setLoading] = useState(true);
  const [exporting, setExporting] = useState(false);

  const query = {
    member_id: member.id,
    date_from: from,
    date_to: to,
    status: status === "all" ? "" : status,
    limit: pageSize,
    offset: (page - 1) * pageSize,
  };
  const key = JSON.stringify(query);
  const current = useRef(key);
  current.current = key;

  const load = (placeholder: boolean) => {
    const asked = key;
    if (placeholder) setLoading(true);
    api.memberDayHistory<DayHistory>(query).then(
      (data) => {
        if (current.current !== asked) return;
        const last = lastPage(data.total, pageSize);
        if (page > last) {
          setPage(last);
          return;
        }
        setReply(data);
        setLoading(false);
      },
      (error) => {
        if (current.current !== asked) return;
        toasts.showError(error);
      },
    );
  };
  useEffect(() => load(true), [key]); // eslint-disable-line react-hooks/exhaustive-deps
  useInterval(() => load(false), 30_000);

  const keptFrom = reply?.kept_from ?? null;
  const sessionMode = reply?.occupancy_mode === "session";
  const selected = historyPreset(from, to, keptFrom, now);
  const choose = (id: (typeof HISTORY_PRESETS)[number]) => {
    setFrom(id === "all" ? "" : presetRange(id, now).from);
    setTo(now);
    setPage(1);
  };

  let line = "One row per day";
  if (reply) {
    line += sessionMode ? " · session window after check-in" : " · time from check-in / check-out pairs";
    if (reply.total > 0) line += ` · ${duration(reply.total_minutes)} on site`;
    line += ` · ${retentionText(reply.retention_days)}`;
  }

  const runExport = async () => {
    setExporting(true);
    try {
      const all = await api.memberDayHistory<DayHistory>({ ...query, limit: EXPORT_LIMIT, offset: 0 });
      await exportCsv(
        {
          fileName: `palvex-member-${member.palvex_user_id}-visits.csv`,
          header: ["Date", "Member", "Palvex ID", "In time", "Out time", "Duration", "Duration (minutes)", "Check-ins", "Check-outs", "Status"],
          rows: all.rows.map((r) => [
            r.day,
            member.name,
            member.palvex_user_id,
            r.in_time,
            r.out_time ?? "",
            r.duration_label,
            r.duration_minutes,
            r.check_ins,
            r.check_outs,
            r.open_session ? "Open / still in" : "Complete",
          ]),
          noun: ["day", "days"],
          emptyMessage: "Nothing to export for this range.",
          total: all.total,
        },
        toasts,
      );
    } catch (error) {
      toasts.showError(error);
    } finally {
      setExporting(false);
    }
  };

  const columns: Column<DayRow>[] = [
    { key: "day", header: "Date", render: (r) => longDay(r.day) },
    { key: "in", header: "In", render: (r) => r.in_time },
    { key: "out", header: "Out", render: (r) => r.out_time || "—" },
    { key: "duration", header: "Duration", render: (r) => <strong>{r.duration_label}</strong> },
    { key: "visits", header: "Visits", render: (r) => inOutText(r.check_ins, r.check_outs, sessionMode) },
    {
      key: "status",
      header: "Status",
      render: (r) => (r.open_session ? <Badge tone="warn">Open / still in</Badge> : <Badge tone="ok">Complete</Badge>),
    },
  ];

  return (
    <Panel
      title="Visit history"
      className="member-history"
      actions={
        <Button
          variant="primary"
          icon={<Icon name="download" />}
          disabled={!reply || reply.total === 0}
          busy={exporting}
          busyLabel="Exporting…"
          onClick={runExport}
        >
          Export CSV
        </Button>
      }
    >
      <p className="muted">{line}</p>
      <div className="member-history-toolbar">
        <div className="presets" role="group" aria-label="Date presets">
          {HISTORY_PRESETS.map((id) => (
            <button
              key={id}
              type="button"
              className={`chip-button ${selected === id ? "selected" : ""}`}
              aria-pressed={selected === id}
              onClick={() => choose(id)}
            >
              {PRESET_LABELS[id]}
            </button>
          ))}
        </div>
        <div className="member-history-dates">
        <label>
          From
          <input
            type="date"
            value={from}
            min={keptFrom ?? undefined}
            max={now}
            onChange={(e) => {
              setFrom(e.target.value);
              setPage(1);
            }}
          />
        </label>
        <label>
          To
          <input
            type="date"
            value={to}
            min={keptFrom || from || undefined}
            max={now}
            onChange={(e) => {
              setTo(e.target.value === "" ? today() : e.target.value);
              setPage(1);
            }}
          />
        </label>
        </div>
        <div className="presets" role="group" aria-label="Status">
          {STATUSES.map(([id, label]) => (
            <button
              key={id}
              type="button"
              className={`chip-button ${status === id ? "selected" : ""}`}
              aria-pressed={status === id}
              onClick={() => {
                setStatus(id);
                setPage(1);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {loading || reply === null ? (
        <EmptyState mark="…">Loading visits…</EmptyState>
      ) : reply.total === 0 ? (
        <EmptyState>
          <strong>No visits in this range</strong>
          <br />
          Check-ins for this member appear as one summary row per day. Widen the dates or pick All kept.
        </EmptyState>
      ) : (
        <>
          <DataTable columns={columns} rows={reply.rows} rowKey={(r) => r.day} />
          <Pager
            page={page}
            pageCount={lastPage(reply.total, pageSize)}
            onPage={setPage}
            offset={(page - 1) * pageSize}
            shown={reply.rows.length}
            total={reply.total}
            noun="days"
            pageSize={pageSize}
            pageSizes={PAGE_SIZES}
            onPageSize={(size) => {
              setPageSize(size);
              setPage(1);
            }}
          />
        </>
      )}
    </Panel>
  );
}
