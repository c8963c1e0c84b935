import { render, screen } from "@testing-library/react";
import { StatusChips } from "./StatusChips";
import { Banners, LOCAL_NETWORK_BANNER, OFFLINE_BANNER, PREVIEW_BANNER, showsLocalNetworkBanner } from "./Banners";
import type { SyncStatus } from "../lib/types";

const status = (patch: Partial<SyncStatus>): SyncStatus => ({
  state: "success",
  internet: "online",
  palvex_api: "unauthorized",
  attendance_cloud: "pending",
  hikvision: "offline",
  cloud_sync: "not_configured",
  pending_count: 0,
  last_member_sync_at: null,
  last_cloud_sync_at: null,
  last_error: null,
  offline_mode: false,
  ...patch,
});

describe("status chips", () => {
  it("read the four values of the sync status", () => {
    const { container } = render(<StatusChips status={status({})} />);
    const chips = [...container.querySelectorAll(".status-chip")].map((chip) => [chip.textContent, chip.querySelector(".dot")!.className]);
    expect(chips).toEqual([
      ["Internet: Online", "dot dot-green"],
      ["Palvex: Check token", "dot dot-amber"],
      ["Cloud: Not configured", "dot dot-amber"],
      ["Device: Offline", "dot dot-red"],
    ]);
  });

  it("read Not checked before the first status", () => {
    const { container } = render(<StatusChips status={null} />);
    expect([...container.querySelectorAll(".status-chip")].map((c) => c.textContent)).toEqual([
      "Internet: Not checked",
      "Palvex: Not checked",
      "Cloud: Not checked",
      "Device: Not checked",
    ]);
  });
});

describe("banners", () => {
  it.each([
    [{ last_error: "Network unreachable", hikvision: "offline" }, false],
    [{ last_error: "Blocked by Local Network privacy", hikvision: "online" }, true],
    [{ last_error: null, hikvision: "local network" }, true],
    [{ last_error: "macOS blocked the connection", hikvision: "offline" }, true],
    [{ last_error: "macOS blocked the connection", hikvision: "warning" }, false],
    [{ last_error: null, hikvision: "offline" }, false],
  ])("the Local Network banner for %j: %s", (patch, shown) => {
    expect(showsLocalNetworkBanner(status(patch))).toBe(shown);
  });

  it("come in order: offline, Local Network, preview", () => {
    const { container } = render(
      <Banners status={status({ offline_mode: true, last_error: "local network denied" })} preview />,
    );
    const texts = [...container.querySelectorAll(".banner")].map((b) => b.firstChild!.textContent);
    expect(texts).toEqual([OFFLINE_BANNER, LOCAL_NETWORK_BANNER, PREVIEW_BANNER]);
    expect(screen.getByRole("button", { name: "Open Local Network settings" })).toBeTruthy();
  });

  it("show nothing for a desk without trouble", () => {
    const { container } = render(<Banners status={status({ hikvision: "online" })} preview={false} />);
    expect(container.querySelectorAll(".banner")).toHaveLength(0);
  });
});
