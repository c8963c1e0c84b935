import { createContext, useContext } from "react";
import type { Route } from "./routes";
import type { Session, SyncStatus } from "../lib/types";

// What every view may read of the frame and the ways it moves between views.
export interface Frame {
  session: Session;
  route: Route;
  // The selected member (route "member") and terminal (route "device").
  memberId: number | null;
  deviceId: number | null;
  // The last sync status of the chips' polling; null before the first reply.
  syncStatus: SyncStatus | null;
  // Replaces the frame's status, e.g. with the reply of sync_now.
  setSyncStatus: (status: SyncStatus) => void;
  // Sets the route and clears both selections (the sidebar's move).
  navigate: (route: Route) => void;
  openMember: (memberId: number) => void;
  openDevice: (deviceId: number) => void;
  logout: () => void;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame outside the application layout");
  return frame;
}
