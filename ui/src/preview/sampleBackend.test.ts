import { afterEach, beforeEach, vi } from "vitest";
import { NOT_IN_PREVIEW, SAMPLE_DELAY_MS, resetSampleBackend, sampleCommand } from "./sampleBackend";
import type { Envelope } from "../lib/types";
import { localDate } from "../lib/dates";

const PASSWORD = "preview-pass-1";

// Runs one sample command past its answer delay.
async function run(name: string, args: Record<string, unknown> = {}): Promise<Envelope<any>> {
  const reply = sampleCommand(name, args);
  await vi.advanceTimersByTimeAsync(SAMPLE_DELAY_MS);
  return reply;
}

async function data(name: string, args: Record<string, unknown> = {}) {
  const reply = await run(name, args);
  expect(reply.ok, `${name}: ${reply.message}`).toBe(true);
  return reply.data;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetSampleBackend(PASSWORD);
});
afterEach(() => vi.useRealTimers());

describe("the sample backend", () => {
  it("answers only after its delay", async () => {
    let settled = false;
    void sampleCommand("session_touch", {}).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(SAMPLE_DELAY_MS - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
  });

  it.each([
    ["palvex", PASSWORD, true],
    ["PalVex", PASSWORD, true],
    ["palvex", "wrong", false],
    ["admin", PASSWORD, false],
    ["palvex", "", false],
  ])("login %j / %j succeeds: %s", async (username, password, ok) => {
    const reply = await run("login", { username, password });
    expect(reply.ok).toBe(ok);
    if (ok) {
      expect(reply.data).toMatchObject({ user_id: 1, username: "palvex", role: "admin", must_change_password: true });
    } else {
      expect(reply.message).toBe("The username or password is incorrect.");
    }
  });

  it("refuses every sign-in when the build has no preview password", async () => {
    resetSampleBackend("");
    for (const password of ["", "palvex", "anything"]) {
      expect((await run("login", { username: "palvex", password })).message).toBe("The username or password is incorrect.");
    }
  });

  it("keeps a session from sign-in to logout", async () => {
    expect((await run("current_session")).message).toBe("Your session has ended. Sign in again.");
    expect((await run("change_password")).message).toBe("Your session has ended. Sign in again.");
    await data("login", { username: "palvex", password: PASSWORD });
    expect((await data("change_password", { current_password: PASSWORD, new_password: "12345678" })).must_change_password).toBe(false);
    expect((await data("current_session")).must_change_password).toBe(false);
    expect(await data("logout")).toBe(true);
    expect((await run("current_session")).ok).toBe(false);
  });

  it("merges saved settings and marks a given token as stored", async () => {
    const before = await data("get_settings");
    expect(before).toMatchObject({ palvex_token_set: false, cloud_token_set: false, setup_completed: false, auto_lock_minutes: 15 });
    expect((await data("get_sync_status")).palvex_api).toBe("not_configured");
    const saved = await data("save_settings", {
      settings: { ...before, installation_name: "Club", palvex_token: "tok", cloud_token: null, setup_skipped: true, bogus: 1 },
    });
    expect(saved).toMatchObject({ installation_name: "Club", palvex_token_set: true, cloud_token_set: false, setup_skipped: true });
    expect(saved).not.toHaveProperty("bogus");
    expect(saved).not.toHaveProperty("palvex_token");
    const status = await data("get_sync_status");
    expect(status).toMatchObject({ palvex_api: "offline", cloud_sync: "not_configured", hikvision: "online", offline_mode: true });
  });

  it("fails the service tests as preview cannot reach them", async () => {
    expect((await run("test_palvex_connection", { base_url: "x", token: "" })).message).toBe("Enter the Palvex API token.");
    const palvex = await run("test_palvex_connection", { base_url: "x", token: "t" });
    expect([palvex.message, palvex.detail]).toEqual(["Could not reach the Palvex API.", "Preview mode does not call the live API."]);
    const cloud = await run("test_cloud_connection", { api_url: "x", token: "t" });
    expect([cloud.message, cloud.detail]).toEqual(["Could not reach the attendance cloud.", "Preview mode does not call the live API."]);
  });

  it("clears the queue's error on sync now", async () => {
    expect((await data("list_sync_queue"))[0]).toMatchObject({ status: "pending", last_error: "Could not reach the attendance cloud." });
    expect((await data("sync_now")).pending_count).toBe(1);
    expect((await data("list_sync_queue"))[0]).toMatchObject({ status: "pending", last_error: null });
  });

  it("adds a terminal once and updates it when saved with its id", async () => {
    const device = { name: "Side door", ip_address: "10.1.1.9", protocol: "HTTPS", http_port: 80, https_port: 443, username: "admin", password: "p", location_name: "", device_type: "", direction: "both" };
    const added = await data("save_device", { device });
    expect(added).toMatchObject({ id: 2, protocol: "https", password_set: true, device_type: "face_terminal", location_name: null });
    await data("save_device", { device: { ...device, id: added.id, name: "Side door 2", password: "" } });
    const list = await data("list_devices");
    expect(list.map((d: { name: string }) => d.name)).toEqual(["Reception Entrance", "Side door 2"]);
    expect(await data("delete_device", { device_id: 2 })).toBe("Device removed.");
    expect(await data("test_device_connection", { device: { ip_address: "10.0.0.5" } })).toMatchObject({
      serial_number: "Preview only",
      ip_address: "10.0.0.5",
      connection_status: "online",
    });
  });

  it.each([
    ["", "", 5],
    ["", "active", 4],
    ["", "inactive", 1],
    ["", "access_denied", 2],
    ["", "not_synced", 2],
    ["", "removed", 0],
    ["amira", "", 1],
    ["1003", "", 1],
    ["100", "", 0],
  ])("list_members %j under %j lists %d", async (search, filter, count) => {
    expect(await data("list_members", { search, filter })).toHaveLength(count);
  });

  it("answers member details and refuses unknown members", async () => {
    const detail = await data("get_member", { member_id: 1 });
    expect(detail.devices).toHaveLength(1);
    expect(detail.devices[0]).toMatchObject({ device_name: "Reception Entrance", hikvision_employee_no: "1001" });
    expect((await run("get_member", { member_id: 99 })).message).toBe("That member is not in the local cache.");
    const history = await data("member_day_history", { query: { member_id: 1 } });
    expect(history.rows).toHaveLength(25);
    expect(history.total).toBe(42);
    expect(history.rows[0]).toMatchObject({ day: localDate(), open_session: true, out_time: null });
    const open = await data("member_day_history", { query: { member_id: 1, status: "open" } });
    expect(open.total).toBe(1);
  });

  it("filters and pages the sample visits", async () => {
    const all = await data("list_attendance", { query: {} });
    expect([all.total, all.check_ins, all.check_outs, all.denied, all.unique_members]).toEqual([10, 5, 3, 2, 5]);
    expect(all.rows.every((r: { cloud_sync_status: string }) => r.cloud_sync_status === "pending")).toBe(true);
    const denied = await data("list_attendance", { query: { event_type: "denied" } });
    expect(denied.rows.map((r: { denial_reason: string }) => r.denial_reason).sort()).toEqual(["Inactive membership", "Membership expired"]);
    const today = await data("list_attendance", { query: { date_from: localDate(), date_to: localDate(), limit: 2 } });
    expect([today.total, today.rows.length]).toEqual([5, 2]);
    expect((await data("list_attendance", { query: { member: "jonas" } })).total).toBe(3);
    expect(await data("delete_attendance", { attendance_id: 1 })).toBe("Visit removed.");
    expect((await run("delete_attendance", { attendance_id: 1 })).message).toBe("That visit could not be found.");
    const events = await data("list_device_events", { query: { processed: "no" } });
    expect([events.total, events.processed, events.unprocessed]).toEqual([1, 0, 1]);
  });

  it("generates the dashboard and the hourly report", async () => {
    const dash = await data("get_dashboard");
    expect(dash).toMatchObject({ members: 5, checked_in: 2, peak_hour: 18, occupancy_mode: "toggle" });
    expect(dash.hourly_today).toHaveLength(24);
    expect(dash.recent).toHaveLength(3);
    expect(new Set(dash.heatmap.map((c: { day: string }) => c.day)).size).toBe(7);
    const one = await data("hourly_occupancy", { query: { date_from: "2024-03-01", date_to: "2024-03-01" } });
    const three = await data("hourly_occupancy", { query: { date_from: "2024-03-03", date_to: "2024-03-01" } });
    expect([one.days, three.days, three.date_from]).toEqual([1, 3, "2024-03-01"]);
    expect(three.rows[18].occupancy).toBe(one.rows[18].occupancy * 3);
    expect(one.peak_hour).toBe(18);
  });

  it("answers the terminal actions with their fixed texts", async () => {
    expect(await data("control_device_door", { device_id: 1, action: "close" })).toBe("Door closed.");
    expect(await data("control_device_door", { device_id: 1, action: "open" })).toBe("Door opened.");
    expect(await data("sync_device_members", { device_id: 1 })).toEqual({ synced: 5, failed: 0 });
    expect(await data("pull_device_events", { device_id: 1 })).toEqual({ fetched: 3, attendance_created: 1, duplicates: 2 });
    expect(await data("list_wellness_api_keys")).toEqual([]);
  });

  it("refuses what preview cannot do", async () => {
    for (const name of ["toString", "constructor", "drop_database"]) {
      expect((await run(name)).message).toBe(NOT_IN_PREVIEW);
    }
  });
});
