import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import SettingsView from "../SettingsView";
import { ToastProvider } from "../../app/toasts";
import { ConfirmProvider } from "../../components/ConfirmDialog";
import { FrameContext, type Frame } from "../../app/frame";
import { installFakeDesk } from "../../test/fakeDesk";
import type { Settings } from "../../lib/types";

const stored: Settings = {
  palvex_base_url: "https://members.example/",
  palvex_token_set: true,
  palvex_sync_interval_secs: 60,
  cloud_api_url: "https://cloud.example/",
  cloud_token_set: true,
  installation_uuid: "inst-1",
  installation_name: "North Gym",
  duplicate_window_secs: 2,
  attendance_mode: "toggle",
  session_duration_mins: 0,
  attendance_retention_days: 0,
  auto_lock_minutes: 15,
  minimize_to_tray: true,
  launch_at_startup: false,
  setup_completed: true,
  setup_skipped: false,
};

function settingsView(start: Partial<Settings> = {}, oldVisits = 1234) {
  const fake = installFakeDesk({
    get_settings: () => ({ ...stored, ...start }),
    list_wellness_api_keys: () => [],
    list_attendance: () => ({ rows: [], total: oldVisits, check_ins: 0, check_outs: 0, denied: 0, unique_members: 0 }),
    save_settings: (args) => {
      const { palvex_token: _p, cloud_token: _c, ...rest } = args.settings as Record<string, unknown>;
      return rest;
    },
  });
  const frame = { navigate: () => undefined } as unknown as Frame;
  render(
    <FrameContext.Provider value={frame}>
      <ToastProvider>
        <ConfirmProvider>
          <SettingsView />
        </ConfirmProvider>
      </ToastProvider>
    </FrameContext.Provider>,
  );
  return fake;
}

const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const saved = (fake: ReturnType<typeof installFakeDesk>) => fake.named("save_settings").map((c) => c.args.settings as Record<string, unknown>);

describe("the settings view", () => {
  it("saves every panel's edits with any save button and sends null for untouched tokens", async () => {
    const fake = settingsView();
    fireEvent.change(await screen.findByLabelText("Base URL"), { target: { value: "https://members.other/" } });
    click("Save general");
    await screen.findByText("Settings saved.");
    expect(saved(fake)[0]).toMatchObject({ palvex_base_url: "https://members.other/", palvex_token: null, cloud_token: null });
  });

  it("shows 90 for a new number of days and 1 for a cleared field, and sets a session length with the mode", async () => {
    settingsView();
    click(await screen.findByRole("button", { name: "Number of days" }).then((b) => b.textContent ?? ""));
    const field = screen.getByLabelText("Keep visits for (days)") as HTMLInputElement;
    expect(field.value).toBe("90");
    fireEvent.change(field, { target: { value: "" } });
    expect(field.value).toBe("1");
    fireEvent.change(screen.getByLabelText("Mode"), { target: { value: "entrance_only" } });
    expect((screen.getByLabelText("Typical visit (minutes)") as HTMLInputElement).value).toBe("90");
  });

  it("asks before a shorter retention deletes local visits, and saves nothing when declined", async () => {
    const fake = settingsView({ attendance_retention_days: 30 });
    const field = (await screen.findByLabelText("Keep visits for (days)")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "" } });
    click("Save visit history");
    const question = (await screen.findByRole("dialog")).textContent ?? "";
    expect(question).toContain("deletes 1,234 local visits dated");
    // The purge deletes local rows only, and only those the cloud already holds.
    expect(question).not.toContain("from this computer and the attendance cloud");
    expect(question).toContain("visits not yet uploaded go once the attendance cloud has them");
    const query = fake.named("list_attendance")[0].args.query as Record<string, unknown>;
    expect(query).toMatchObject({ date_from: "", limit: 1 });
    click("Cancel");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(saved(fake)).toHaveLength(0);

    click("Save visit history");
    click(await screen.findByRole("button", { name: "Delete 1,234 local visits and save" }).then((b) => b.textContent ?? ""));
    await screen.findByText("Settings saved.");
    expect(saved(fake)[0]).toMatchObject({ attendance_retention_days: 1 });
  });

  it("saves a longer retention or Lifetime without asking", async () => {
    const fake = settingsView({ attendance_retention_days: 30 });
    click(await screen.findByRole("button", { name: "Lifetime" }).then((b) => b.textContent ?? ""));
    click("Save visit history");
    await screen.findByText("Settings saved.");
    expect(fake.named("list_attendance")).toHaveLength(0);
    expect(saved(fake)[0]).toMatchObject({ attendance_retention_days: 0 });
  });
});
