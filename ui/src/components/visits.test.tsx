import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ComponentType } from "react";
import { vi } from "vitest";
import { FrameContext, type Frame } from "../app/frame";
import { ToastProvider } from "../app/toasts";
import type { VisitRow } from "../lib/visits";
import { DeskFailure, installFakeDesk } from "../test/fakeDesk";
import { visitRow } from "../test/visitRow";
import AttendanceView from "../views/AttendanceView";
import ReportsView from "../views/ReportsView";
import { ConfirmProvider } from "./ConfirmDialog";
import { RemoveVisitDialog } from "./RemoveVisitDialog";
import { VisitTable } from "./VisitTable";

// The visit table and the removal dialog that the attendance list and the
// reports' visit tabs share.

function visit(id: number, name: string | null): VisitRow {
  return visitRow({ id, palvex_user_id: name ? 40 + id : null, member_name: name });
}

describe("the visit table", () => {
  it("shows the name as plain text without a member handler, and Remove names the row", () => {
    const onRemove = vi.fn();
    render(<VisitTable rows={[visit(1, null)]} onRemove={onRemove} />);
    expect(screen.queryByRole("button", { name: "Unknown" })).toBeNull();
    expect(screen.getByText("Unknown")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove visit for Unknown" }));
    expect(onRemove).toHaveBeenCalledWith(expect.objectContaining({ id: 1 }));
  });

  it.each([
    ["the member's name", "Ana Lima", { openMember: 1, remove: 0, inspect: 0 }],
    ["Remove", "Remove visit for Ana Lima", { openMember: 0, remove: 1, inspect: 0 }],
  ])("a click on %s does not open the inspector", (_, button, expected) => {
    const onRemove = vi.fn();
    const onInspect = vi.fn();
    const onOpenMember = vi.fn();
    render(<VisitTable rows={[visit(1, "Ana Lima")]} onRemove={onRemove} onInspect={onInspect} onOpenMember={onOpenMember} />);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect({ openMember: onOpenMember.mock.calls.length, remove: onRemove.mock.calls.length, inspect: onInspect.mock.calls.length }).toEqual(
      expected,
    );
    fireEvent.click(screen.getByText("Reception Entrance"));
    expect(onInspect).toHaveBeenCalledTimes(1);
  });
});

describe("the removal dialog", () => {
  function dialog(reply: Promise<unknown>) {
    installFakeDesk({ delete_attendance: () => reply });
    const onClose = vi.fn();
    const onRemoved = vi.fn();
    render(
      <ToastProvider>
        <RemoveVisitDialog row={visit(7, "Ana Lima")} onClose={onClose} onRemoved={onRemoved} />
      </ToastProvider>,
    );
    return { onClose, onRemoved };
  }

  it("cannot be closed while the removal runs, and tells the removal's reply", async () => {
    let answer!: (text: string) => void;
    const { onClose, onRemoved } = dialog(new Promise((resolve) => (answer = resolve)));
    fireEvent.click(screen.getByRole("button", { name: "Remove visit" }));
    await screen.findByRole("button", { name: "Removing…" });
    for (const name of ["Cancel", "Close"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector(".dialog-backdrop")!);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => answer("Visit removed."));
    await screen.findByText("Visit removed.");
    expect(onRemoved).toHaveBeenCalledWith(expect.objectContaining({ id: 7 }));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("stays open with the error after a failed removal, and closes again when idle", async () => {
    const { onClose, onRemoved } = dialog(Promise.reject(new DeskFailure("The visit could not be removed.")));
    fireEvent.click(screen.getByRole("button", { name: "Remove visit" }));
    await screen.findByText("The visit could not be removed.");
    expect(onRemoved).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog", { name: "Remove this visit?" })).toBeTruthy();
    await waitFor(() => expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("removing a visit from a view", () => {
  it.each([
    ["attendance", AttendanceView],
    ["reports", ReportsView],
  ] as [string, ComponentType][])("the %s view reloads at once and the visit is gone", async (_, View) => {
    let rows = [visit(1, "Ana Lima"), visit(2, "Ben Ode")];
    const fake = installFakeDesk({
      get_sync_status: () => ({ hikvision: "online" }),
      list_devices: () => [],
      list_attendance: () => ({ rows, total: rows.length, check_ins: rows.length, check_outs: 0, denied: 0, unique_members: rows.length }),
      delete_attendance: (args) => {
        rows = rows.filter((r) => r.id !== args.attendance_id);
        return "Visit removed.";
      },
    });
    render(
      <FrameContext.Provider value={{ openMember: vi.fn() } as unknown as Frame}>
        <ToastProvider>
          <ConfirmProvider>
            <View />
          </ConfirmProvider>
        </ToastProvider>
      </FrameContext.Provider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Remove visit for Ana Lima" }));
    const before = fake.named("list_attendance").length;
    fireEvent.click(screen.getByRole("button", { name: "Remove visit" }));
    await screen.findByText("Visit removed.");
    await waitFor(() => expect(screen.queryByRole("button", { name: "Remove visit for Ana Lima" })).toBeNull());
    expect(fake.named("delete_attendance").map((c) => c.args.attendance_id)).toEqual([1]);
    expect(fake.named("list_attendance").length).toBeGreaterThan(before);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Remove visit for Ben Ode" })).toBeTruthy();
  });
});
