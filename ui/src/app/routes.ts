// The page has no URL routing: the current view is a route in memory.
export type Route =
  | "dashboard"
  | "members"
  | "member"
  | "attendance"
  | "devices"
  | "device"
  | "sync"
  | "reports"
  | "settings"
  | "audit"
  | "setup";

export type IconName =
  | "dashboard"
  | "members"
  | "attendance"
  | "devices"
  | "sync"
  | "reports"
  | "settings"
  | "audit";

export interface NavEntry {
  route: Route;
  label: string;
  icon: IconName;
  // Routes that also highlight this entry.
  also?: Route[];
}

export const NAV: NavEntry[] = [
  { route: "dashboard", label: "Dashboard", icon: "dashboard" },
  { route: "members", label: "Members", icon: "members", also: ["member"] },
  { route: "attendance", label: "Attendance", icon: "attendance" },
  { route: "devices", label: "Devices", icon: "devices", also: ["device"] },
  { route: "sync", label: "Sync Center", icon: "sync" },
  { route: "reports", label: "Reports", icon: "reports" },
  { route: "settings", label: "Settings", icon: "settings" },
  { route: "audit", label: "Audit Logs", icon: "audit" },
];

export function isHighlighted(entry: NavEntry, route: Route): boolean {
  return entry.route === route || (entry.also ?? []).includes(route);
}
