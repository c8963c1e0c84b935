import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FrameContext, type Frame } from "../../app/frame";
import { ToastProvider } from "../../app/toasts";
import { installFakeDesk } from "../../test/fakeDesk";
import MembersView from "../MembersView";
import MemberView from "../MemberView";
import type { MemberDetail } from "./types";
import { layOutAsWindow } from "../../test/layout";

function frame(over: Partial<Frame> = {}): Frame {
  return {
    session: { token: "t", user_id: 1, username: "palvex", role: "admin", must_change_password: false },
    route: "members",
    memberId: 7,
    deviceId: null,
    syncStatus: null,
    setSyncStatus: vi.fn(),
    navigate: vi.fn(),
    openMember: vi.fn(),
    openDevice: vi.fn(),
    logout: vi.fn(),
    ...over,
  } as Frame;
}

function shown(children: ReactNode, value: Frame = frame()) {
  return render(
    <ToastProvider>
      <FrameContext.Provider value={value}>{children}</FrameContext.Provider>
    </ToastProvider>,
  );
}

const detail = (over: Partial<MemberDetail> = {}, accessEnabled = true): MemberDetail => ({
  id: 7,
  palvex_user_id: 1007,
  name: "Ana <b>Ruiz</b>",
  profile_image: null,
  account_status: "active",
  membership_status: "active",
  plan_name: "Standard",
  valid_until: "2026-12-31",
  access_allowed: true,
  hikvision_sync: "synced",
  face: "enrolled",
  fingerprint: null,
  valid_from: "2026-01-01",
  payment_status: "paid",
  palvex_updated_at: null,
  deleted: false,
  devices: [
    {
      device_id: 4,
      device_name: "Reception",
      hikvision_employee_no: "1007",
      sync_status: "synced",
      face: "enrolled",
      fingerprint: null,
      access_enabled: accessEnabled,
      last_synced_at: null,
      last_error: null,
    },
  ],
  ...over,
});

let desk: ReturnType<typeof installFakeDesk> | null = null;
afterEach(() => {
  desk?.remove();
  vi.restoreAllMocks();
});

describe("members view", () => {
  it("asks at every keystroke and never steps back to an older reply", async () => {
    layOutAsWindow();
    const slow: ((v: unknown) => void)[] = [];
    desk = installFakeDesk({
      list_members: (args) =>
        args.search === "an"
          ? new Promise((resolve) => slow.push(resolve))
          : [{ ...detail(), name: `match ${String(args.search)}` }],
    });
    shown(<MembersView />);
    const search = screen.getByPlaceholderText("Search name or Palvex ID");
    for (const text of ["a", "an", "ana"]) fireEvent.change(search, { target: { value: text } });
    await waitFor(() => expect(desk!.named("list_members").map((c) => c.args.search)).toEqual(["", "a", "an", "ana"]));
    expect(desk.named("list_members").every((c) => c.args.filter === "all")).toBe(true);
    // The late reply for "an" is dropped: "ana" stays.
    await screen.findByText("match ana");
    await act(async () => slow[0]([{ ...detail(), name: "match an" }]));
    expect(screen.queryByText("match an")).toBeNull();
    expect(screen.getByText("match ana")).toBeTruthy();
  });
});

describe("member list of a large club", () => {
  it("draws only the rows in view of 20,000 members", async () => {
    layOutAsWindow();
    const club = Array.from({ length: 20_000 }, (_, i) => ({ ...detail(), id: i + 1, name: `Member ${i + 1}` }));
    desk = installFakeDesk({ list_members: () => club });
    const { container } = shown(<MembersView />);
    await screen.findByText("Member 1");
    const drawn = container.querySelectorAll(".members-table tbody tr.clickable").length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(40);
    expect(container.querySelector(".members-table")?.getAttribute("aria-rowcount")).toBe("20001");
  });
});

describe("member view", () => {
  it("says when the terminal keeps access disabled after Enable access, and why", async () => {
    desk = installFakeDesk({
      get_member: () => detail({}, false),
      apply_member_access: () => detail({ account_status: "suspended" }, false),
    });
    shown(<MemberView />);
    // Outside text stays text.
    expect(await screen.findByRole("heading", { level: 1, name: "Ana <b>Ruiz</b>" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Enable access" }));
    expect(await screen.findByText("Access stays disabled on the device: the Palvex account is Suspended.")).toBeTruthy();
    expect(screen.queryByText("Access enabled on the device.")).toBeNull();
    expect(desk.named("apply_member_access")[0].args).toMatchObject({ member_id: 7, device_id: 4, enable: true });
  });

  it("offers Disable access alone for a member whose access Palvex denies", async () => {
    desk = installFakeDesk({ get_member: () => detail({ access_allowed: false }, true) });
    shown(<MemberView />);
    const disable = await screen.findByRole("button", { name: "Disable access" });
    expect((disable as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Enable access" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
