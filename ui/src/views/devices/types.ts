// The terminal and its identity as the device commands answer them.
export interface Device {
  id: number;
  name: string;
  manufacturer: string | null;
  model: string | null;
  serial_number: string | null;
  mac_address: string | null;
  firmware: string | null;
  ip_address: string;
  http_port: number;
  https_port: number;
  protocol: string;
  username: string;
  location_name: string | null;
  direction: string;
  last_seen_at: string | null;
  connection_status: string;
}

export interface DeviceIdentity {
  model: string | null;
  serial_number: string | null;
  mac_address: string | null;
  firmware: string | null;
  device_name: string | null;
  ip_address: string | null;
  connection_status: string | null;
}

export interface PersonLookup {
  found: boolean;
  employee_no: string;
  name: string | null;
  face: string;
  fingerprint: string;
  access_enabled: boolean | null;
}

export interface MemberSyncCounts {
  synced: number;
  failed: number;
}

export interface PullCounts {
  fetched: number;
  attendance_created: number;
  duplicates: number;
}

// A number field's text as a number; an empty or unreadable field gives 0.
export function typedNumber(text: string): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
}

export function addressLine(device: Pick<Device, "ip_address" | "protocol" | "model">): string {
  const base = `${device.ip_address} · ${device.protocol.toUpperCase()}`;
  return device.model ? `${base} · ${device.model}` : base;
}

// "Synced 12. 0 could not be updated."; a run where any member failed is
// reported in the error tone, not as a success.
export function memberSyncToast(counts: MemberSyncCounts): { message: string; tone: "plain" | "error" } {
  return {
    message: `Synced ${counts.synced}. ${counts.failed} could not be updated.`,
    tone: counts.failed > 0 ? "error" : "plain",
  };
}
