import { describe, expect, it } from "vitest";
import { queueStatus, queueWhat, visibleQueue, type QueueItem } from "./queue";

const item = (queue_type: string, last_error: string | null, status = "error"): QueueItem => ({
  id: Math.floor(Math.random() * 1e9),
  queue_type,
  entity_type: "x",
  entity_id: "1",
  summary: null,
  status,
  attempts: 1,
  last_error,
  next_retry_at: null,
  created_at: "2026-12-26T10:00:00+00:00",
});

describe("the queue while the door is offline", () => {
  const unreachableCloud = item("cloud_attendance", "Could not reach the attendance cloud.");
  const offlineNote = item("cloud_attendance", "Device OFFLINE, retrying");
  const waitingNote = item("cloud_member", "waiting for the cloud");
  const member = item("hikvision_member", null, "pending");

  it.each([
    ["offline", [member, offlineNote, waitingNote]],
    ["online", [unreachableCloud, offlineNote, waitingNote, member]],
    ["unknown", [unreachableCloud, offlineNote, waitingNote, member]],
  ])("with the door %s", (hikvision, expected) => {
    const all = [unreachableCloud, offlineNote, waitingNote, member];
    expect(visibleQueue(all, hikvision).map((i) => i.id).sort()).toEqual(expected.map((i) => i.id).sort());
  });

  it.each([
    [item("cloud_attendance", "device offline"), "Waiting", "warn"],
    [item("cloud_attendance", "Still WAITING"), "Waiting", "warn"],
    [item("cloud_attendance", "HTTP 500", "error"), "Error", "bad"],
    [item("hikvision_member", null, "pending"), "Pending", "warn"],
  ])("status of %#", (queued, label, tone) => {
    expect(queueStatus(queued)).toEqual({ label, tone });
  });

  it.each([
    ["hikvision_member", "Member → door"],
    ["cloud_attendance", "Attendance → cloud"],
    ["cloud_device_event", "Cloud Device Event"],
  ])("%s reads %s", (queueType, label) => {
    expect(queueWhat(queueType)).toBe(label);
  });
});
