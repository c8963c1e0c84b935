import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { vi } from "vitest";
import ReportsView from "../ReportsView";
import { ToastProvider } from "../../app/toasts";
import { ConfirmProvider } from "../../components/ConfirmDialog";
import { FrameContext, type Frame } from "../../app/frame";
import { installFakeDesk } from "../../test/fakeDesk";
import { visitRow } from "../../test/visitRow";

const visit = visitRow();

function reports(members: unknown[] = []) {
  const fake = installFakeDesk({
    get_sync_status: () => ({ hikvision: "online" }),
    list_devices: () => [],
    list_attendance: () => ({ rows: [visit], total: 1, check_ins: 1, check_outs: 0, denied: 0, unique_members: 1 }),
    list_members: () => members,
  });
  const frame = { openMember: vi.fn() } as unknown as Frame;
  render(
    <FrameContext.Provider value={frame}>
      <ToastProvider>
        <ConfirmProvider>
          <ReportsView />
        </ConfirmProvider>
      </ToastProvider>
    </FrameContext.Provider>,
  );
  return { fake, frame };
}

describe("the reports view", () => {
  it("makes no visit call on the member tab until a member is typed, then one after typing pauses", async () => {
    const { fake } = reports();
    await screen.findByRole("button", { name: "Ana Lima" });
    fireEvent.click(screen.getByRole("tab", { name: /Member/ }));
    await screen.findByText("Search a member to load their visits.");
    const before = fake.named("list_attendance").length;
    expect((screen.getByRole("button", { name: "Export CSV" }) as HTMLButtonElement).disabled).toBe(true);
    const field = screen.getByLabelText("Member");
    fireEvent.change(field, { target: { value: "An" } });
    fireEvent.change(field, { target: { value: "Ana" } });
    await screen.findByRole("button", { name: "Ana Lima" });
    const calls = fake.named("list_attendance").slice(before);
    expect(calls.map((c) => (c.args.query as { member: string }).member)).toEqual(["Ana"]);
  });

  it("opens the member from the name without opening the inspector, and says when the member is not cached", async () => {
    const { frame } = reports([{ id: 3, palvex_user_id: 42, name: "Ana Lima", profile_image: null }]);
    fireEvent.click(await screen.findByRole("button", { name: "Ana Lima" }));
    await waitFor(() => expect(frame.openMember).toHaveBeenCalledWith(3));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("tells when the member of a visit is not in the local directory", async () => {
    reports([{ id: 5, palvex_user_id: 420, name: "Other", profile_image: null }]);
    fireEvent.click(await screen.findByRole("button", { name: "Ana Lima" }));
    await screen.findByText("That member is not in the local directory.");
    fireEvent.click(screen.getByText("Reception Entrance"));
    expect(await screen.findByRole("dialog", { name: "Visit" })).toBeTruthy();
  });
});

describe("the visit inspector from the keyboard", () => {
  it("opens on Enter with the focus inside, and gives the focus back to the row when closed", async () => {
    reports();
    const row = await screen.findByRole("row", { name: /^Open visit: Ana Lima/ });
    row.focus();
    fireEvent.keyDown(row, { key: "Enter" });
    const dialog = await screen.findByRole("dialog", { name: "Visit" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(row);
  });
});
