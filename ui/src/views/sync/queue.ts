import { labelOf, toneOf, type Tone } from "../../lib/labels";

export interface QueueItem {
  id: number;
  queue_type: string;
  entity_type: string;
  entity_id: string;
  summary: string | null;
  status: string;
  attempts: number;
  last_error: string | null;
  next_retry_at: string | null;
  created_at: string;
}

// An item that waits for an unreachable door or cloud rather than one that
// failed on its own.
function isWaiting(item: QueueItem): boolean {
  const note = (item.last_error ?? "").toLowerCase();
  return note.includes("waiting") || note.includes("offline");
}

// With the door offline the list keeps to the work that waits for it.
export function visibleQueue(items: QueueItem[], hikvision: string | null | undefined): QueueItem[] {
  if (hikvision !== "offline") return items;
  return items.filter((item) => item.queue_type === "hikvision_member" || isWaiting(item));
}

export function queueWhat(queueType: string): string {
  if (queueType === "hikvision_member") return "Member → door";
  if (queueType === "cloud_attendance") return "Attendance → cloud";
  return labelOf(queueType);
}

export function queueStatus(item: QueueItem): { label: string; tone: Tone } {
  if (isWaiting(item)) return { label: "Waiting", tone: toneOf("pending") };
  return { label: labelOf(item.status), tone: toneOf(item.status) };
}
