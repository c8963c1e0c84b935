import { useState } from "react";
import { api } from "../lib/api";
import { datePart, formatStamp } from "../lib/dates";
import { enrolmentLabel, labelOf, syncLabel, toneOf } from "../lib/labels";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { useInterval } from "../app/useInterval";
import { Avatar } from "../components/Avatar";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { Icon } from "../components/Icon";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { SelectField } from "../components/Field";
import { VisitHistory } from "./members/VisitHistory";
import { enableAccessNotice } from "./members/rules";
import type { MemberDetail } from "./members/types";
import "./members/members.css";

type Action = "sync" | "enable" | "disable" | "refresh";

export default function MemberView() {
  const frame = useFrame();
  const { showError } = useToast();
  const memberId = frame.memberId as number;
  const [member, setMember] = useState<MemberDetail | null>(null);
  const [tab, setTab] = useState<"profile" | "history">("profile");

  useInterval(
    () => {
      api.member<MemberDetail>(memberId).then(setMember, showError);
    },
    20_000,
    true,
  );

  const back = (
    <Button icon={<Icon name="back" />} onClick={() => frame.navigate("members")}>
      Back to members
    </Button>
  );
  if (member === null) {
    return (
      <div className="member">
        <PageHead title="Member" actions={back} />
        <Panel>
          <EmptyState mark="…">Loading member…</EmptyState>
        </Panel>
      </div>
    );
  }
  const plan = member.plan_name || labelOf(member.membership_status);
  return (
    <div className="member">
      <PageHead eyebrow={`Palvex ${member.palvex_user_id}`} title={member.name} actions={back}>
        <p className="muted">
          {plan} · valid until {datePart(member.valid_until)}
        </p>
      </PageHead>
      <div className="member-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "profile"} onClick={() => setTab("profile")}>
          Profile &amp; device
        </button>
        <button type="button" role="tab" aria-selected={tab === "history"} onClick={() => setTab("history")}>
          Visit history
        </button>
      </div>
      {tab === "profile" ? <ProfileTab member={member} onMember={setMember} /> : <VisitHistory member={member} />}
    </div>
  );
}

function ProfileTab({ member, onMember }: { member: MemberDetail; onMember: (m: MemberDetail) => void }) {
  const { showToast, showError } = useToast();
  const [chosen, setChosen] = useState<number | null>(null);
  const [running, setRunning] = useState<Action | null>(null);
  const selected = member.devices.find((d) => d.device_id === chosen) ?? member.devices[0] ?? null;

  const run = async (action: Action) => {
    setRunning(action);
    try {
      const deviceId = selected?.device_id ?? 0;
      let reply: MemberDetail;
      let toast: string;
      if (action === "sync") {
        reply = await api.syncMember<MemberDetail>(member.id, deviceId);
        toast = "Member sent to the device.";
      } else if (action === "enable") {
        reply = await api.applyAccess<MemberDetail>(member.id, deviceId, true);
        toast = enableAccessNotice(reply, deviceId);
      } else if (action === "disable") {
        reply = await api.applyAccess<MemberDetail>(member.id, deviceId, false);
        toast = "Access disabled on the device.";
      } else {
        reply = await api.refreshMember<MemberDetail>(member.id);
        toast = "Member refreshed from Palvex.";
      }
      onMember(reply);
      showToast(toast);
    } catch (error) {
      showError(error);
    } finally {
      setRunning(null);
    }
  };
  const busy = running !== null;

  return (
    <div className="member-profile">
      <Panel className="member-card">
        <div className="member-card-head">
          <Avatar name={member.name} photo={member.profile_image} size={88} />
          <div>
            <div className="member-badges">
              <Badge value={member.account_status} />
              <Badge tone={member.access_allowed ? "ok" : "bad"}>{member.access_allowed ? "Access allowed" : "Access denied"}</Badge>
            </div>
            <h2>{member.name}</h2>
            <p className="muted">Palvex ID {member.palvex_user_id}</p>
          </div>
        </div>
        <dl className="member-pairs">
          <dt>Membership</dt>
          <dd>{labelOf(member.membership_status)}</dd>
          <dt>Plan</dt>
          <dd>{member.plan_name || "—"}</dd>
          <dt>Valid from</dt>
          <dd>{datePart(member.valid_from)}</dd>
          <dt>Valid until</dt>
          <dd>{datePart(member.valid_until)}</dd>
          <dt>Payment</dt>
          <dd>{labelOf(member.payment_status)}</dd>
          <dt>Updated</dt>
          <dd>{formatStamp(member.palvex_updated_at)}</dd>
        </dl>
      </Panel>
      <Panel title="Device" className="member-terminal">
        <p className="muted">Door permissions on the terminal</p>
        {selected === null ? (
          <EmptyState>
            <strong>No device yet</strong>
            <br />
            Add the reception terminal in Devices, then sync this member.
          </EmptyState>
        ) : (
          <>
            <SelectField
              label="Terminal"
              value={String(selected.device_id)}
              options={member.devices.map((d) => ({ value: String(d.device_id), label: d.device_name }))}
              onChange={(v) => setChosen(Number(v))}
            />
            <dl className="member-pairs">
              <dt>Employee no</dt>
              <dd className="mono">{selected.hikvision_employee_no || "—"}</dd>
              <dt>Device sync</dt>
              <dd>
                <Badge tone={toneOf(selected.sync_status ?? "not_synced")}>{syncLabel(selected.sync_status ?? "not_synced")}</Badge>
              </dd>
              <dt>Face</dt>
              <dd>{enrolmentLabel(selected.face ?? "unknown")}</dd>
              <dt>Fingerprint</dt>
              <dd>{enrolmentLabel(selected.fingerprint ?? "unknown")}</dd>
              <dt>Access on device</dt>
              <dd>
                <Badge tone={selected.access_enabled ? "ok" : "neutral"}>{selected.access_enabled ? "Enabled" : "Disabled"}</Badge>
              </dd>
              <dt>Last sync</dt>
              <dd>{formatStamp(selected.last_synced_at)}</dd>
            </dl>
            {selected.last_error ? <p className="failure">{selected.last_error}</p> : null}
          </>
        )}
        <div className="member-actions">
          <Button variant="primary" disabled={busy || selected === null} busy={running === "sync"} busyLabel="Syncing…" onClick={() => run("sync")}>
            Sync member to device
          </Button>
          <Button
            disabled={busy || selected === null || !member.access_allowed}
            busy={running === "enable"}
            busyLabel="Enabling…"
            onClick={() => run("enable")}
          >
            Enable access
          </Button>
          <Button
            disabled={busy || selected === null || member.access_allowed}
            busy={running === "disable"}
            busyLabel="Disabling…"
            onClick={() => run("disable")}
          >
            Disable access
          </Button>
          <Button disabled={busy} busy={running === "refresh"} busyLabel="Refreshing…" onClick={() => run("refresh")}>
            Refresh from Palvex
          </Button>
        </div>
        <p className="muted">Palvex access rules stay authoritative. Biometric templates are kept either way.</p>
      </Panel>
    </div>
  );
}
