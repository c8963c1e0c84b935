import type { ReactNode } from "react";
import { Avatar } from "../../components/Avatar";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { DataTable, type Column } from "../../components/DataTable";
import { Pager } from "../../components/Pager";
import { EmptyState, Panel } from "../../components/Panel";
import { dayAndTime } from "../../lib/dates";
import { eventLabel, labelOf, toneOf } from "../../lib/labels";
import { PAGE_SIZES } from "./query";
import type { DeviceEventList, DeviceEventRow, VisitList, VisitRow } from "./types";

interface Paging {
  offset: number;
  limit: number;
  onPage: (page: number) => void;
  onPageSize: (size: number) => void;
}

function TimeCell({ stamp }: { stamp: string }) {
  const { day, time } = dayAndTime(stamp);
  return (
    <span className="reports-time">
      <strong>{time}</strong>
      <span className="muted">{day}</span>
    </span>
  );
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

interface VisitTableProps {
  list: VisitList;
  paging: Paging;
  onInspect: (row: VisitRow) => void;
  onOpenMember: (row: VisitRow) => void;
  onRemove: (row: VisitRow) => void;
}

export function VisitTable({ list, paging, onInspect, onOpenMember, onRemove }: VisitTableProps) {
  const columns: Column<VisitRow>[] = [
    { key: "time", header: "Time", render: (row) => <TimeCell stamp={row.device_event_time} /> },
    {
      key: "member",
      header: "Member",
      render: (row) => (
        <span className="reports-member">
          <Avatar name={row.member_name} size={30} />
          <span>
            <button
              type="button"
              className="link-button"
              onClick={(e) => {
                e.stopPropagation();
                onOpenMember(row);
              }}
            >
              {row.member_name || "Unknown"}
            </button>
            {row.denial_reason ? <span className="muted reports-reason">{row.denial_reason}</span> : null}
          </span>
        </span>
      ),
    },
    { key: "id", header: "Palvex ID", render: (row) => row.palvex_user_id ?? "—" },
    { key: "device", header: "Device", render: (row) => row.device_name || "—" },
    { key: "event", header: "Event", render: (row) => <Badge tone={toneOf(row.event_type)}>{eventLabel(row.event_type)}</Badge> },
    { key: "verification", header: "Verification", render: (row) => labelOf(row.verification_type) },
    { key: "result", header: "Result", render: (row) => <Badge value={row.access_result} /> },
    { key: "cloud", header: "Cloud", render: (row) => <Badge value={row.cloud_sync_status} /> },
    {
      key: "remove",
      header: "",
      align: "right",
      render: (row) => (
        <Button
          small
          variant="text"
          title="Remove visit"
          aria-label={`Remove visit for ${row.member_name || "Unknown"}`}
          onClick={(e) => {
            e.stopPropagation();
            onRemove(row);
          }}
        >
          Remove
        </Button>
      ),
    },
  ];
  return (
    <Table list={list} noun="visits" paging={paging}>
      <DataTable columns={columns} rows={list.rows} rowKey={(row) => row.id} onRowClick={onInspect} />
    </Table>
  );
}

const EVENT_COLUMNS: Column<DeviceEventRow>[] = [
  { key: "time", header: "Time", render: (row) => <TimeCell stamp={row.event_time} /> },
  { key: "device", header: "Device", render: (row) => row.device_name || "—" },
  { key: "type", header: "Type", render: (row) => labelOf(row.event_type) },
  {
    key: "processed",
    header: "Processed",
    render: (row) => (row.processed ? <Badge tone="ok">Processed</Badge> : <Badge tone="warn">Waiting</Badge>),
  },
  { key: "summary", header: "Summary", render: (row) => row.summary || "—" },
];

export function DeviceEventTable({ list, paging, onInspect }: { list: DeviceEventList; paging: Paging; onInspect: (row: DeviceEventRow) => void }) {
  return (
    <Table list={list} noun="events" paging={paging}>
      <DataTable columns={EVENT_COLUMNS} rows={list.rows} rowKey={(row) => row.id} onRowClick={onInspect} />
    </Table>
  );
}
