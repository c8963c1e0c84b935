import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { RemoveVisitDialog } from "../components/RemoveVisitDialog";
import { SelectField, TextField } from "../components/Field";
import { PageHead, Panel } from "../components/Panel";
import { PresetButtons } from "../components/PresetButtons";
import { useFrame } from "../app/frame";
import { useInterval } from "../app/useInterval";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { exportCsv } from "../lib/exportCsv";
import { rangeHint } from "../lib/dates";
import type { DeviceChoice, DeviceEventRow, SyncStatus } from "../lib/types";
import { VISIT_CSV_HEADER, visitCsvRow, type VisitList, type VisitRow } from "../lib/visits";
import { EVENT_HEADER, eventCsvRow } from "./reports/csvRows";
import { EventInspector, VisitInspector } from "./reports/RowDetails";
import { MemberField } from "./reports/MemberField";
import {
  EXPORT_LIMIT,
  TABS,
  clampedOffset,
  exportFileName,
  filtersAreClear,
  memberSearchPending,
  polls,
  tabDefaults,
  type ReportQuery,
  type TabId,
} from "./reports/query";
import { DeviceEventTable, EmptyReport, Placeholder, ReportVisitTable } from "./reports/ReportTables";
import { EMPTY_VISITS, type DeviceEventList, type MemberSuggestion } from "./reports/types";
import "./reports/reports.css";

const MEMBER_APPLY_MS = 280;
const SUGGEST_MS = 200;
const REFRESH_MS = 4_000;

const EVENT_OPTIONS = [
  { value: "", label: "Any" },
  { value: "check_in", label: "Check in" },
  { value: "check_out", label: "Check out" },
  { value: "denied", label: "Denied" },
];
const VERIFICATION_OPTIONS = [
  { value: "", label: "Any" },
  { value: "face", label: "Face" },
  { value: "fingerprint", label: "Fingerprint" },
  { value: "card", label: "Card" },
];
const RESULT_OPTIONS = [
  { value: "", label: "Any" },
  { value: "allowed", label: "Allowed" },
  { value: "denied", label: "Denied" },
];
const PROCESSED_OPTIONS = [
  { value: "", label: "Any" },
  { value: "yes", label: "Processed" },
  { value: "no", label: "Waiting" },
];

const updatedTime = (date: Date) => date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// Five reports of the visits and the raw terminal log, each with its filters,
// inspector and export.
export default function ReportsView() {
  const frame = useFrame();
  const toasts = useToast();
  const { showToast, showError } = toasts;
  const [tab, setTab] = useState<TabId>("today");
  const [query, setQuery] = useState<ReportQuery>(() => tabDefaults("today"));
  const [memberText, setMemberText] = useState("");
  const [applyAgain, setApplyAgain] = useState(0);
  const [suggestions, setSuggestions] = useState<MemberSuggestion[]>([]);
  const [suggestOpen, setSuggestOpen] = useState(false);
  const [visits, setVisits] = useState<VisitList | null>(null);
  const [events, setEvents] = useState<DeviceEventList | null>(null);
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [updated, setUpdated] = useState<Date | null>(null);
  const [devices, setDevices] = useState<DeviceChoice[]>([]);
  const [inspectVisit, setInspectVisit] = useState<VisitRow | null>(null);
  const [inspectEvent, setInspectEvent] = useState<DeviceEventRow | null>(null);
  const [removing, setRemoving] = useState<VisitRow | null>(null);
  const [exporting, setExporting] = useState(false);

  // The tab and query a reply belongs to; replies for an older one are dropped.
  const current = useRef({ tab, query });
  current.current = { tab, query };

  useEffect(() => {
    api
      .devices<DeviceChoice[]>()
      .then((list) => setDevices(list))
      .catch(() => undefined);
  }, []);

  const load = useCallback(async () => {
    const asked = current.current;
    const stillAsked = () => current.current.tab === asked.tab && current.current.query === asked.query;
    try {
      const nextStatus = await api.syncStatus();
      if (stillAsked()) setStatus(nextStatus);
    } catch {
      // The banner keeps the last status it had.
    }
    try {
      let total = 0;
      if (asked.tab === "device") {
        const reply = await api.deviceEvents<DeviceEventList>(asked.query as unknown as Record<string, unknown>);
        if (!stillAsked()) return;
        setEvents(reply);
        total = reply.total;
      } else if (asked.tab === "member" && asked.query.member.trim() === "") {
        setVisits(EMPTY_VISITS);
      } else {
        const reply = await api.attendance<VisitList>(asked.query as unknown as Record<string, unknown>);
        if (!stillAsked()) return;
        setVisits(reply);
        total = reply.total;
      }
      setUpdated(new Date());
      const offset = clampedOffset(asked.query.offset, asked.query.limit, total);
      if (offset !== asked.query.offset) setQuery((q) => (q === asked.query ? { ...q, offset } : q));
    } catch (failure) {
      if (stillAsked()) showError(failure);
    }
  }, [showError]);

  useEffect(() => {
    void load();
  }, [tab, query, load]);
  useInterval(() => void load(), polls(tab) ? REFRESH_MS : null);

  // The typed member text becomes the query's member once typing pauses.
  useEffect(() => {
    const id = window.setTimeout(() => {
      setQuery((q) => (q.member === memberText ? q : { ...q, member: memberText, offset: 0 }));
    }, MEMBER_APPLY_MS);
    return () => window.clearTimeout(id);
  }, [memberText, applyAgain]);

  useEffect(() => {
    const text = memberText.trim();
    if (tab !== "member" || text === "") {
      setSuggestions([]);
      return undefined;
    }
    let live = true;
    const id = window.setTimeout(() => {
      api
        .members<MemberSuggestion[]>(text, "all")
        .then((list) => live && setSuggestions(list.slice(0, 8)))
        .catch(() => live && setSuggestions([]));
    }, SUGGEST_MS);
    return () => {
      live = false;
      window.clearTimeout(id);
    };
  }, [memberText, tab]);

  const chooseTab = (next: TabId) => {
    setTab(next);
    setMemberText("");
    setSuggestions([]);
    setSuggestOpen(false);
    setVisits(null);
    setEvents(null);
    setQuery(tabDefaults(next));
  };

  const setFilter = (patch: Partial<ReportQuery>) => setQuery((q) => ({ ...q, ...patch, offset: 0 }));
  const clearFilters = () => {
    setQuery(tabDefaults(tab));
    if (tab === "member") setMemberText("");
    else setApplyAgain((n) => n + 1);
  };

  const openMember = async (row: VisitRow) => {
    const id = row.palvex_user_id === null || row.palvex_user_id === undefined ? "" : String(row.palvex_user_id);
    if (id === "") return;
    try {
      const list = await api.members<MemberSuggestion[]>(id, "all");
      const member = list.find((m) => String(m.palvex_user_id) === id);
      if (member) frame.openMember(member.id);
      else showToast("That member is not in the local directory.");
    } catch (failure) {
      showError(failure);
    }
  };

  const visitRemoved = (visit: VisitRow) => {
    setRemoving(null);
    setInspectVisit((shown) => (shown && shown.id === visit.id ? null : shown));
    void load();
  };

  const pending = memberSearchPending(tab, memberText);
  const isDevice = tab === "device";
  const total = isDevice ? (events?.total ?? 0) : (visits?.total ?? 0);
  const info = TABS.find((t) => t.id === tab) ?? TABS[0];
  const offline = (status?.hikvision === "offline" || status?.hikvision === "error") && (tab === "today" || tab === "device");

  const runExport = async () => {
    setExporting(true);
    try {
      const big = { ...query, limit: EXPORT_LIMIT, offset: 0 } as unknown as Record<string, unknown>;
      const fileName = exportFileName(tab, query);
      if (isDevice) {
        const reply = await api.deviceEvents<DeviceEventList>(big);
        await exportCsv({ fileName, header: EVENT_HEADER, rows: reply.rows.map(eventCsvRow), noun: ["event", "events"], total: reply.total }, toasts);
      } else {
        const reply = await api.attendance<VisitList>(big);
        await exportCsv({ fileName, header: VISIT_CSV_HEADER, rows: reply.rows.map((row) => visitCsvRow(row, "local")), noun: ["visit", "visits"], total: reply.total }, toasts);
      }
    } catch (failure) {
      showError(failure);
    } finally {
      setExporting(false);
    }
  };

  const paging = {
    offset: query.offset,
    limit: query.limit,
    onPage: (page: number) => {
      const pages = Math.max(1, Math.ceil(total / query.limit));
      const n = Math.min(Math.max(1, page), pages);
      setQuery((q) => ({ ...q, offset: (n - 1) * q.limit }));
    },
    onPageSize: (size: number) => setQuery((q) => ({ ...q, limit: size, offset: 0 })),
  };

  const stat = (value: number | undefined) => (pending || value === undefined ? "—" : value.toLocaleString("en-US"));
  const hint = rangeHint(query.date_from, query.date_to);

  return (
    <div className="reports-view">
      <PageHead
        eyebrow="Insight"
        title="Reports"
        actions={
          <>
            {updated ? <span className="muted reports-updated">Updated {updatedTime(updated)}</span> : null}
            <Button onClick={() => void load()}>Refresh</Button>
            <Button variant="primary" busy={exporting} busyLabel="Exporting…" disabled={total === 0 || pending} onClick={() => void runExport()}>
              Export CSV
            </Button>
          </>
        }
      >
        <p className="muted">Every visit this desk has captured — today, a date range, one member, denied access, or the raw terminal log.</p>
      </PageHead>

      <div className="reports-tabs" role="tablist" aria-label="Reports">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === tab}
            className={t.id === tab ? "reports-tab selected" : "reports-tab"}
            onClick={() => chooseTab(t.id)}
          >
            <strong>{t.label}</strong>
            <span>{t.hint}</span>
          </button>
        ))}
      </div>

      {offline ? (
        <p className="reports-banner">
          <strong>The door is offline.</strong> Visits still store locally when the terminal reconnects. Allow Local Network if macOS is blocking the
          desk.
        </p>
      ) : null}

      <div className="reports-stats">
        {isDevice ? (
          <>
            <Stat label="Events" value={stat(events?.total)} hint={hint} />
            <Stat label="Processed" value={stat(events?.processed)} hint="Turned into visits" tone="ok" />
            <Stat label="Waiting" value={stat(events?.unprocessed)} hint="Not matched yet" tone="warn" />
          </>
        ) : (
          <>
            <Stat label="Visits" value={stat(visits?.total)} hint={hint} />
            <Stat label="Check-ins" value={stat(visits?.check_ins)} hint="Allowed entries" tone="ok" />
            <Stat label="Check-outs" value={stat(visits?.check_outs)} hint="Recorded exits" />
            <Stat label="Denied" value={stat(visits?.denied)} hint="Failed access" tone="bad" />
            <Stat label="Members" value={stat(visits?.unique_members)} hint="Distinct people" />
          </>
        )}
      </div>

      <Panel className="reports-filters">
        <p className="eyebrow">{info.label}</p>
        <h2>{info.hint}</h2>
        <PresetButtons from={query.date_from} to={query.date_to} onChange={(range) => setFilter({ date_from: range.from, date_to: range.to })} />
        <div className="reports-fields">
          <TextField label="From" type="date" value={query.date_from} onChange={(v) => setFilter({ date_from: v })} />
          <TextField label="To" type="date" value={query.date_to} onChange={(v) => setFilter({ date_to: v })} />
          {isDevice ? null : (
            <MemberField
              text={memberText}
              onText={setMemberText}
              suggestions={suggestions}
              open={suggestOpen}
              onOpen={setSuggestOpen}
              required={tab === "member"}
              onChoose={(member) => {
                setMemberText(member.name);
                setQuery((q) => ({ ...q, member: member.name, offset: 0 }));
                setSuggestOpen(false);
              }}
            />
          )}
          <SelectField
            label="Device"
            value={String(query.device_id)}
            options={[{ value: "0", label: "All devices" }, ...devices.map((d) => ({ value: String(d.id), label: d.name }))]}
            onChange={(v) => setFilter({ device_id: Number(v) })}
          />
          {isDevice ? (
            <SelectField label="Processed" value={query.processed} options={PROCESSED_OPTIONS} onChange={(v) => setFilter({ processed: v })} />
          ) : (
            <>
              <SelectField
                label="Event"
                value={query.event_type}
                options={EVENT_OPTIONS}
                disabled={tab === "denied"}
                onChange={(v) => setFilter({ event_type: v })}
              />
              <SelectField
                label="Verification"
                value={query.verification_type}
                options={VERIFICATION_OPTIONS}
                onChange={(v) => setFilter({ verification_type: v })}
              />
              <SelectField
                label="Result"
                value={query.access_result}
                options={RESULT_OPTIONS}
                disabled={tab === "denied"}
                onChange={(v) => setFilter({ access_result: v })}
              />
            </>
          )}
        </div>
        <div className="reports-filter-foot">
          <span className="muted">
            {pending ? "Search a member to load their visits." : total === 1 ? "1 matching record." : `${total} matching records.`}
          </span>
          <Button variant="text" small disabled={filtersAreClear(tab, query, memberText)} onClick={clearFilters}>
            Clear filters
          </Button>
        </div>
      </Panel>

      {isDevice ? (
        events === null ? (
          <Placeholder />
        ) : events.rows.length === 0 ? (
          <EmptyReport mark="E" title="No device events" text="Raw terminal events appear after a listen or a pull from the Devices page." />
        ) : (
          <DeviceEventTable list={events} paging={paging} onInspect={setInspectEvent} />
        )
      ) : visits === null || memberText !== query.member ? (
        pending ? (
          <PendingSearch />
        ) : (
          <Placeholder />
        )
      ) : pending ? (
        <PendingSearch />
      ) : visits.rows.length === 0 ? (
        <VisitEmpty tab={tab} offline={offline} />
      ) : (
        <ReportVisitTable
          list={visits}
          paging={paging}
          onInspect={setInspectVisit}
          onOpenMember={(row) => void openMember(row)}
          onRemove={setRemoving}
        />
      )}

      {inspectVisit ? (
        <VisitInspector
          visit={inspectVisit}
          onClose={() => setInspectVisit(null)}
          onOpenMember={(row) => void openMember(row)}
          onRemove={(row) => {
            setInspectVisit(null);
            setRemoving(row);
          }}
        />
      ) : null}
      {inspectEvent ? <EventInspector event={inspectEvent} onClose={() => setInspectEvent(null)} /> : null}
      {removing ? <RemoveVisitDialog row={removing} onClose={() => setRemoving(null)} onRemoved={visitRemoved} /> : null}
    </div>
  );
}

function Stat({ label, value, hint, tone }: { label: string; value: string; hint: string; tone?: "ok" | "warn" | "bad" }) {
  return (
    <div className={`panel reports-stat ${tone ? `tone-${tone}` : ""}`}>
      <span className="reports-stat-label">{label}</span>
      <span className="reports-stat-value number">{value}</span>
      <span className="muted reports-stat-hint">{hint}</span>
    </div>
  );
}

function PendingSearch() {
  return <EmptyReport mark="R" title="Search a member" text="Type a name or Palvex ID to see that person’s visits in this range." />;
}

const EMPTY_TEXTS: Record<Exclude<TabId, "device">, { title: string; text: string }> = {
  today: { title: "No visits today", text: "When someone is recognised at the door, the visit is stored on this desk first." },
  history: {
    title: "Nothing in this range",
    text: "Widen the dates or clear a filter. Visits stay on this desk even when the cloud is unreachable.",
  },
  member: { title: "No visits for this member", text: "Try a wider date range, or confirm the name matches the local directory." },
  denied: { title: "No denied access", text: "Failed face, fingerprint, or card attempts in this range will show up here." },
};

function VisitEmpty({ tab, offline }: { tab: Exclude<TabId, "device">; offline: boolean }) {
  const empty = EMPTY_TEXTS[tab];
  const text =
    tab === "today" && offline
      ? "The door is offline, so new check-ins are not arriving. When the terminal reconnects, they appear here automatically."
      : empty.text;
  return <EmptyReport mark="R" title={empty.title} text={text} />;
}
