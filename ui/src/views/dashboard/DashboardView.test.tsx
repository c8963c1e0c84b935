import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { addDays, parseDay, today } from "../../lib/dates";
import { installFakeDesk } from "../../test/fakeDesk";
import DashboardView from "../DashboardView";
import type { Dashboard, Occupant } from "./types";

const occupant = (name: string, day: string | undefined, clock: string): Occupant => ({
  palvex_user_id: 1,
  name,
  checked_in_at: clock,
  session_until: null,
  ...(day === undefined ? {} : { checked_in_day: day }),
});

function dashboard(occupants: Occupant[]): Dashboard {
  return {
    members: 3,
    active_members: 3,
    checked_in: occupants.length,
    check_ins_today: 1,
    check_outs_today: 0,
    denied_today: 0,
    peak_hour: null,
    peak_hour_count: 0,
    occupancy_mode: "toggle",
    session_duration_mins: 90,
    occupants,
    heatmap: [],
    recent: [],
    sync: { internet: "online", palvex_api: "online", cloud_sync: "synced", hikvision: "online", pending_count: 0, last_error: null, offline_mode: false },
  } as unknown as Dashboard;
}

let desk: ReturnType<typeof installFakeDesk> | null = null;
afterEach(() => desk?.remove());

describe("In the gym now", () => {
  it("names the day of a check-in that is not today's", async () => {
    const now = today();
    const yesterday = addDays(now, -1);
    const weekday = parseDay(yesterday)!.toLocaleDateString(undefined, { weekday: "short" });
    desk = installFakeDesk({
      get_dashboard: () =>
        dashboard([
          occupant("Ana Lima", now, "08:41"),
          occupant("Aigerim Alexander-Montgomery-Worthington", yesterday, "22:59"),
          occupant("Bo Berg", undefined, "07:10"),
        ]),
      hourly_occupancy: () => ({ rows: [], peak_hour: null, days: 1 }),
    });
    render(<DashboardView />);
    await screen.findByText("Ana Lima");
    const since = (name: string) => screen.getByText(name).parentElement!.querySelector(".muted")!.textContent;
    expect(since("Ana Lima")).toBe("In since 08:41");
    expect(since("Aigerim Alexander-Montgomery-Worthington")).toBe(`In since ${weekday} 22:59`);
    // A reply without the day (an older desk) shows the clock as given.
    expect(since("Bo Berg")).toBe("In since 07:10");
  });
});
