import { useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { datePart } from "../../lib/dates";
import { enrolmentLabel, labelOf, syncLabel, toneOf } from "../../lib/labels";
import { Avatar } from "../../components/Avatar";
import { Badge } from "../../components/Badge";
import { openingRow } from "../../components/DataTable";
import type { MemberEntry } from "./types";

const ROW_HEIGHT = 57;
const HEADERS = ["Photo", "Palvex ID", "Name", "Account", "Membership", "Expiry", "Access", "Hikvision", "Face", "Fingerprint"];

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
  return (
    <div className="table-wrap members-scroll" ref={scroller}>
      <table className="table members-table" aria-rowcount={members.length + 1}>
        <thead>
          <tr>
            {HEADERS.map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 ? (
            <tr aria-hidden="true" className="members-spacer">
              <td colSpan={HEADERS.length} style={{ height: before }} />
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
                <td className="mono">{m.palvex_user_id}</td>
                <td className="members-name">{m.name}</td>
                <td>
                  <Badge value={m.account_status} />
                </td>
                <td>{m.plan_name || labelOf(m.membership_status)}</td>
                <td>{datePart(m.valid_until)}</td>
                <td>
                  <Badge tone={m.access_allowed ? "ok" : "bad"}>{m.access_allowed ? "Allowed" : "Denied"}</Badge>
                </td>
                <td>
                  <Badge tone={toneOf(m.hikvision_sync)}>{syncLabel(m.hikvision_sync)}</Badge>
                </td>
                <td>{enrolmentLabel(m.face)}</td>
                <td>{enrolmentLabel(m.fingerprint)}</td>
              </tr>
            );
          })}
          {after > 0 ? (
            <tr aria-hidden="true" className="members-spacer">
              <td colSpan={HEADERS.length} style={{ height: after }} />
            </tr>
          ) : null}
        </tbody>
      </table>
    </div>
  );
}
