import type { Session, Settings, SyncStatus } from "../lib/types";
import { PREVIEW_TOKEN, SAMPLE_MODEL, localStamp, type SampleDevice, type SampleState } from "./sampleData";
import { addDays, localDate, parseDay } from "../lib/dates";
import { SESSION_ENDED_TEXT } from "../lib/sessionEnd";
import { hourlyRows, occupancyAt, stampAt, type SampleMember } from "./sampleRecords";

export class SampleFailure extends Error {
  constructor(
    message: string,
    readonly detail: string | null = null,
  ) {
    super(message);
  }
}

type Args = Record<string, unknown>;
type Handler = (state: SampleState, args: Args) => unknown;

const WRONG_SIGN_IN = "The username or password is incorrect.";
const NOT_LIVE = "Preview mode does not call the live API.";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function requireSession(state: SampleState): Session {
  if (!state.session) throw new SampleFailure(SESSION_ENDED_TEXT);
  return state.session;
}

export function sampleSyncStatus(state: SampleState): SyncStatus {
  const cloud = state.settings.cloud_token_set ? "pending" : "not_configured";
  const online = state.devices.some((d) => d.is_active && d.connection_status === "online");
  return {
    state: "warning",
    internet: "offline",
    palvex_api: state.settings.palvex_token_set ? "offline" : "not_configured",
    attendance_cloud: cloud,
    hikvision: online ? "online" : "not_configured",
    cloud_sync: cloud,
    pending_count: state.queue.filter((item) => item.status !== "done").length,
    last_member_sync_at: null,
    last_cloud_sync_at: null,
    last_error: "Preview mode is not connected to Palvex or the attendance cloud.",
    offline_mode: true,
  };
}

function deviceIdentity(address: string) {
  return {
    model: SAMPLE_MODEL,
    serial_number: "Preview only",
    mac_address: "00:00:00:00:00:00",
    firmware: "Unread",
    device_name: "Reception Entrance",
    ip_address: address,
    connection_status: "online",
  };
}

function findDevice(state: SampleState, id: unknown): SampleDevice {
  const device = state.devices.find((d) => d.id === id);
  if (!device) throw new SampleFailure("That device could not be found.");
  return device;
}

function saveDevice(state: SampleState, input: Args): SampleDevice {
  const id = typeof input.id === "number" ? input.id : null;
  const existing = id !== null ? state.devices.find((d) => d.id === id) : undefined;
  const nextId = state.devices.reduce((max, d) => Math.max(max, d.id), 0) + 1;
  const base: SampleDevice = existing ?? {
    id: nextId,
    device_uuid: `00000000-0000-4000-8000-${String(nextId).padStart(12, "0")}`,
    name: "",
    device_type: "face_terminal",
    manufacturer: "Hikvision",
    model: null,
    serial_number: null,
    mac_address: null,
    firmware: null,
    ip_address: "",
    http_port: 80,
    https_port: 443,
    protocol: "http",
    username: "admin",
    password_set: false,
    location_name: null,
    direction: "both",
    is_active: true,
    last_seen_at: null,
    connection_status: "unknown",
  };
  const saved: SampleDevice = {
    ...base,
    name: text(input.name).trim() || base.name,
    device_type: text(input.device_type).trim() || "face_terminal",
    ip_address: text(input.ip_address).trim(),
    http_port: typeof input.http_port === "number" ? input.http_port : base.http_port,
    https_port: typeof input.https_port === "number" ? input.https_port : base.https_port,
    protocol: text(input.protocol).toLowerCase() === "https" ? "https" : "http",
    username: text(input.username).trim(),
    password_set: base.password_set || text(input.password) !== "",
    location_name: text(input.location_name).trim() || null,
    direction: ["entrance", "exit", "both"].includes(text(input.direction)) ? text(input.direction) : "both",
  };
  state.devices = existing ? state.devices.map((d) => (d.id === saved.id ? saved : d)) : [...state.devices, saved];
  return saved;
}

const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

function page<T>(rows: T[], limit: number, offset: number, defaultLimit: number): T[] {
  const size = limit < 1 ? defaultLimit : limit;
  const skip = offset < 0 ? 0 : offset;
  return rows.slice(skip, skip + size);
}

function inDays(time: string, from: string, to: string): boolean {
  const day = time.slice(0, 10);
  return (!from || day >= from) && (!to || day <= to);
}

function findMember(state: SampleState, id: unknown): SampleMember {
  const found = state.members.find((m) => m.id === id);
  if (!found) throw new SampleFailure("That member is not in the local cache.");
  return found;
}

function memberDetail(state: SampleState, m: SampleMember) {
  const { hikvision_sync, face, fingerprint, ...rest } = m;
  return {
    ...rest,
    devices: state.devices
      .filter((d) => d.is_active)
      .map((d) => ({
        device_id: d.id,
        device_name: d.name,
        hikvision_employee_no: String(m.palvex_user_id),
        sync_status: hikvision_sync === "partial" ? "synced" : hikvision_sync,
        face,
        fingerprint,
        access_enabled: m.access_allowed,
        last_synced_at: hikvision_sync === "not_synced" ? null : localStamp(new Date()),
        last_error: null,
      })),
  };
}

function memberSummary(m: SampleMember) {
  return {
    id: m.id,
    palvex_user_id: m.palvex_user_id,
    name: m.name,
    profile_image: m.profile_image,
    account_status: m.account_status,
    membership_status: m.membership_status,
    plan_name: m.plan_name,
    valid_until: m.valid_until,
    access_allowed: m.access_allowed,
    hikvision_sync: m.hikvision_sync,
    face: m.face,
    fingerprint: m.fingerprint,
    deleted: m.deleted,
  };
}

const MEMBER_FILTERS: Record<string, (m: SampleMember) => boolean> = {
  active: (m) => m.account_status === "active",
  inactive: (m) => m.account_status !== "active",
  access_allowed: (m) => m.access_allowed,
  access_denied: (m) => !m.access_allowed,
  synced: (m) => m.hikvision_sync === "synced",
  not_synced: (m) => m.hikvision_sync !== "synced",
};

function listMembers(state: SampleState, args: Args) {
  const search = text(args.search).trim();
  const filter = text(args.filter);
  return state.members
    .filter((m) => (filter === "removed" ? m.deleted : !m.deleted))
    .filter((m) => !search || String(m.palvex_user_id) === search || m.name.toLowerCase().includes(search.toLowerCase()))
    .filter((m) => (Object.prototype.hasOwnProperty.call(MEMBER_FILTERS, filter) ? MEMBER_FILTERS[filter](m) : true))
    .map(memberSummary);
}

function durationLabel(minutes: number): string {
  if (minutes < 1) return "0m";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m}m`;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

// 42 made-up days ending today, today's visit still open.
function memberDayHistory(state: SampleState, args: Args) {
  const query = (args.query ?? {}) as Args;
  findMember(state, query.member_id);
  const today = localDate(new Date());
  const days = Array.from({ length: 42 }, (_, i) => {
    const day = addDays(today, -i);
    const open = i === 0;
    const minutes = open ? 0 : 45 + ((i * 17) % 80);
    const inHour = 6 + (i % 3) * 5;
    return {
      day,
      in_time: `${String(inHour).padStart(2, "0")}:${String((i * 7) % 60).padStart(2, "0")}`,
      out_time: open ? null : `${String(inHour + Math.floor(minutes / 60) + 1).padStart(2, "0")}:05`,
      duration_minutes: minutes,
      duration_label: durationLabel(minutes),
      check_ins: 1,
      check_outs: open ? 0 : 1,
      open_session: open,
    };
  });
  const from = text(query.date_from);
  const to = text(query.date_to) || today;
  const status = text(query.status).trim();
  const rows = days
    .filter((d) => inDays(d.day, from, to))
    .filter((d) => (status === "open" ? d.open_session : status === "complete" ? !d.open_session : true));
  const retention = state.settings.attendance_retention_days;
  return {
    rows: page(rows, num(query.limit), num(query.offset), 25),
    total: rows.length,
    total_minutes: rows.reduce((sum, d) => sum + d.duration_minutes, 0),
    retention_days: retention,
    occupancy_mode: state.settings.attendance_mode === "entrance_only" ? "session" : "toggle",
    kept_from: retention > 0 ? addDays(today, -(retention - 1)) : null,
    date_from: from || days[days.length - 1].day,
    date_to: to,
  };
}

function hourly(args: Args) {
  const query = (args.query ?? {}) as Args;
  const today = localDate(new Date());
  let from = text(query.date_from) || today;
  let to = text(query.date_to) || from;
  if (!parseDay(from)) from = today;
  if (!parseDay(to)) to = from;
  if (to < from) [from, to] = [to, from];
  let days = 1;
  while (addDays(from, days) <= to && days < 400) days += 1;
  const rows = hourlyRows(days);
  const peak = rows.reduce((best, row) => (row.occupancy > best.occupancy ? row : best), rows[0]);
  return {
    rows,
    peak_hour: peak.occupancy > 0 ? peak.hour : null,
    peak_hour_count: peak.occupancy,
    date_from: from,
    date_to: to,
    days,
  };
}

function dashboard(state: SampleState) {
  const today = localDate(new Date());
  const active = state.members.filter((m) => !m.deleted && m.account_status === "active").length;
  const total = state.members.filter((m) => !m.deleted).length;
  const heatmap = [];
  for (let i = 6; i >= 0; i -= 1) {
    const day = addDays(today, -i);
    for (let hour = 0; hour < 24; hour += 1) {
      const count = Math.max(0, occupancyAt(hour) - ((i + hour) % 3));
      if (count > 0) heatmap.push({ day, hour, count });
    }
  }
  const todays = state.visits.filter((v) => v.device_event_time.slice(0, 10) === today);
  return {
    members: total,
    active_members: active,
    inactive_members: total - active,
    checked_in: 2,
    check_ins_today: todays.filter((v) => v.event_type === "check_in").length,
    check_outs_today: todays.filter((v) => v.event_type === "check_out").length,
    denied_today: todays.filter((v) => v.event_type === "denied").length,
    peak_hour: 18,
    peak_hour_count: occupancyAt(18),
    occupancy_mode: "toggle",
    session_duration_mins: state.settings.session_duration_mins,
    occupants: [
      { palvex_user_id: 1002, name: "Jonas Berg", checked_in_at: stampAt(today, 9, 5).slice(11, 16), session_until: null, checked_in_day: today },
      { palvex_user_id: 1001, name: "Amira Haddad", checked_in_at: stampAt(today, 7, 45).slice(11, 16), session_until: null, checked_in_day: today },
    ],
    hourly_today: hourlyRows(1),
    heatmap,
    recent: state.visits.slice(0, 3).map((v) => ({
      time: v.device_event_time,
      name: v.member_name ?? "Member",
      event_type: v.event_type,
      verification_type: v.verification_type,
      denial_reason: v.denial_reason,
      palvex_user_id: v.palvex_user_id,
    })),
    sync: sampleSyncStatus(state),
  };
}

function listAttendance(state: SampleState, args: Args) {
  const query = (args.query ?? {}) as Args;
  const memberText = text(query.member).trim().replace(/[%_]/g, "");
  const rows = state.visits.filter(
    (v) =>
      inDays(v.device_event_time, text(query.date_from), text(query.date_to)) &&
      (!memberText ||
        (v.member_name ?? "").toLowerCase().includes(memberText.toLowerCase()) ||
        String(v.palvex_user_id) === memberText) &&
      (!num(query.device_id) || v.device_id === num(query.device_id)) &&
      (!text(query.event_type) || v.event_type === text(query.event_type)) &&
      (!text(query.verification_type) || v.verification_type === text(query.verification_type)) &&
      (!text(query.access_result) || v.access_result === text(query.access_result)),
  );
  return {
    rows: page(rows, num(query.limit), num(query.offset), 100).map((v) => ({ ...v })),
    total: rows.length,
    check_ins: rows.filter((v) => v.event_type === "check_in").length,
    check_outs: rows.filter((v) => v.event_type === "check_out").length,
    denied: rows.filter((v) => v.event_type === "denied" || v.access_result === "denied").length,
    unique_members: new Set(rows.filter((v) => v.palvex_user_id !== null).map((v) => v.palvex_user_id)).size,
  };
}

function listDeviceEvents(state: SampleState, args: Args) {
  const query = (args.query ?? {}) as Args;
  const processed = text(query.processed);
  const rows = state.deviceEvents.filter(
    (e) =>
      inDays(e.event_time, text(query.date_from), text(query.date_to)) &&
      (!num(query.device_id) || e.device_id === num(query.device_id)) &&
      (processed === "yes" ? e.processed : processed === "no" ? !e.processed : true),
  );
  return {
    rows: page(rows, num(query.limit), num(query.offset), 100).map((e) => ({ ...e })),
    total: rows.length,
    processed: rows.filter((e) => e.processed).length,
    unprocessed: rows.filter((e) => !e.processed).length,
  };
}

export const SAMPLE_COMMANDS: Record<string, Handler> = {
  login: (state, args) => {
    const ok =
      text(args.username).toLowerCase() === "palvex" && state.password !== "" && text(args.password) === state.password;
    if (!ok) throw new SampleFailure(WRONG_SIGN_IN);
    state.session = { token: PREVIEW_TOKEN, user_id: 1, username: "palvex", role: "admin", must_change_password: true };
    return { ...state.session };
  },
  logout: (state) => {
    state.session = null;
    return true;
  },
  current_session: (state) => ({ ...requireSession(state) }),
  session_touch: () => true,
  change_password: (state) => {
    const session = requireSession(state);
    session.must_change_password = false;
    return { ...session };
  },
  get_settings: (state) => ({ ...state.settings }),
  save_settings: (state, args) => {
    const given = (args.settings ?? {}) as Partial<Settings> & { palvex_token?: unknown; cloud_token?: unknown };
    const { palvex_token, cloud_token, ...rest } = given;
    const known = Object.fromEntries(Object.entries(rest).filter(([key]) => key in state.settings)) as Partial<Settings>;
    state.settings = { ...state.settings, ...known };
    if (typeof palvex_token === "string" && palvex_token.trim() !== "") state.settings.palvex_token_set = true;
    if (typeof cloud_token === "string" && cloud_token.trim() !== "") state.settings.cloud_token_set = true;
    return { ...state.settings };
  },
  test_palvex_connection: (state, args) => {
    if (text(args.token).trim() === "" && !state.settings.palvex_token_set) throw new SampleFailure("Enter the Palvex API token.");
    throw new SampleFailure("Could not reach the Palvex API.", NOT_LIVE);
  },
  test_cloud_connection: () => {
    throw new SampleFailure("Could not reach the attendance cloud.", NOT_LIVE);
  },
  test_device_connection: (state, args) => {
    const device = (args.device ?? {}) as Args;
    return deviceIdentity(text(device.ip_address) || state.devices[0]?.ip_address || "");
  },
  fetch_device_info: (state, args) => deviceIdentity(findDevice(state, args.device_id).ip_address),
  probe_device: (state, args) => deviceIdentity(findDevice(state, args.device_id).ip_address),
  update_device_address: (state, args) => {
    const device = findDevice(state, args.device_id);
    return deviceIdentity(text(args.ip_address) || device.ip_address);
  },
  list_devices: (state) => state.devices.map((d) => ({ ...d })),
  save_device: (state, args) => ({ ...saveDevice(state, (args.device ?? {}) as Args) }),
  delete_device: (state, args) => {
    findDevice(state, args.device_id);
    state.devices = state.devices.filter((d) => d.id !== args.device_id);
    return "Device removed.";
  },
  get_sync_status: (state) => sampleSyncStatus(state),
  sync_now: (state) => {
    state.queue = state.queue.map((item) => ({ ...item, status: "pending", last_error: null }));
    return sampleSyncStatus(state);
  },
  retry_now: (state) => {
    state.queue = state.queue.map((item) => ({ ...item, status: "pending", last_error: null }));
    return sampleSyncStatus(state);
  },
  list_sync_queue: (state) => state.queue.map((item) => ({ ...item })),
  list_audit: (state) => state.audit.map((row) => ({ ...row })),
  open_local_network_settings: () => "Opened Local Network settings. Allow Palvex System, then return here.",
  save_csv_file: (_state, args) => ({ saved: true, path: text(args.suggested_name) }),
  save_text_file: (_state, args) => ({ saved: true, path: text(args.suggested_name) }),
  list_wellness_api_keys: () => [],
  create_wellness_api_key: (_state, args) => ({
    id: 1,
    name: text(args.name) || "Palvex Wellness",
    prefix: "pwk_sample",
    token: "pwk_sample_preview_only_not_for_production",
    created_at: localStamp(new Date()),
  }),
  get_dashboard: (state) => dashboard(state),
  hourly_occupancy: (_state, args) => hourly(args),
  list_members: (state, args) => listMembers(state, args),
  get_member: (state, args) => memberDetail(state, findMember(state, args.member_id)),
  refresh_member_from_palvex: (state, args) => memberDetail(state, findMember(state, args.member_id)),
  sync_member_to_device: (state, args) => memberDetail(state, findMember(state, args.member_id)),
  apply_member_access: (state, args) => memberDetail(state, findMember(state, args.member_id)),
  member_day_history: (state, args) => memberDayHistory(state, args),
  sync_device_members: (state, args) => {
    findDevice(state, args.device_id);
    return { synced: state.members.length, failed: 0 };
  },
  lookup_device_person: (state, args) => {
    findDevice(state, args.device_id);
    return {
      found: true,
      employee_no: text(args.employee_no).trim(),
      name: "Amira Haddad",
      face: "enrolled",
      fingerprint: "not_enrolled",
      access_enabled: false,
    };
  },
  pull_device_events: (state, args) => {
    findDevice(state, args.device_id);
    return { fetched: 3, attendance_created: 1, duplicates: 2 };
  },
  control_device_door: (state, args) => {
    findDevice(state, args.device_id);
    return text(args.action) === "close" ? "Door closed." : "Door opened.";
  },
  sync_device_time: (state, args) => {
    findDevice(state, args.device_id);
    return "Device time updated to this computer's clock.";
  },
  list_attendance: (state, args) => listAttendance(state, args),
  delete_attendance: (state, args) => {
    if (!state.visits.some((v) => v.id === args.attendance_id)) throw new SampleFailure("That visit could not be found.");
    state.visits = state.visits.filter((v) => v.id !== args.attendance_id);
    return "Visit removed.";
  },
  list_device_events: (state, args) => listDeviceEvents(state, args),
};
