// Status words from the desk turned into labels and colour tones.

export type Tone = "ok" | "bad" | "warn" | "neutral" | "info";

const EMPTY = "—";

// "not_configured" reads "Not Configured", "face" reads "Face".
export function labelOf(value: string | null | undefined): string {
  if (value === null || value === undefined || value === "") return EMPTY;
  return value
    .replace(/_/g, " ")
    .split(" ")
    .map((word) => (word === "" ? word : word.charAt(0).toUpperCase() + word.slice(1)))
    .join(" ");
}

export function eventLabel(eventType: string | null | undefined): string {
  switch (eventType) {
    case "check_in":
      return "Check in";
    case "check_out":
      return "Check out";
    case "denied":
      return "Access denied";
    default:
      return labelOf(eventType);
  }
}

export function enrolmentLabel(state: string | null | undefined): string {
  if (state === "enrolled") return "Enrolled";
  if (state === "not_enrolled") return "Not enrolled";
  return "Unknown";
}

export function syncLabel(state: string | null | undefined): string {
  if (state === "not_synced") return "Not synced";
  if (state === "not_configured") return "Not configured";
  return labelOf(state);
}

const TONES: Record<string, Tone> = {};
for (const word of ["online", "synced", "active", "allowed", "enrolled", "success", "check_in"]) TONES[word] = "ok";
for (const word of ["offline", "error", "denied", "inactive", "expired", "suspended", "bad"]) TONES[word] = "bad";
for (const word of ["pending", "warning", "partial", "unauthorized", "check_out"]) TONES[word] = "warn";
for (const word of ["unknown", "not_configured", "not_synced", "not_enrolled"]) TONES[word] = "neutral";

export function toneOf(value: string | null | undefined): Tone {
  return (value !== null && value !== undefined && Object.prototype.hasOwnProperty.call(TONES, value) && TONES[value]) || "info";
}

// The status chips of the top bar.
export type ChipDot = "green" | "red" | "amber";

export function chipDot(value: string): ChipDot {
  if (value === "online" || value === "synced" || value === "success") return "green";
  if (value === "offline" || value === "error") return "red";
  return "amber";
}

export function chipValue(value: string): string {
  if (value === "not_configured") return "Not configured";
  if (value === "unauthorized") return "Check token";
  if (value === "unknown") return "Not checked";
  return labelOf(value);
}
