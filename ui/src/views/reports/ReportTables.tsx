import type { ReactNode } from "react";
import { Badge } from "../../components/Badge";
import { Cut } from "../../components/Cut";
import { DataTable, TimeCell, type Column } from "../../components/DataTable";
import { Pager } from "../../components/Pager";
import { EmptyState, Panel } from "../../components/Panel";
import { VisitTable, type VisitTableProps } from "../../components/VisitTable";
import { formatStamp } from "../../lib/dates";
import { labelOf } from "../../lib/labels";
import type { DeviceEventRow } from "../../lib/types";
import type { VisitList } from "../../lib/visits";
import { PAGE_SIZES } from "./query";
import type { DeviceEventList } from "./types";

interface Paging {
  offset: number;
  limit: number;
  onPage: (page: number) => void;
  onPageSize: (size: number) => void;
}

function Table<Row>({ list, noun, paging, children }: { list: { rows: Row[]; total: number }; noun: string; paging: Paging; children: ReactNode }) {
  const page = Math.floor(paging.offset / paging.limit) + 1;
  const pageCount = Math.max(1, Math.ceil(list.total / paging.limit));
  return (
    <Panel className="reports-table">
      {children}
      <Pager
        page={page}
        pageCount={pageCount}
        onPage={paging.onPage}
        offset={paging.offset}
        shown={list.rows.length}
        total={list.total}
        noun={noun}
        pageSize={paging.limit}
        pageSizes={PAGE_SIZES}
        onPageSize={paging.onPageSize}
      />
    </Panel>
  );
}

export function EmptyReport({ mark, title, text }: { mark: string; title: string; text: string }) {
  return (
    <Panel>
      <EmptyState mark={mark}>
        <strong>{title}</strong>
        <br />
        {text}
      </EmptyState>
    </Panel>
  );
}

export function Placeholder() {
  return (
    <Panel>
      <EmptyState mark="…">Loading…</EmptyState>
    </Panel>
  );
}

// The shared visit table in the report's panel, with its pager.
export function ReportVisitTable({ list, paging, ...table }: { list: VisitList; paging: Paging } & Omit<VisitTableProps, "rows">) {
  return (
    <Table list={list} noun="visits" paging={paging}>
      <VisitTable rows={list.rows} {...table} />
    </Table>
  );
}

const EVENT_COLUMNS: Column<DeviceEventRow>[] = [
  { key: "time", header: "Time", className: "event-col-time", render: (row) => <TimeCell stamp={row.event_time} /> },
  { key: "device", header: "Device", className: "event-col-device", render: (row) => <Cut text={row.device_name || "—"} /> },
  { key: "type", header: "Type", className: "event-col-type", render: (row) => labelOf(row.event_type) },
  {
    key: "processed",
    header: "Processed",
    className: "event-col-processed",
    render: (row) => (row.processed ? <Badge tone="ok">Processed</Badge> : <Badge tone="warn">Waiting</Badge>),
  },
  { key: "summary", header: "Summary", render: (row) => <Cut text={row.summary || "—"} className="mono event-summary" /> },
];

export function DeviceEventTable({ list, paging, onInspect }: { list: DeviceEventList; paging: Paging; onInspect: (row: DeviceEventRow) => void }) {
  return (
    <Table list={list} noun="events" paging={paging}>
      <DataTable
        columns={EVENT_COLUMNS}
        rows={list.rows}
        rowKey={(row) => row.id}
        className="fixed event-table"
        onRowClick={onInspect}
        rowLabel={(row) => `Open device event: ${row.device_name || "Unknown device"} · ${labelOf(row.event_type)} · ${formatStamp(row.event_time)}`}
        opensDialog
      />
    </Table>
  );
}
