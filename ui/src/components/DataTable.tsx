import type { ReactNode } from "react";
import { dayAndTime } from "../lib/dates";
import { EmptyState } from "./Panel";

export interface Column<Row> {
  key: string;
  header: ReactNode;
  render: (row: Row) => ReactNode;
  align?: "left" | "right" | "center";
  className?: string;
}

interface DataTableProps<Row> {
  columns: Column<Row>[];
  rows: Row[];
  rowKey: (row: Row) => string | number;
  empty?: ReactNode;
  onRowClick?: (row: Row) => void;
}

// A plain table; cells render text through React, never as HTML.
export function DataTable<Row>({ columns, rows, rowKey, empty, onRowClick }: DataTableProps<Row>) {
  if (rows.length === 0) return <EmptyState>{empty ?? "Nothing to show yet."}</EmptyState>;
  return (
    <div className="table-wrap">
      <table className="table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key} className={c.className} style={c.align ? { textAlign: c.align } : undefined}>
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr
              key={rowKey(row)}
              className={onRowClick ? "clickable" : undefined}
              onClick={onRowClick ? () => onRowClick(row) : undefined}
            >
              {columns.map((c) => (
                <td key={c.key} className={c.className} style={c.align ? { textAlign: c.align } : undefined}>
                  {c.render(row)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// A stamp's time in bold over its day.
export function TimeCell({ stamp }: { stamp: string }) {
  const { day, time } = dayAndTime(stamp);
  return (
    <span className="time-cell">
      <strong>{time}</strong>
      <span className="muted">{day}</span>
    </span>
  );
}
