import { callCommand } from "./callCommand";
import { csvText, type CsvValue } from "./csv";
import { offerDownload } from "./download";
import { isPreview } from "./runtime";
import { noteSessionFailure } from "./sessionEnd";
import { withSession } from "./session";
import type { DeviceInput, DeviceTestInput, FileResult, Session, Settings, SettingsInput, SyncStatus } from "./types";

// Every command of the desk, one method each. All but login, the Local
// Network button and the two file saves carry the session token first.
// Replies the frame does not read are typed `unknown`; a view narrows them.
// A refusal that says the session is gone is also told to the frame.
const guarded = <T = unknown>(name: string, args: Record<string, unknown> = {}) => {
  const full = withSession(args);
  return callCommand<T>(name, full).catch((failure: unknown) => {
    noteSessionFailure(failure, String(full.session_token));
    throw failure;
  });
};

export interface AddressFields {
  device_id: number;
  ip_address: string;
  http_port: number;
  https_port: number;
  protocol: string;
}

export const api = {
  login: (username: string, password: string) => callCommand<Session>("login", { username, password }),
  logout: () => guarded<boolean>("logout"),
  currentSession: () => guarded<Session>("current_session"),
  touch: () => guarded<boolean>("session_touch"),
  changePassword: (current: string, next: string) =>
    guarded<Session>("change_password", { current_password: current, new_password: next }),

  settings: () => guarded<Settings>("get_settings"),
  saveSettings: (settings: SettingsInput) => guarded<Settings>("save_settings", { settings }),
  testPalvex: (baseUrl: string, token: string) => guarded<string>("test_palvex_connection", { base_url: baseUrl, token }),
  testCloud: (apiUrl: string, token: string) => guarded<string>("test_cloud_connection", { api_url: apiUrl, token }),

  dashboard: <T = unknown>() => guarded<T>("get_dashboard"),
  hourlyOccupancy: <T = unknown>(query: { date_from: string; date_to: string }) =>
    guarded<T>("hourly_occupancy", { query: { date_from: query.date_from, date_to: query.date_to } }),

  members: <T = unknown>(search: string, filter: string) => guarded<T>("list_members", { search, filter }),
  member: <T = unknown>(id: number) => guarded<T>("get_member", { member_id: id }),
  memberDayHistory: <T = unknown>(query: Record<string, unknown>) => guarded<T>("member_day_history", { query }),
  refreshMember: <T = unknown>(id: number) => guarded<T>("refresh_member_from_palvex", { member_id: id }),
  syncMember: <T = unknown>(memberId: number, deviceId: number) =>
    guarded<T>("sync_member_to_device", { member_id: memberId, device_id: deviceId }),
  applyAccess: <T = unknown>(memberId: number, deviceId: number, enable: boolean) =>
    guarded<T>("apply_member_access", { member_id: memberId, device_id: deviceId, enable }),

  devices: <T = unknown>() => guarded<T>("list_devices"),
  saveDevice: <T = unknown>(device: DeviceInput) => guarded<T>("save_device", { device }),
  deleteDevice: (id: number) => guarded<string>("delete_device", { device_id: id }),
  testDevice: <T = unknown>(device: DeviceTestInput) => guarded<T>("test_device_connection", { device }),
  fetchDevice: <T = unknown>(id: number) => guarded<T>("fetch_device_info", { device_id: id }),
  syncDevice: <T = unknown>(id: number) => guarded<T>("sync_device_members", { device_id: id }),
  updateAddress: <T = unknown>(fields: AddressFields) =>
    guarded<T>("update_device_address", {
      device_id: fields.device_id,
      ip_address: fields.ip_address,
      http_port: fields.http_port,
      https_port: fields.https_port,
      protocol: fields.protocol,
    }),
  probeDevice: <T = unknown>(id: number) => guarded<T>("probe_device", { device_id: id }),
  lookupPerson: <T = unknown>(id: number, employeeNo: string) =>
    guarded<T>("lookup_device_person", { device_id: id, employee_no: employeeNo }),
  pullEvents: <T = unknown>(id: number) => guarded<T>("pull_device_events", { device_id: id }),
  controlDoor: (id: number, action: "open" | "close") => guarded<string>("control_device_door", { device_id: id, action }),
  syncDeviceTime: (id: number) => guarded<string>("sync_device_time", { device_id: id }),

  attendance: <T = unknown>(query: Record<string, unknown>) => guarded<T>("list_attendance", { query }),
  deleteAttendance: (id: number) => guarded<string>("delete_attendance", { attendance_id: id }),
  deviceEvents: <T = unknown>(query: Record<string, unknown>) => guarded<T>("list_device_events", { query }),

  syncStatus: () => guarded<SyncStatus>("get_sync_status"),
  syncNow: () => guarded<SyncStatus>("sync_now"),
  retryNow: () => guarded<SyncStatus>("retry_now"),
  queue: <T = unknown>() => guarded<T>("list_sync_queue"),
  audit: <T = unknown>() => guarded<T>("list_audit"),

  openLocalNetworkSettings: () => callCommand<string>("open_local_network_settings", {}),
  saveCsv: (fileName: string, header: string[], rows: CsvValue[][]) =>
    saveFile("save_csv_file", fileName, csvText(header, rows), "text/csv;charset=utf-8"),
  saveText: (fileName: string, text: string, extension = "md") =>
    saveFile("save_text_file", fileName, text, "text/markdown;charset=utf-8", extension),

  createWellnessKey: <T = unknown>(name = "Palvex Wellness") => guarded<T>("create_wellness_api_key", { name }),
  listWellnessKeys: <T = unknown>() => guarded<T>("list_wellness_api_keys"),
};

// In preview the text becomes a browser download, reported as saved under
// its suggested name; in the desk the save dialog decides.
async function saveFile(
  command: "save_csv_file" | "save_text_file",
  fileName: string,
  contents: string,
  contentType: string,
  extension?: string,
): Promise<FileResult> {
  if (isPreview()) {
    offerDownload(fileName, contents, contentType);
    return { saved: true, path: fileName };
  }
  const args: Record<string, unknown> = { suggested_name: fileName, contents };
  if (command === "save_text_file") args.extension = extension ?? "md";
  return callCommand<FileResult>(command, args);
}

export type Api = typeof api;
