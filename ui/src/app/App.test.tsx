import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { App } from "./App";
import { DeskFailure, installFakeDesk } from "../test/fakeDesk";
import { SESSION_KEY } from "../lib/session";
import { noteSessionFailure } from "../lib/sessionEnd";
import { PageError } from "../lib/errors";
import { REMEMBER_KEY } from "../views/signin/remembered";
import { visitRow } from "../test/visitRow";
import type { Settings } from "../lib/types";
import { layOutAsWindow } from "../test/layout";

const settings = (patch: Partial<Settings> = {}): Settings => ({
  palvex_base_url: "https://members.example/",
  palvex_token_set: false,
  palvex_sync_interval_secs: 60,
  cloud_api_url: "",
  cloud_token_set: false,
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
  ...patch,
});

const session = (mustChange: boolean) => ({ token: "t-1", user_id: 1, username: "palvex", role: "admin", must_change_password: mustChange });
const PENDING = "Change your password before you continue.";

// A desk whose password gate refuses other commands while a change is pending.
function desk(initial: { mustChange: boolean; settings?: Settings }) {
  let pending = initial.mustChange;
  const guard = () => {
    if (pending) throw new DeskFailure(PENDING);
  };
  return installFakeDesk({
    login: () => session(pending),
    current_session: () => session(pending),
    change_password: () => {
      pending = false;
      return session(false);
    },
    get_settings: () => {
      guard();
      return initial.settings ?? settings();
    },
    get_sync_status: () => {
      guard();
      return { state: "idle", internet: "online", palvex_api: "online", attendance_cloud: "synced", hikvision: "online", cloud_sync: "synced", pending_count: 0, last_member_sync_at: null, last_cloud_sync_at: null, last_error: null, offline_mode: false };
    },
    session_touch: () => true,
    logout: () => true,
  });
}

async function signIn(password = "installer-secret-1") {
  fireEvent.change(await screen.findByLabelText("Password"), { target: { value: password } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
}

describe("start and sign-in", () => {
  it("shows the wizard once the forced password change is done", async () => {
    const fake = desk({ mustChange: true });
    render(<App />);
    await signIn();
    expect(await screen.findByRole("heading", { name: "Change the first password" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Current password"), { target: { value: "installer-secret-1" } });
    fireEvent.change(screen.getByLabelText("New password"), { target: { value: "a-new-secret" } });
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    expect(await screen.findByRole("heading", { name: "Set up this desk" })).toBeTruthy();
    expect(fake.named("change_password")[0].args).toEqual({ session_token: "t-1", current_password: "installer-secret-1", new_password: "a-new-secret" });
    expect(window.sessionStorage.getItem(SESSION_KEY)).toBe("t-1");
  });

  it("goes straight to the layout when setup was skipped", async () => {
    desk({ mustChange: false, settings: settings({ setup_skipped: true }) });
    render(<App />);
    await signIn();
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
    await waitFor(() => expect(document.querySelector(".status-chip")!.textContent).toBe("Internet: Online"));
    expect(screen.getByRole("button", { name: "Dashboard" }).getAttribute("aria-current")).toBe("page");
    expect(screen.queryByRole("heading", { name: "Set up this desk" })).toBeNull();
  });

  it("restores the sign-in of this window from session storage", async () => {
    const fake = desk({ mustChange: false, settings: settings({ setup_completed: true }) });
    window.sessionStorage.setItem(SESSION_KEY, "t-1");
    render(<App />);
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
    expect(fake.named("current_session")[0].args).toEqual({ session_token: "t-1" });
    expect(fake.named("login")).toHaveLength(0);
  });

  it("drops a stored token that no longer restores", async () => {
    installFakeDesk({
      current_session: () => {
        throw new DeskFailure("Your session has ended. Sign in again.");
      },
    });
    window.sessionStorage.setItem(SESSION_KEY, "stale");
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
    expect(window.sessionStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it("shows a refused sign-in in the form, with its detail collapsed", async () => {
    installFakeDesk({
      login: () => {
        throw new DeskFailure("The username or password is incorrect.", "audit row 7");
      },
    });
    render(<App />);
    await signIn("wrong");
    expect((await screen.findByRole("alert")).textContent).toContain("The username or password is incorrect.");
    expect(screen.getByText("Technical details")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign in" })).toHaveProperty("disabled", false);
  });

  it("words a failure that is not the desk's own", async () => {
    installFakeDesk({});
    window.palvexInvoke = () => Promise.reject(new TypeError("boom"));
    render(<App />);
    await signIn();
    expect((await screen.findByRole("alert")).textContent).toBe("Sign-in could not be completed.");
  });

  it.each([
    ["not json", "palvex", false],
    ['{"username": 7}', "palvex", false],
    ['"frontdesk"', "palvex", false],
    ['{"username": "frontdesk"}', "frontdesk", true],
  ])("a remembered entry %j starts the form with %j", async (stored, name, ticked) => {
    installFakeDesk({});
    window.localStorage.setItem(REMEMBER_KEY, stored);
    render(<App />);
    expect(((await screen.findByLabelText("Username")) as HTMLInputElement).value).toBe(name);
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(ticked);
  });

  it("remembers the trimmed user name only, and forgets it when unticked", async () => {
    desk({ mustChange: false, settings: settings({ setup_completed: true }) });
    render(<App />);
    fireEvent.change(await screen.findByLabelText("Username"), { target: { value: "  Palvex " } });
    fireEvent.click(screen.getByRole("checkbox"));
    await signIn("installer-secret-1");
    await screen.findByRole("button", { name: "Logout" });
    expect(window.localStorage.getItem(REMEMBER_KEY)).toBe('{"username":"Palvex"}');
    expect(JSON.stringify(window.localStorage)).not.toContain("installer-secret-1");
    fireEvent.click(screen.getByRole("button", { name: "Logout" }));
    const box = (await screen.findByRole("checkbox")) as HTMLInputElement;
    expect(box.checked).toBe(true);
    act(() => {
      fireEvent.click(box);
    });
    expect(window.localStorage.getItem(REMEMBER_KEY)).toBeNull();
  });

  it("shows an error page inside the desk's window when the bridge is missing", async () => {
    const original = window.location;
    Object.defineProperty(window, "location", { value: { ...original, protocol: "palvex:" }, configurable: true });
    try {
      render(<App />);
      expect((await screen.findByRole("alert")).textContent).toContain("command bridge is not available");
      expect(screen.queryByLabelText("Password")).toBeNull();
    } finally {
      Object.defineProperty(window, "location", { value: original, configurable: true });
    }
  });

  it("renders outside text as text", async () => {
    installFakeDesk({
      login: () => {
        throw new DeskFailure("<img src=x onerror=alert(1)>", "<b>detail</b>");
      },
    });
    render(<App />);
    await signIn();
    const alert = await screen.findByRole("alert");
    expect(alert.querySelector("img, b")).toBeNull();
    expect(alert.textContent).toContain("<img src=x onerror=alert(1)>");
  });
});

describe("a session that ends by itself", () => {
  afterEach(() => vi.restoreAllMocks());
  const LOCK = "The screen was locked after a period of inactivity.";
  const ENDED = "Your session has ended. Sign in again.";
  const MEMBER = "Aigerim Alexander-Montgomery-Worthington";

  // A signed-in desk on the members view whose session the desk then ends
  // with `refusal`: every guarded command of that token is refused.
  async function signedInThenEnded(refusal: string) {
    layOutAsWindow();
    let gone = false;
    let logins = 0;
    const guard = (args: Record<string, unknown>) => {
      if (gone && args.session_token === "t-1") throw new DeskFailure(refusal);
    };
    const fake = installFakeDesk({
      login: () => ({ ...session(false), token: ++logins === 1 ? "t-1" : "t-2" }),
      get_settings: (args) => {
        guard(args);
        return settings({ setup_completed: true });
      },
      get_sync_status: (args) => {
        guard(args);
        return { state: "idle", internet: "online", palvex_api: "online", cloud_sync: "synced", hikvision: "online", pending_count: 0, last_error: null, offline_mode: false };
      },
      get_dashboard: (args) => {
        guard(args);
        throw new DeskFailure("not in this test");
      },
      list_members: (args) => {
        guard(args);
        return [{ id: 7, palvex_user_id: 1007, name: MEMBER, profile_image: null, account_status: "active", membership_status: "active", plan_name: "Premium Unlimited 12 months + sauna", valid_until: null, access_allowed: true, hikvision_sync: "synced", face: "enrolled", fingerprint: null }];
      },
      session_touch: (args) => {
        guard(args);
        return true;
      },
      logout: () => true,
    });
    window.localStorage.setItem(REMEMBER_KEY, '{"username":"frontdesk"}');
    render(<App />);
    await signIn();
    fireEvent.click(await screen.findByRole("button", { name: "Members" }));
    expect(await screen.findByText(MEMBER)).toBeTruthy();
    gone = true;
    // The next keystroke's search is refused.
    fireEvent.change(screen.getByPlaceholderText("Search name or Palvex ID"), { target: { value: "Ai" } });
    return fake;
  }

  it.each([LOCK, ENDED])("%s returns to the sign-in view with nothing of the desk left", async (refusal) => {
    const fake = await signedInThenEnded(refusal);
    expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
    expect((screen.getByLabelText("Username") as HTMLInputElement).value).toBe("frontdesk");
    expect(document.querySelector(".sign-in-notice")?.textContent).toBe(refusal);
    expect(document.body.textContent).not.toContain(MEMBER);
    expect(screen.queryByRole("button", { name: "Logout" })).toBeNull();
    expect(document.querySelector(".toast")).toBeNull();
    expect(window.sessionStorage.getItem(SESSION_KEY)).toBeNull();
    // Nothing polls with the ended token any more.
    const before = fake.calls.length;
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(fake.calls.slice(before).filter((c) => c.args.session_token === "t-1")).toEqual([]);
  });

  // The first-password view: a refused change is told there; only a
  // refusal saying the session is gone returns to the sign-in view.
  it.each([
    ["The current password is incorrect.", false],
    ["Use at least 8 characters for the new password.", false],
    [LOCK, true],
    [ENDED, true],
  ])("a password change refused with %j returns to sign-in: %s", async (refusal, ended) => {
    installFakeDesk({
      login: () => session(true),
      change_password: () => {
        throw new DeskFailure(refusal);
      },
      logout: () => true,
    });
    render(<App />);
    await signIn();
    fireEvent.change(await screen.findByLabelText("Current password"), { target: { value: "installer-secret-1" } });
    fireEvent.change(screen.getByLabelText("New password"), { target: { value: "a-new-secret" } });
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    if (ended) {
      expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
      expect(document.querySelector(".sign-in-notice")?.textContent).toBe(refusal);
      expect(window.sessionStorage.getItem(SESSION_KEY)).toBeNull();
    } else {
      await waitFor(() => expect(document.querySelector(".toast")?.textContent).toContain(refusal));
      expect(screen.getByRole("heading", { name: "Change the first password" })).toBeTruthy();
      expect(window.sessionStorage.getItem(SESSION_KEY)).toBe("t-1");
    }
  });

  it("signs in again, and a late refusal of the ended session leaves the new one alone", async () => {
    const fake = await signedInThenEnded(LOCK);
    await screen.findByRole("heading", { name: "Welcome back" });
    await signIn();
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
    expect(document.querySelector(".sign-in-notice")).toBeNull();
    expect(fake.named("get_settings").at(-1)!.args.session_token).toBe("t-2");
    // The refusal of a call that t-1 still had under way arrives now.
    act(() => noteSessionFailure(new PageError(LOCK), "t-1"));
    expect(screen.getByRole("button", { name: "Logout" })).toBeTruthy();
    act(() => noteSessionFailure(new PageError(LOCK), "t-2"));
    expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
  });
});

describe("a lock while a dialog is open", () => {
  const LOCK = "The screen was locked after a period of inactivity.";
  const visits = { rows: [visitRow()], total: 1, check_ins: 1, check_outs: 0, denied: 0, unique_members: 1 };

  // The desk of the views below, whose session `t-1` ends once `gone` is set.
  function club() {
    const state = { gone: false };
    const guarded = (reply: () => unknown) => (args: Record<string, unknown>) => {
      if (state.gone && args.session_token === "t-1") throw new DeskFailure(LOCK);
      return reply();
    };
    const fake = installFakeDesk({
      login: () => session(false),
      get_settings: guarded(() => settings({ setup_completed: true })),
      get_sync_status: guarded(() => ({ state: "idle", internet: "online", palvex_api: "online", cloud_sync: "synced", hikvision: "online", pending_count: 0, last_error: null, offline_mode: false })),
      get_dashboard: guarded(() => {
        throw new DeskFailure("not in this test");
      }),
      list_wellness_api_keys: guarded(() => []),
      list_attendance: guarded(() => visits),
      list_devices: guarded(() => []),
      save_settings: guarded(() => settings({ setup_completed: true })),
      session_touch: guarded(() => true),
      logout: () => true,
    });
    return { state, fake };
  }

  // Each view and the way its dialog opens.
  const cases: [string, string, () => Promise<unknown>][] = [
    [
      "Settings",
      "Delete older visits?",
      async () => {
        fireEvent.click(await screen.findByRole("button", { name: "Number of days" }));
        fireEvent.click(screen.getByRole("button", { name: "Save visit history" }));
      },
    ],
    ["Attendance", "Remove this visit?", async () => fireEvent.click(await screen.findByRole("button", { name: "Remove visit for Ana Lima" }))],
    ["Reports", "Visit", async () => fireEvent.click(await screen.findByRole("row", { name: /^Open visit: Ana Lima/ }))],
    ["Devices", "Add device", async () => fireEvent.click(await screen.findByRole("button", { name: "Add device" }))],
  ];

  it.each(cases)("%s: the dialog %j goes with the session and nothing of it acts later", async (view, title, open) => {
    const { state, fake } = club();
    render(<App />);
    await signIn();
    fireEvent.click(await screen.findByRole("button", { name: view }));
    await open();
    expect(await screen.findByRole("dialog", { name: title })).toBeTruthy();
    state.gone = true;
    // A key press touches the session, which the desk refuses.
    fireEvent.keyDown(document.body, { key: "Shift" });
    expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.textContent).not.toContain("Ana Lima");
    // Signed in again, the question asked for the ended session does not come back.
    await signIn();
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.named("save_settings")).toEqual([]);
  });
});
