import { hourRange, memberCount, parseDay, today } from "../../lib/dates";
import { Panel } from "../../components/Panel";
import { DAY_HOURS, HEAT_COLOURS, heatCount, heatDays, heatLevel, hourHead } from "./rules";
import type { HeatCell } from "./types";

const weekday = (day: string) => parseDay(day)?.toLocaleDateString(undefined, { weekday: "short" }) ?? day;

// People on site per hour over the last seven days.
export function HeatmapPanel({ cells, sessionMode }: { cells: HeatCell[]; sessionMode: boolean }) {
  const max = Math.max(1, ...cells.map((c) => c.count));
  const days = heatDays(today());
  return (
    <Panel title="Traffic heatmap" className="dashboard-heatmap">
      <p className="muted dashboard-subtitle">
        {sessionMode ? "People on site each hour · visit window · last 7 days" : "People on site each hour · last 7 days"}
      </p>
      <div className="dashboard-heat-scroll">
        <table className="dashboard-heat">
          <thead>
            <tr>
              <th />
              {DAY_HOURS.map((hour) => {
                const head = hourHead(hour);
                return (
                  <th key={hour} title={hourRange(hour)}>
                    <span>{head.number}</span>
                    <span>{head.half}</span>
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {days.map((day) => {
              const name = weekday(day);
              return (
                <tr key={day}>
                  <th scope="row">{name}</th>
                  {DAY_HOURS.map((hour) => {
                    const count = heatCount(cells, day, hour);
                    const level = heatLevel(count, max);
                    return (
                      <td
                        key={hour}
                        className={`heat-${level}`}
                        style={{ background: HEAT_COLOURS[level] }}
                        title={`${name} ${hourRange(hour)} · ${memberCount(count)}`}
                      >
                        {count > 0 ? count : ""}
                      </td>
                    );
                  })}
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <div className="dashboard-legend" aria-hidden="true">
        <span>Quiet</span>
        {HEAT_COLOURS.map((colour) => (
          <span key={colour} className="dashboard-swatch" style={{ background: colour }} />
        ))}
        <span>Busy</span>
      </div>
    </Panel>
  );
}
