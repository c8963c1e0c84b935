import { useState } from "react";
import { api } from "../lib/api";
import { clockWithDay, hourLabel, hourRange, memberCount } from "../lib/dates";
import { toPageError } from "../lib/errors";
import { eventLabel, labelOf, toneOf } from "../lib/labels";
import { useInterval } from "../app/useInterval";
import { Avatar } from "../components/Avatar";
import { Badge } from "../components/Badge";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { HeatmapPanel } from "./dashboard/HeatmapPanel";
import { HourlyPanel } from "./dashboard/HourlyPanel";
import type { Dashboard } from "./dashboard/types";
import "./dashboard/dashboard.css";

const SHOWN_OCCUPANTS = 8;

export default function DashboardView() {
  const [data, setData] = useState<Dashboard | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useInterval(
    () => {
      api.dashboard<Dashboard>().then(
        (reply) => {
          setData(reply);
          setFailure(null);
        },
        (error) => setFailure(toPageError(error).message),
      );
    },
    4_000,
    true,
  );

  const head = (
    <PageHead eyebrow="Today" title="Front desk">
      <p className="muted">Who is in the gym right now, when traffic peaks, and whether the doors are keeping up.</p>
    </PageHead>
  );
  if (failure !== null) {
    return (
      <div className="dashboard">
        {head}
        <Panel>
          <EmptyState mark="!">
            <strong>Dashboard unavailable</strong>
            <br />
            {failure}
          </EmptyState>
        </Panel>
      </div>
    );
  }
  if (data === null) {
    return (
      <div className="dashboard">
        {head}
        <div className="grid grid-4" aria-busy="true">
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="panel dashboard-placeholder" />
          ))}
        </div>
      </div>
    );
  }
  return (
    <div className="dashboard">
      {head}
      <DashboardBody data={data} />
    </div>
  );
}

function DashboardBody({ data }: { data: Dashboard }) {
  const sessionMode = data.occupancy_mode === "session";
  const sync = data.sync;
  const metrics: [string, string, string][] = [
    ["Check-ins", String(data.check_ins_today), "Today"],
    ["Check-outs", String(data.check_outs_today), sessionMode ? "Sessions ended" : "Today"],
    ["Denied", String(data.denied_today), "Today"],
    ["Active", String(data.active_members), `${data.members} total`],
    ["Pending sync", String(sync.pending_count), sync.offline_mode ? "Offline" : "Queue"],
    [
      "Peak hour",
      data.peak_hour === null ? "—" : hourLabel(data.peak_hour),
      data.peak_hour === null ? "No peak yet" : `${hourRange(data.peak_hour)} · ${memberCount(data.peak_hour_count)}`,
    ],
  ];
  return (
    <>
      <div className="dashboard-top">
        <OccupancyCard data={data} sessionMode={sessionMode} />
        <div className="dashboard-metrics">
          {metrics.map(([label, value, hint]) => (
            <div key={label} className="panel dashboard-metric">
              <p className="eyebrow">{label}</p>
              <p className="dashboard-metric-value number">{value}</p>
              <p className="muted">{hint}</p>
            </div>
          ))}
        </div>
      </div>
      <HourlyPanel sessionMode={sessionMode} />
      <HeatmapPanel cells={data.heatmap} sessionMode={sessionMode} />
      <div className="grid grid-2">
        <Panel title="Recent activity" className="dashboard-recent">
          {data.recent.length === 0 ? (
            <EmptyState>
              <strong>No visits yet</strong>
              <br />
              Check-ins appear here as soon as the terminal reports them.
            </EmptyState>
          ) : (
            <ul className="dashboard-list">
              {data.recent.map((visit, i) => (
                <li key={`${visit.time}-${i}`}>
                  <span className="mono dashboard-time">{visit.time}</span>
                  <span className="dashboard-who">
                    <strong title={visit.name}>{visit.name}</strong>
                    <span className="muted" title={visit.denial_reason || undefined}>
                      {visit.denial_reason || labelOf(visit.verification_type)}
                    </span>
                  </span>
                  <Badge tone={toneOf(visit.event_type)}>{eventLabel(visit.event_type)}</Badge>
                </li>
              ))}
            </ul>
          )}
        </Panel>
        <Panel title="System" className="dashboard-system">
          <ul className="dashboard-list">
            {(
              [
                ["Palvex API", sync.palvex_api],
                ["Internet", sync.internet],
                ["Hikvision device", sync.hikvision],
                ["Cloud attendance", sync.cloud_sync],
              ] as [string, string][]
            ).map(([label, value]) => (
              <li key={label}>
                <span>{label}</span>
                <Badge value={value} />
              </li>
            ))}
          </ul>
          {sync.last_error ? <p className="failure">{sync.last_error}</p> : null}
          <p className="muted">Enrollment shown as Unknown until the terminal reports a face or fingerprint count.</p>
        </Panel>
      </div>
    </>
  );
}

function OccupancyCard({ data, sessionMode }: { data: Dashboard; sessionMode: boolean }) {
  const rest = data.occupants.length - SHOWN_OCCUPANTS;
  return (
    <section className="panel dashboard-occupancy">
      <p className="eyebrow">In the gym now</p>
      <p className="dashboard-occupancy-count number">{data.checked_in}</p>
      <p className="muted">
        {data.checked_in === 1 ? "member on site" : "members on site"} ·{" "}
        {sessionMode ? `counted for ${data.session_duration_mins} min after check-in` : "from check-in / check-out"}
      </p>
      {data.occupants.length === 0 ? (
        <p className="muted">Nobody is on site right now.</p>
      ) : (
        <ul className="dashboard-occupants">
          {data.occupants.slice(0, SHOWN_OCCUPANTS).map((o, i) => (
            <li key={`${o.palvex_user_id ?? "x"}-${i}`}>
              <Avatar name={o.name} size={32} />
              <span className="dashboard-who">
                <strong title={o.name}>{o.name}</strong>
                <span className="muted">
                  In since {clockWithDay(o.checked_in_day, o.checked_in_at)}
                  {o.session_until ? ` · until ${o.session_until}` : ""}
                </span>
              </span>
            </li>
          ))}
        </ul>
      )}
      {rest > 0 ? <p className="muted">+{rest} more on site</p> : null}
    </section>
  );
}
