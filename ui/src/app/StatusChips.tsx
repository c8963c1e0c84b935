import { chipDot, chipValue } from "../lib/labels";
import type { SyncStatus } from "../lib/types";

const CHIPS: { label: string; key: "internet" | "palvex_api" | "cloud_sync" | "hikvision" }[] = [
  { label: "Internet", key: "internet" },
  { label: "Palvex", key: "palvex_api" },
  { label: "Cloud", key: "cloud_sync" },
  { label: "Device", key: "hikvision" },
];

export function StatusChips({ status }: { status: SyncStatus | null }) {
  return (
    <div className="status-chips">
      {CHIPS.map(({ label, key }) => {
        const value = (status && typeof status[key] === "string" && status[key]) || "unknown";
        return (
          <span key={key} className="status-chip" data-chip={key} title={`${label}: ${chipValue(value)}`}>
            <span className={`dot dot-${chipDot(value)}`} aria-hidden="true" />
            <span className="cut">
              {label}: {chipValue(value)}
            </span>
          </span>
        );
      })}
    </div>
  );
}
