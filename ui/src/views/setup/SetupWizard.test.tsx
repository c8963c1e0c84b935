import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { vi } from "vitest";
import { SetupWizard } from "./SetupWizard";
import { ToastProvider } from "../../app/toasts";
import { DeskFailure, installFakeDesk } from "../../test/fakeDesk";
import type { Settings } from "../../lib/types";

const stored: Settings = {
  palvex_base_url: "https://members.example/",
  palvex_token_set: true,
  palvex_sync_interval_secs: 60,
  cloud_api_url: "",
  cloud_token_set: true,
  installation_uuid: "",
  installation_name: "Reception",
  duplicate_window_secs: 2,
  attendance_mode: "toggle",
  session_duration_mins: 90,
  attendance_retention_days: 0,
  auto_lock_minutes: 15,
  minimize_to_tray: true,
  launch_at_startup: false,
  setup_completed: false,
  setup_skipped: false,
};

function wizard(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let nextId = 7;
  const fake = installFakeDesk({
    get_settings: () => stored,
    save_settings: (args) => {
      const { palvex_token: _p, cloud_token: _c, ...rest } = args.settings as Record<string, unknown>;
      return { ...rest };
    },
    save_device: (args) => ({ id: (args.device as { id?: number }).id ?? nextId++, name: "Reception Entrance" }),
    test_device_connection: () => ({ model: "DS-K1T342", serial_number: "S1" }),
    sync_now: () => ({ state: "success" }),
    ...handlers,
  });
  const onLeave = vi.fn();
  render(
    <ToastProvider>
      <SetupWizard onLeave={onLeave} />
    </ToastProvider>,
  );
  return { fake, onLeave };
}

const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const savedSettings = (fake: ReturnType<typeof installFakeDesk>) =>
  fake.named("save_settings").map((c) => c.args.settings as Record<string, unknown>);

describe("the first-run wizard", () => {
  it("updates the terminal saved first instead of adding a second one", async () => {
    const { fake } = wizard();
    await screen.findByRole("heading", { name: "Palvex API" });
    click("Continue");
    click("Continue");
    type("IP address", "127.0.0.1");
    type("Password", "Terminal-Pass1");
    click("Save device");
    await screen.findByText("Device saved.");
    click("Save device");
    await waitFor(() => expect(fake.named("save_device")).toHaveLength(2));
    const [first, second] = fake.named("save_device").map((c) => c.args.device as Record<string, unknown>);
    expect(first).not.toHaveProperty("id");
    expect(first).toMatchObject({ name: "Reception Entrance", ip_address: "127.0.0.1", protocol: "http", http_port: 80, https_port: 443, username: "admin", password: "Terminal-Pass1", location_name: "Reception", device_type: "face_terminal", direction: "both" });
    expect(second).toMatchObject({ ...first, id: 7 });
  });

  it("tests the terminal with its eight fields", async () => {
    const { fake } = wizard();
    await screen.findByRole("heading", { name: "Palvex API" });
    click("Continue");
    click("Continue");
    type("IP address", "10.0.0.9");
    click("Test");
    await screen.findByText("Device connection succeeded.");
    expect(Object.keys(fake.named("test_device_connection")[0].args.device as object)).toEqual([
      "name", "ip_address", "protocol", "http_port", "https_port", "username", "password", "location_name",
    ]);
  });

  it("keeps a typed token across Continue and Back and stores it at Finish", async () => {
    const { fake, onLeave } = wizard();
    await screen.findByRole("heading", { name: "Palvex API" });
    click("Continue");
    type("API token", "cloud-secret");
    click("Continue");
    click("Back");
    expect((screen.getByLabelText("API token") as HTMLInputElement).value).toBe("cloud-secret");
    for (let i = 0; i < 3; i += 1) click("Continue");
    expect(screen.queryByRole("button", { name: "Continue" })).toBeNull();
    click("Finish setup");
    await waitFor(() => expect(onLeave).toHaveBeenCalled());
    expect(fake.named("save_settings")).toHaveLength(1);
    expect(savedSettings(fake)[0]).toMatchObject({ cloud_token: "cloud-secret", palvex_token: null, setup_completed: true, setup_skipped: false });
  });

  it("skips from the first step with the skip flag and no tokens", async () => {
    const { fake, onLeave } = wizard();
    await screen.findByRole("heading", { name: "Palvex API" });
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    click("Skip for now");
    await waitFor(() => expect(onLeave).toHaveBeenCalled());
    expect(savedSettings(fake)[0]).toMatchObject({ palvex_token: null, cloud_token: null, setup_completed: false, setup_skipped: true, palvex_base_url: "https://members.example/" });
  });

  it("saves the settings before the first sync, and stays on the step when it fails", async () => {
    const { fake } = wizard({
      sync_now: () => {
        throw new DeskFailure("Could not reach the Palvex API.", "connection refused");
      },
    });
    await screen.findByRole("heading", { name: "Palvex API" });
    type("API token", "member-secret");
    for (let i = 0; i < 3; i += 1) click("Continue");
    click("Sync now");
    await screen.findByText("Could not reach the Palvex API.");
    expect(savedSettings(fake)[0]).toMatchObject({ palvex_token: "member-secret", setup_completed: false, setup_skipped: false });
    expect(fake.calls.map((c) => c.name)).toEqual(["get_settings", "save_settings", "sync_now"]);
    expect(screen.getByRole("heading", { name: "Initial member sync" })).toBeTruthy();
  });

  it("shows a failed settings load and keeps its placeholder", async () => {
    wizard({
      get_settings: () => {
        throw new DeskFailure("The local database could not complete that request.");
      },
    });
    await screen.findByText("The local database could not complete that request.");
    expect(screen.getByText("Loading the desk's settings…")).toBeTruthy();
  });
});
