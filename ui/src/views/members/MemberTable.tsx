import { useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { datePart } from "../../lib/dates";
import { enrolmentLabel, labelOf, syncLabel, toneOf } from "../../lib/labels";
import { Avatar } from "../../components/Avatar";
import { Badge } from "../../components/Badge";
import { Cut } from "../../components/Cut";
import { openingRow } from "../../components/DataTable";
import type { MemberEntry } from "./types";

const ROW_HEIGHT = 57;
// Each column's class gives its width (name and membership share the rest).
// Up to a window somewhat wider than the one the desk opens with, the Palvex
// ID moves under the name and the expiry under the membership, so that the
// name, account, access and terminal columns stay in view with room for
// long names.
const COLUMNS: [string, string][] = [
  ["Photo", "members-col-photo"],
  ["Palvex ID", "members-col-id wide-only"],
  ["Name", "members-col-name"],
  ["Account", "members-col-account"],
  ["Membership", "members-col-plan"],
  ["Expiry", "members-col-expiry wide-only"],
  ["Access", "members-col-access"],
  ["Hikvision", "members-col-sync"],
  ["Face", "members-col-face"],
  // May break as "Finger-print" in a narrow column.
  ["Finger\u00adprint", "members-col-fingerprint"],
];

// The member list, windowed: a club of 20,000 members keeps only the rows in
// view (and a few either side) in the page, so typing in the search stays quick.
export function MemberTable({ members, onOpen }: { members: MemberEntry[]; onOpen: (id: number) => void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: members.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    initialRect: { width: 1000, height: 600 },
  });
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;
  // The spacer rows hold one cell each: a cell spanning the columns would
  // count the ones a narrow window hides and add empty columns.
  return (
    <div className="table-wrap members-scroll" ref={scroller}>
      <table className="table fixed members-table" aria-rowcount={members.length + 1}>
        <thead>
          <tr>
            {COLUMNS.map(([h, className]) => (
              <th key={h} className={className}>
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 ? (
            <tr aria-hidden="true" className="members-spacer">
              <td style={{ height: before }} />
            </tr>
          ) : null}
          {items.map((item) => {
            const m = members[item.index];
            return (
              <tr
                key={m.id}
                style={{ height: ROW_HEIGHT }}
                aria-rowindex={item.index + 2}
                {...openingRow(() => onOpen(m.id), `Open member ${m.name || m.palvex_user_id}`)}
              >
                <td>
                  <Avatar name={m.name} photo={m.profile_image} size={34} />
                </td>
                <td className="mono wide-only">{m.palvex_user_id}</td>
                <td>
                  <Cut text={m.name} lines={2} className="members-name" />
                  <span className="muted mono members-sub cut narrow-only">ID {m.palvex_user_id}</span>
                </td>
                <td>
                  <Badge value={m.account_status} />
                </td>
                <td>
                  <Cut text={m.plan_name || labelOf(m.membership_status)} lines={2} />
                  <span className="muted members-sub cut narrow-only">until {datePart(m.valid_until)}</span>
                </td>
                <td className="wide-only">{datePart(m.valid_until)}</td>
                <td>
                  <Badge tone={m.access_allowed ? "ok" : "bad"}>{m.access_allowed ? "Allowed" : "Denied"}</Badge>
                </td>
                <td>
                  <Badge tone={toneOf(m.hikvision_sync)}>{syncLabel(m.hikvision_sync)}</Badge>
                </td>
                <td className="members-enrolment">{enrolmentLabel(m.face)}</td>
                <td className="members-enrolment">{enrolmentLabel(m.fingerprint)}</td>
              </tr>
            );
          })}
          {after > 0 ? (
            <tr aria-hidden="true" className="members-spacer">
              <td style={{ height: after }} />
            </tr>
          ) : null}
        </tbody>
      </table>
    </div>
  );
}
