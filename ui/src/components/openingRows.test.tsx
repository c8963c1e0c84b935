import { fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemberTable } from "../views/members/MemberTable";
import type { MemberEntry } from "../views/members/types";
import { DeviceEventTable } from "../views/reports/ReportTables";
import { visitRow } from "../test/visitRow";
import { VisitTable } from "./VisitTable";
import { layOutAsWindow } from "../test/layout";

// Rows that open something are reached with Tab and opened with Enter or
// Space, and say what they open.

const member: MemberEntry = {
  id: 7,
  palvex_user_id: 1007,
  name: "Aigerim Alexander-Montgomery-Worthington",
  profile_image: null,
  account_status: "active",
  membership_status: "active",
  plan_name: "Premium Unlimited 12 months + sauna",
  valid_until: "2027-01-01",
  access_allowed: true,
  hikvision_sync: "synced",
  face: "enrolled",
  fingerprint: null,
};

const paging = { offset: 0, limit: 25, onPage: () => undefined, onPageSize: () => undefined };

const tables: [string, (open: (row: unknown) => void) => ReactElement, RegExp, boolean][] = [
  ["a member row", (open) => <MemberTable members={[member]} onOpen={open} />, /^Open member Aigerim Alexander-Montgomery-Worthington$/, false],
  [
    "a report's visit row",
    (open) => <VisitTable rows={[visitRow()]} onRemove={() => undefined} onInspect={open} onOpenMember={() => undefined} />,
    /^Open visit: Ana Lima · Check in · Mar 10, 10:15 AM$/,
    true,
  ],
  [
    "a terminal-log row",
    (open) => (
      <DeviceEventTable
        list={{ rows: [{ id: 3, device_id: 1, device_name: "Reception Entrance", event_type: "access", event_time: "2026-03-10T09:15:00-05:00", processed: true, summary: "{}" }], total: 1, processed: 1, unprocessed: 0 }}
        paging={paging}
        onInspect={open}
      />
    ),
    /^Open device event: Reception Entrance · Access · Mar 10, 10:15 AM$/,
    true,
  ],
];

afterEach(() => vi.restoreAllMocks());

describe.each(tables)("%s", (_, table, name, dialog) => {
  function shown() {
    layOutAsWindow();
    const open = vi.fn();
    render(table(open));
    return { open, row: screen.getByRole("row", { name }) };
  }

  it("is in the Tab order and says what it opens", () => {
    const { row } = shown();
    expect(row.tabIndex).toBe(0);
    expect(row.getAttribute("aria-haspopup")).toBe(dialog ? "dialog" : null);
    row.focus();
    expect(document.activeElement).toBe(row);
  });

  it.each([
    ["Enter", 1],
    [" ", 1],
    ["a", 0],
    ["Tab", 0],
  ])("opens on the key %j: %i time(s)", (key, times) => {
    const { open, row } = shown();
    fireEvent.keyDown(row, { key });
    expect(open).toHaveBeenCalledTimes(times);
  });

  it("leaves the keys of a button inside the row to that button", () => {
    const { open, row } = shown();
    const inner = row.querySelector("button");
    if (!inner) return; // a member row has none
    fireEvent.keyDown(inner, { key: "Enter" });
    expect(open).not.toHaveBeenCalled();
  });
});
