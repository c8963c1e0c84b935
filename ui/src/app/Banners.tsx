import { api } from "../lib/api";
import type { SyncStatus } from "../lib/types";
import { Button } from "../components/Button";

export const OFFLINE_BANNER = "Offline mode — attendance is being saved on this computer.";
export const LOCAL_NETWORK_BANNER = "macOS is blocking the door terminal. Allow Palvex System in Local Network, then come back.";
export const PREVIEW_BANNER = "Preview — open the Palvex System desktop app to connect devices and APIs.";

export function showsLocalNetworkBanner(status: SyncStatus | null): boolean {
  if (!status) return false;
  const lastError = status.last_error ?? "";
  const combined = `${lastError} ${status.hikvision ?? ""}`.toLowerCase();
  if (combined.includes("local network")) return true;
  return status.hikvision === "offline" && lastError.toLowerCase().includes("macos blocked");
}

export function Banners({ status, preview }: { status: SyncStatus | null; preview: boolean }) {
  return (
    <div className="banners">
      {status?.offline_mode ? <div className="banner banner-warn">{OFFLINE_BANNER}</div> : null}
      {showsLocalNetworkBanner(status) ? (
        <div className="banner banner-bad">
          <span>{LOCAL_NETWORK_BANNER}</span>
          <Button small onClick={() => void api.openLocalNetworkSettings().catch(() => undefined)}>
            Open Local Network settings
          </Button>
        </div>
      ) : null}
      {preview ? <div className="banner banner-info">{PREVIEW_BANNER}</div> : null}
    </div>
  );
}
