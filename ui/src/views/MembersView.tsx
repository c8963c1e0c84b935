import { useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { MemberTable } from "./members/MemberTable";
import type { MemberEntry } from "./members/types";
import "./members/members.css";

const FILTERS: [string, string][] = [
  ["all", "All"],
  ["active", "Active"],
  ["inactive", "Inactive"],
  ["access_allowed", "Access allowed"],
  ["access_denied", "Access denied"],
  ["synced", "Device synced"],
  ["not_synced", "Not synced"],
];

export default function MembersView() {
  const frame = useFrame();
  const { showError } = useToast();
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState("all");
  const [members, setMembers] = useState<MemberEntry[] | null>(null);
  // Every keystroke asks again; a reply that an older keystroke asked for and
  // that arrives after a newer one is dropped, so the list never steps back.
  const asked = useRef(0);
  const shown = useRef(0);

  useEffect(() => {
    const n = ++asked.current;
    api.members<MemberEntry[]>(search, filter).then(
      (list) => {
        if (n < shown.current) return;
        shown.current = n;
        setMembers(list);
      },
      (error) => showError(error),
    );
  }, [search, filter, showError]);

  return (
    <div className="members">
      <PageHead eyebrow="Directory" title="Members">
        <p className="muted">Palvex remains the source of truth. This list is the local cache used at the door.</p>
      </PageHead>
      <Panel>
        <div className="members-toolbar">
          <input
            className="members-search"
            type="search"
            placeholder="Search name or Palvex ID"
            aria-label="Search name or Palvex ID"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="presets" role="group" aria-label="Member filter">
            {FILTERS.map(([id, label]) => (
              <button
                key={id}
                type="button"
                className={`chip-button ${filter === id ? "selected" : ""}`}
                aria-pressed={filter === id}
                onClick={() => setFilter(id)}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        {members === null ? (
          <EmptyState mark="…">Loading members…</EmptyState>
        ) : members.length === 0 ? (
          <EmptyState>
            <strong>No members match</strong>
            <br />
            Run a sync from the Sync Center after the Palvex API token is saved.
          </EmptyState>
        ) : (
          <MemberTable members={members} onOpen={frame.openMember} />
        )}
      </Panel>
    </div>
  );
}
