import type { KeyboardEvent, ReactNode } from "react";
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
  // Classes of the table beside "table"; "fixed" keeps each column at the
  // width its class gives it (the others share the rest), so that a long
  // text is cut instead of widening the table.
  className?: string;
  empty?: ReactNode;
  // Given, each row opens something: a click, or Enter or Space on the
  // focused row, calls it; `rowLabel` names the row by what it opens
  // ("Open visit of …") and `opensDialog` says that it is a dialog.
  onRowClick?: (row: Row) => void;
  rowLabel?: (row: Row) => string;
  opensDialog?: boolean;
}

// The keyboard's way to open a focused row: Enter or Space on the row itself
// (a button inside it keeps its own keys).
export function openOnKey(open: () => void) {
  return (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    open();
  };
}

// What a row that opens something carries: focus by Tab, the keys, its name.
export function openingRow(open: () => void, label: string, opensDialog = false) {
  return {
    className: "clickable",
    tabIndex: 0,
    "aria-label": label,
    "aria-haspopup": opensDialog ? ("dialog" as const) : undefined,
    onClick: open,
    onKeyDown: openOnKey(open),
  };
}

// A plain table; cells render text through React, never as HTML.
export function DataTable<Row>({ columns, rows, rowKey, className, empty, onRowClick, rowLabel, opensDialog }: DataTableProps<Row>) {
  if (rows.length === 0) return <EmptyState>{empty ?? "Nothing to show yet."}</EmptyState>;
  return (
    <div className="table-wrap">
      <table className={className ? `table ${className}` : "table"}>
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
              {...(onRowClick ? openingRow(() => onRowClick(row), rowLabel ? rowLabel(row) : "Open", opensDialog) : {})}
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
