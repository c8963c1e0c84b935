import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { addDays, hourRange, memberCount, shortHour, today } from "../../lib/dates";
import { toPageError } from "../../lib/errors";
import { useInterval } from "../../app/useInterval";
import { Panel, EmptyState } from "../../components/Panel";
import { PresetButtons } from "../../components/PresetButtons";
import { DAY_HOURS, barHeight, hourListRows, inOutText, largestOccupancy, rowOf } from "./rules";
import type { HourlyReply } from "./types";

// People inside during each hour of a chosen range of days.
export function HourlyPanel({ sessionMode }: { sessionMode: boolean }) {
  const now = today();
  const [from, setFrom] = useState(now);
  const [to, setTo] = useState(now);
  const [reply, setReply] = useState<HourlyReply | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const dateFrom = from <= to ? from : to;
  const dateTo = from <= to ? to : from;
  const key = `${dateFrom}|${dateTo}`;
  const current = useRef(key);
  current.current = key;

  const load = () => {
    const asked = key;
    api.hourlyOccupancy<HourlyReply>({ date_from: dateFrom, date_to: dateTo }).then(
      (data) => {
        if (current.current !== asked) return;
        setReply(data);
        setFailure(null);
      },
      (error) => {
        if (current.current !== asked) return;
        setFailure(toPageError(error).message);
      },
    );
  };
  useEffect(load, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  useInterval(load, dateFrom === now && dateTo === now ? 4_000 : null);

  const setDate = (which: "from" | "to", value: string) => {
    const day = value === "" ? today() : value > today() ? today() : value;
    if (which === "from") setFrom(day);
    else setTo(day);
  };
  const moveDay = (n: number) => {
    setFrom(addDays(from, n));
    setTo(addDays(to, n));
  };

  const days = reply?.days ?? 1;
  const subtitle =
    days > 1
      ? "People inside during each hour. Across several days, a member who came twice counts twice."
      : sessionMode
        ? "In is a door check-in. Session ended is when the typical visit window finishes — there is no door check-out."
        : "How many distinct people were inside during each hour · from check-in / check-out";
  const rangeText = `${dateFrom === dateTo ? dateFrom : `${dateFrom} → ${dateTo}`}${days > 1 ? ` · ${days} days` : ""}`;
  const single = from === to;

  return (
    <Panel title="Members by hour" className="dashboard-hourly">
      <p className="muted dashboard-subtitle">{subtitle}</p>
      <div className="dashboard-hourly-controls">
        <PresetButtons
          from={from}
          to={to}
          onChange={(range) => {
            setFrom(range.from);
            setTo(range.to);
          }}
        />
        <div className="dashboard-day-arrows">
          <button type="button" className="chip-button" aria-label="Previous day" disabled={!single} onClick={() => moveDay(-1)}>
            ←
          </button>
          <button type="button" className="chip-button" aria-label="Next day" disabled={!single || to >= now} onClick={() => moveDay(1)}>
            →
          </button>
        </div>
        <label className="dashboard-date">
          From
          <input type="date" value={from} max={now} onChange={(e) => setDate("from", e.target.value)} />
        </label>
        <label className="dashboard-date">
          To
          <input type="date" value={to} max={now} onChange={(e) => setDate("to", e.target.value)} />
        </label>
      </div>
      <p className="dashboard-range">{rangeText}</p>
      {failure ? <p className="failure">{failure}</p> : null}
      {reply === null ? <EmptyState mark="…">Loading hours…</EmptyState> : <HourlyBody reply={reply} sessionMode={sessionMode} />}
    </Panel>
  );
}

function HourlyBody({ reply, sessionMode }: { reply: HourlyReply; sessionMode: boolean }) {
  const max = largestOccupancy(reply.rows);
  const lines = hourListRows(reply.rows);
  const isPeak = (hour: number, occupancy: number) => reply.peak_hour === hour && occupancy > 0;
  return (
    <>
      <div className="dashboard-bars" role="list" aria-label="Members by hour">
        {DAY_HOURS.map((hour) => {
          const row = rowOf(reply.rows, hour);
          return (
            <div key={hour} className="dashboard-bar-slot" role="listitem" title={`${hourRange(hour)} · ${memberCount(row.occupancy)}`}>
              <span className="dashboard-bar-value">{row.occupancy > 0 ? row.occupancy : ""}</span>
              <span
                className={`dashboard-bar ${isPeak(hour, row.occupancy) ? "peak" : ""} ${row.occupancy > 0 ? "" : "empty"}`}
                style={{ height: barHeight(row.occupancy, max) }}
              />
              <span className="dashboard-bar-hour">{shortHour(hour)}</span>
            </div>
          );
        })}
      </div>
      {lines.length === 0 ? (
        <p className="muted">No one was counted on site in this range.</p>
      ) : (
        <ul className="dashboard-hour-list">
          {lines.map((row) => (
            <li key={row.hour} className={`${row.occupancy === 0 ? "dim" : ""} ${isPeak(row.hour, row.occupancy) ? "peak" : ""}`}>
              <span>{hourRange(row.hour)}</span>
              <span className="muted">{row.check_ins > 0 || row.check_outs > 0 ? inOutText(row.check_ins, row.check_outs, sessionMode) : ""}</span>
              <strong>{memberCount(row.occupancy)}</strong>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
