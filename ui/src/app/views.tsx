import type { ComponentType } from "react";
import type { Route } from "./routes";
import DashboardView from "../views/DashboardView";
import MembersView from "../views/MembersView";
import MemberView from "../views/MemberView";
import AttendanceView from "../views/AttendanceView";
import DevicesView from "../views/DevicesView";
import DeviceView from "../views/DeviceView";
import SyncView from "../views/SyncView";
import ReportsView from "../views/ReportsView";
import SettingsView from "../views/SettingsView";
import AuditView from "../views/AuditView";
import { EmptyPage } from "../views/EmptyPage";

// The view of each route inside the application layout ("setup" has none:
// the wizard shows alone).
export const VIEWS: Record<Exclude<Route, "setup">, ComponentType> = {
  dashboard: DashboardView,
  members: MembersView,
  member: MemberView,
  attendance: AttendanceView,
  devices: DevicesView,
  device: DeviceView,
  sync: SyncView,
  reports: ReportsView,
  settings: SettingsView,
  audit: AuditView,
};

export function viewFor(route: Exclude<Route, "setup">, memberId: number | null, deviceId: number | null): ComponentType {
  if (route === "member" && memberId === null) return EmptyPage;
  if (route === "device" && deviceId === null) return EmptyPage;
  return VIEWS[route];
}
