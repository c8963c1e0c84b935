import { useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import { today } from "../lib/dates";
import { exportCsv } from "../lib/exportCsv";
import { useToast } from "../app/toasts";
import { useInterval } from "../app/useInterval";
import { Button } from "../components/Button";
import { Icon } from "../components/Icon";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { Pager } from "../components/Pager";
import { RemoveVisitDialog } from "../components/RemoveVisitDialog";
import { VisitTable } from "../components/VisitTable";
import type { DeviceChoice } from "../lib/types";
import { VISIT_CSV_HEADER, visitCsvRow, type VisitList, type VisitRow } from "../lib/visits";
import { VisitFilters, type FilterChange } from "./attendance/VisitFilters";
import { VISIT_EXPORT_LIMIT, VISIT_PAGE_SIZES, clampedOffset, firstQuery, pageOffset, visitFileName } from "./attendance/rules";
import type { VisitQuery } from "./attendance/types";
import "./attendance/attendance.css";

export default function AttendanceView() {
  const toasts = useToast();
  const [query, setQuery] = useState<VisitQuery>(() => firstQuery(today()));
  const [list, setList] = useState<VisitList | null>(null);
  const [devices, setDevices] = useState<DeviceChoice[]>([]);
  const [removing, setRemoving] = useState<VisitRow | null>(null);
  const [exporting, setExporting] = useState(false);
  const key = JSON.stringify(query);
  const current = useRef(key);
  current.current = key;

  useEffect(() => {
    api.devices<DeviceChoice[]>().then(
      (list) => setDevices(list.map((d) => ({ id: d.id, name: d.name }))),
      () => undefined,
    );
  }, []);

  const load = () => {
    const asked = key;
    api.attendance<VisitList>(query).then(
      (reply) => {
        if (current.current !== asked) return;
        const moved = clampedOffset(query.offset, reply.total, query.limit);
        if (moved !== null) {
          setQuery((q) => ({ ...q, offset: moved }));
          return;
        }
        setList(reply);
      },
      (error) => {
        if (current.current === asked) toasts.showError(error);
      },
    );
  };
  useEffect(load, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  useInterval(load, 4_000);

  const change = (patch: FilterChange) => setQuery((q) => ({ ...q, ...patch, offset: 0 }));
  const total = list?.total ?? 0;
  const pageCount = Math.max(1, Math.ceil(total / query.limit));

  const runExport = async () => {
    setExporting(true);
    try {
      const all = await api.attendance<VisitList>({ ...query, limit: VISIT_EXPORT_LIMIT, offset: 0 });
      await exportCsv(
        { fileName: visitFileName(query), header: VISIT_CSV_HEADER, rows: all.rows.map((row) => visitCsvRow(row, "stored")), noun: ["visit", "visits"], total: all.total },
        toasts,
      );
    } catch (error) {
      toasts.showError(error);
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="attendance">
      <PageHead
        eyebrow="Visits"
        title="Attendance"
        actions={
          <>
            <Button icon={<Icon name="refresh" />} onClick={load}>
              Refresh
            </Button>
            <Button
              variant="primary"
              icon={<Icon name="download" />}
              disabled={total === 0}
              busy={exporting}
              busyLabel="Exporting…"
              onClick={runExport}
            >
              Export CSV
            </Button>
          </>
        }
      >
        <p className="muted">{total === 1 ? "1 matching visit." : `${total} matching visits.`}</p>
      </PageHead>
      <Panel>
        <VisitFilters query={query} devices={devices} onChange={change} />
      </Panel>
      <Panel>
        {list === null ? (
          <EmptyState mark="…">Loading visits…</EmptyState>
        ) : list.rows.length === 0 ? (
          <EmptyState>
            <strong>Nothing in this range</strong>
            <br />
            Visits are stored locally first, then uploaded when the cloud is reachable.
          </EmptyState>
        ) : (
          <>
            <VisitTable rows={list.rows} onRemove={setRemoving} />
            <Pager
              page={Math.floor(query.offset / query.limit) + 1}
              pageCount={pageCount}
              onPage={(n) => setQuery((q) => ({ ...q, offset: pageOffset(n, pageCount, q.limit) }))}
              offset={query.offset}
              shown={list.rows.length}
              total={list.total}
              pageSize={query.limit}
              pageSizes={VISIT_PAGE_SIZES}
              onPageSize={(size) => setQuery((q) => ({ ...q, limit: size, offset: 0 }))}
            />
          </>
        )}
      </Panel>
      {removing ? (
        <RemoveVisitDialog
          row={removing}
          onClose={() => setRemoving(null)}
          onRemoved={() => {
            setRemoving(null);
            load();
          }}
        />
      ) : null}
    </div>
  );
}
