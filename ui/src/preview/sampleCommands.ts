import type { Session, Settings, SyncStatus } from "../lib/types";
import { PREVIEW_TOKEN, SAMPLE_MODEL, type SampleDevice, type SampleState } from "./sampleData";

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

const SESSION_ENDED = "Your session has ended. Sign in again.";
const WRONG_SIGN_IN = "The username or password is incorrect.";
const NOT_LIVE = "Preview mode does not call the live API.";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function requireSession(state: SampleState): Session {
  if (!state.session) throw new SampleFailure(SESSION_ENDED);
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
};
