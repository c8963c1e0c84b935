import { afterEach } from "vitest";
import { api } from "./api";
import { callCommand, unwrapEnvelope } from "./callCommand";
import { PageError, toPageError } from "./errors";
import { SESSION_KEY, withSession } from "./session";
import { installFakeDesk } from "../test/fakeDesk";

afterEach(() => {
  delete window.palvexInvoke;
});

describe("the error rule", () => {
  it.each([
    [{ ok: false, data: null, message: "The username or password is incorrect.", detail: null }, "The username or password is incorrect.", null],
    [{ ok: false, data: null, message: "Could not reach the Palvex API.", detail: "timed out" }, "Could not reach the Palvex API.", "timed out"],
    [{ ok: true, data: null, message: "Nothing there.", detail: "" }, "Nothing there.", null],
    [{ ok: true, data: null, message: null, detail: null }, "That action could not be completed.", null],
    [{ ok: true, message: "" }, "That action could not be completed.", null],
    [{ ok: false, data: { id: 1 }, message: "", detail: "why" }, "That action could not be completed.", "why"],
    [null, "That action could not be completed.", null],
  ])("envelope %j fails with %j", (envelope, message, detail) => {
    let failure: unknown;
    try {
      unwrapEnvelope(envelope);
    } catch (e) {
      failure = e;
    }
    expect(failure).toBeInstanceOf(PageError);
    expect((failure as PageError).message).toBe(message);
    expect((failure as PageError).detail).toBe(detail);
  });

  it("yields data, also falsy data other than null", async () => {
    const desk = installFakeDesk({ a: () => false, b: () => 0, c: () => "" });
    await expect(callCommand("a")).resolves.toBe(false);
    await expect(callCommand("b")).resolves.toBe(0);
    await expect(callCommand("c")).resolves.toBe("");
    expect(desk.calls).toHaveLength(3);
  });

  it("keeps the bridge's own text of a malformed call", async () => {
    installFakeDesk({});
    const failure = await callCommand("Login").catch((e) => e);
    expect(toPageError(failure).message).toBe("command Login not found");
  });

  it.each([
    [new PageError("As is.", "detail"), "As is.", "detail"],
    ["invalid args `member_id` for command `get_member`", "invalid args `member_id` for command `get_member`", null],
    [new TypeError("x is not a function"), "x is not a function", null],
    [{}, "Something went wrong.", null],
    ["", "Something went wrong.", null],
    [undefined, "Something went wrong.", null],
  ])("shows the failure %j as %j", (failure, message, detail) => {
    const error = toPageError(failure);
    expect(error.message).toBe(message);
    expect(error.detail).toBe(detail);
  });

  it("fails inside the desk's window without a bridge, never answering sample data", async () => {
    const original = window.location;
    Object.defineProperty(window, "location", { value: { ...original, protocol: "palvex:" }, configurable: true });
    try {
      const failure = await callCommand("get_settings", withSession()).catch((e) => e);
      expect(failure).toBeInstanceOf(PageError);
      expect((failure as PageError).message).toMatch(/bridge/);
    } finally {
      Object.defineProperty(window, "location", { value: original, configurable: true });
    }
  });
});

describe("withSession", () => {
  it("puts the stored token first, an empty text when none is stored", () => {
    installFakeDesk({});
    expect(Object.keys(withSession({ member_id: 3, session_token_extra: 1 }))).toEqual(["session_token", "member_id", "session_token_extra"]);
    expect(withSession({}).session_token).toBe("");
    window.sessionStorage.setItem(SESSION_KEY, "tok-1");
    expect(withSession({ a: 1 })).toEqual({ session_token: "tok-1", a: 1 });
  });
});

describe("the command table", () => {
  const device = { name: "D", ip_address: "10.0.0.2", protocol: "http", http_port: 80, https_port: 443, username: "admin", password: "", location_name: "" };
  const settings = { palvex_base_url: "" } as never;
  // method call, command, argument keys after the token (null: no token at all)
  const table: [string, () => Promise<unknown>, string, string[] | null][] = [
    ["login", () => api.login("palvex", "pw"), "login", null],
    ["logout", () => api.logout(), "logout", []],
    ["currentSession", () => api.currentSession(), "current_session", []],
    ["touch", () => api.touch(), "session_touch", []],
    ["changePassword", () => api.changePassword("a", "b"), "change_password", ["current_password", "new_password"]],
    ["settings", () => api.settings(), "get_settings", []],
    ["saveSettings", () => api.saveSettings(settings), "save_settings", ["settings"]],
    ["testPalvex", () => api.testPalvex("u", "t"), "test_palvex_connection", ["base_url", "token"]],
    ["testCloud", () => api.testCloud("u", "t"), "test_cloud_connection", ["api_url", "token"]],
    ["dashboard", () => api.dashboard(), "get_dashboard", []],
    ["hourlyOccupancy", () => api.hourlyOccupancy({ date_from: "a", date_to: "b" }), "hourly_occupancy", ["query"]],
    ["members", () => api.members("s", "all"), "list_members", ["search", "filter"]],
    ["member", () => api.member(1), "get_member", ["member_id"]],
    ["memberDayHistory", () => api.memberDayHistory({ member_id: 1 }), "member_day_history", ["query"]],
    ["refreshMember", () => api.refreshMember(1), "refresh_member_from_palvex", ["member_id"]],
    ["syncMember", () => api.syncMember(1, 2), "sync_member_to_device", ["member_id", "device_id"]],
    ["applyAccess", () => api.applyAccess(1, 2, true), "apply_member_access", ["member_id", "device_id", "enable"]],
    ["devices", () => api.devices(), "list_devices", []],
    ["saveDevice", () => api.saveDevice({ ...device, device_type: "face_terminal", direction: "both" }), "save_device", ["device"]],
    ["deleteDevice", () => api.deleteDevice(1), "delete_device", ["device_id"]],
    ["testDevice", () => api.testDevice(device), "test_device_connection", ["device"]],
    ["fetchDevice", () => api.fetchDevice(1), "fetch_device_info", ["device_id"]],
    ["syncDevice", () => api.syncDevice(1), "sync_device_members", ["device_id"]],
    [
      "updateAddress",
      () => api.updateAddress({ device_id: 1, ip_address: "a", http_port: 1, https_port: 2, protocol: "http" }),
      "update_device_address",
      ["device_id", "ip_address", "http_port", "https_port", "protocol"],
    ],
    ["probeDevice", () => api.probeDevice(1), "probe_device", ["device_id"]],
    ["lookupPerson", () => api.lookupPerson(1, "7"), "lookup_device_person", ["device_id", "employee_no"]],
    ["pullEvents", () => api.pullEvents(1), "pull_device_events", ["device_id"]],
    ["controlDoor", () => api.controlDoor(1, "open"), "control_device_door", ["device_id", "action"]],
    ["syncDeviceTime", () => api.syncDeviceTime(1), "sync_device_time", ["device_id"]],
    ["attendance", () => api.attendance({}), "list_attendance", ["query"]],
    ["deleteAttendance", () => api.deleteAttendance(1), "delete_attendance", ["attendance_id"]],
    ["deviceEvents", () => api.deviceEvents({}), "list_device_events", ["query"]],
    ["syncStatus", () => api.syncStatus(), "get_sync_status", []],
    ["syncNow", () => api.syncNow(), "sync_now", []],
    ["retryNow", () => api.retryNow(), "retry_now", []],
    ["queue", () => api.queue(), "list_sync_queue", []],
    ["audit", () => api.audit(), "list_audit", []],
    ["openLocalNetworkSettings", () => api.openLocalNetworkSettings(), "open_local_network_settings", null],
    ["saveCsv", () => api.saveCsv("a.csv", ["h"], [["=x"]]), "save_csv_file", null],
    ["saveText", () => api.saveText("a.md", "# A"), "save_text_file", null],
    ["createWellnessKey", () => api.createWellnessKey(), "create_wellness_api_key", ["name"]],
    ["listWellnessKeys", () => api.listWellnessKeys(), "list_wellness_api_keys", []],
  ];

  it("has one method for each of the 42 commands", () => {
    expect(table).toHaveLength(42);
    expect(Object.keys(api).sort()).toEqual(table.map(([method]) => method).sort());
  });

  it.each(table)("%s calls %s with its keys in order", async (_method, call, command, keys) => {
    const desk = installFakeDesk({ [command]: () => ({ saved: true, path: "/tmp/x" }) });
    window.sessionStorage.setItem(SESSION_KEY, "tok-9");
    await call();
    expect(desk.calls).toHaveLength(1);
    const { name, args } = desk.calls[0];
    expect(name).toBe(command);
    if (keys === null) {
      expect(args).not.toHaveProperty("session_token");
    } else {
      expect(Object.keys(args)).toEqual(["session_token", ...keys]);
      expect(args.session_token).toBe("tok-9");
    }
  });

  it("sends the CSV text and the file arguments", async () => {
    const desk = installFakeDesk({ save_csv_file: () => ({ saved: true, path: "/x" }), save_text_file: () => ({ saved: false, path: null }) });
    await expect(api.saveCsv("visits.csv", ["Name"], [["=cmd"]])).resolves.toEqual({ saved: true, path: "/x" });
    expect(desk.calls[0].args).toEqual({ suggested_name: "visits.csv", contents: "\uFEFFName\r\n'=cmd" });
    await expect(api.saveText("doc.md", "# Doc")).resolves.toEqual({ saved: false, path: null });
    expect(desk.calls[1].args).toEqual({ suggested_name: "doc.md", contents: "# Doc", extension: "md" });
  });
});
