import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../components/Button";
import { Checkbox, PasswordField, SelectField, TextField } from "../components/Field";
import { useConfirm } from "../components/ConfirmDialog";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { today } from "../lib/dates";
import type { Settings } from "../lib/types";
import {
  documentBaseUrl,
  fillDocument,
  keyLine,
  lastRemovedDay,
  retentionFromField,
  shortensRetention,
  type CreatedWellnessKey,
  type WellnessKey,
} from "./settings/rules";
import { WELLNESS_DOCUMENT } from "./settings/wellnessDocument";
import "./settings/settings.css";

const DEFAULT_CLOUD = __PALVEX_DEFAULT_CLOUD_API_URL__;

const MODES = [
  { value: "toggle", label: "Automatic check-in / check-out" },
  { value: "entrance_only", label: "Always check in" },
  { value: "exit_only", label: "Always check out" },
  { value: "device_direction", label: "Use device direction" },
];

// A number field's text; an empty field gives 0.
const typed = (text: string) => {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
};

interface TotalsReply {
  total: number;
}

// The desk's configuration in seven panels. Every "Save …" button saves the
// whole edited copy, so edits in one panel are never lost by another's save.
export default function SettingsView() {
  const frame = useFrame();
  const { showToast, showError } = useToast();
  const confirm = useConfirm();
  const [stored, setStored] = useState<Settings | null>(null);
  const [edit, setEdit] = useState<Settings | null>(null);
  const [palvexToken, setPalvexToken] = useState("");
  const [cloudToken, setCloudToken] = useState("");
  const [keys, setKeys] = useState<WellnessKey[]>([]);
  const [created, setCreated] = useState<CreatedWellnessKey | null>(null);
  const [currentPassword, setCurrentPassword] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [wellnessBusy, setWellnessBusy] = useState<"doc" | "key" | null>(null);

  useEffect(() => {
    let live = true;
    api
      .settings()
      .then((s) => {
        if (!live) return;
        setStored(s);
        setEdit(s);
      })
      .catch((failure) => live && showError(failure));
    api
      .listWellnessKeys<WellnessKey[]>()
      .then((list) => live && setKeys(Array.isArray(list) ? list : []))
      .catch(() => live && setKeys([]));
    return () => {
      live = false;
    };
  }, [showError]);

  if (!edit || !stored) {
    return (
      <div className="settings-view">
        <PageHead eyebrow="Preferences" title="Settings" />
        <Panel>
          <EmptyState mark="…">Reading the settings…</EmptyState>
        </Panel>
      </div>
    );
  }

  const set = <K extends keyof Settings>(key: K, value: Settings[K]) => setEdit((s) => (s ? { ...s, [key]: value } : s));

  // Asks before a save that deletes visits this computer keeps now.
  const retentionAllowed = async (): Promise<boolean> => {
    const next = edit.attendance_retention_days;
    if (!shortensRetention(stored.attendance_retention_days, next)) return true;
    const lastDay = lastRemovedDay(next, today());
    const reply = await api.attendance<TotalsReply>({
      date_from: "",
      date_to: lastDay,
      member: "",
      device_id: 0,
      event_type: "",
      verification_type: "",
      access_result: "",
      limit: 1,
      offset: 0,
    });
    if (reply.total <= 0) return true;
    const visits = reply.total === 1 ? "1 local visit" : `${reply.total.toLocaleString("en-US")} local visits`;
    return confirm({
      title: "Delete older visits?",
      message: (
        <>
          Keeping visits for {next === 1 ? "1 day" : `${next} days`} deletes <strong>{visits}</strong> dated {lastDay} or earlier from this
          computer; visits not yet uploaded go once the attendance cloud has them. The attendance cloud keeps its copies. This cannot be
          undone.
        </>
      ),
      confirmLabel: `Delete ${visits} and save`,
      danger: true,
    });
  };

  const save = async (which: string) => {
    setBusy(which);
    try {
      if (!(await retentionAllowed())) return;
      const settings = {
        ...edit,
        attendance_retention_days: edit.attendance_retention_days > 0 ? edit.attendance_retention_days : 0,
        palvex_token: palvexToken === "" ? null : palvexToken,
        cloud_token: cloudToken === "" ? null : cloudToken,
      };
      const reply = await api.saveSettings(settings);
      setStored(reply);
      setEdit(reply);
      setPalvexToken("");
      setCloudToken("");
      showToast("Settings saved.");
    } catch (failure) {
      showError(failure);
    } finally {
      setBusy(null);
    }
  };

  const runBusy = async (which: string, work: () => Promise<void>) => {
    setBusy(which);
    try {
      await work();
    } catch (failure) {
      showError(failure);
    } finally {
      setBusy(null);
    }
  };

  const saveButton = (which: string, label: string) => (
    <Button variant="primary" busy={busy === which} disabled={busy !== null} onClick={() => void save(which)}>
      {label}
    </Button>
  );

  const downloadDocument = async () => {
    setWellnessBusy("doc");
    try {
      const base = documentBaseUrl(edit.cloud_api_url, DEFAULT_CLOUD);
      const text = fillDocument(WELLNESS_DOCUMENT, base, edit.installation_name);
      const result = await api.saveText("palvex-wellness-api.md", text, "md");
      if (result.saved) showToast(result.path ? `Saved to ${result.path}` : "API documentation downloaded.");
    } catch (failure) {
      showError(failure);
    } finally {
      setWellnessBusy(null);
    }
  };

  const createKey = async () => {
    setWellnessBusy("key");
    try {
      const key = await api.createWellnessKey<CreatedWellnessKey>("Palvex Wellness");
      setCreated(key);
      setKeys((list) => [{ ...key, status: "active", last_used_at: null }, ...list]);
      showToast("API key created. Copy it now — it is shown once.");
    } catch (failure) {
      showError(failure);
    } finally {
      setWellnessBusy(null);
    }
  };

  const changePassword = () =>
    runBusy("password", async () => {
      await api.changePassword(currentPassword, newPassword);
      setCurrentPassword("");
      setNewPassword("");
      showToast("Password changed.");
    });

  const days = edit.attendance_retention_days;
  return (
    <div className="settings-view">
      <PageHead eyebrow="Preferences" title="Settings" actions={<Button onClick={() => frame.navigate("setup")}>Open setup wizard</Button>} />

      <div className="settings-panels">
        <SettingsPanel title="Palvex API">
          <TextField label="Base URL" value={edit.palvex_base_url} onChange={(v) => set("palvex_base_url", v)} />
          <PasswordField
            label="Bearer token"
            autoComplete="off"
            hint={stored.palvex_token_set ? "A token is saved. Leave blank to keep it." : "Required before member sync."}
            value={palvexToken}
            onChange={setPalvexToken}
          />
          <TextField
            label="Sync interval (seconds)"
            type="number"
            value={edit.palvex_sync_interval_secs}
            onChange={(v) => set("palvex_sync_interval_secs", typed(v))}
          />
          <Actions>
            <Button
              busy={busy === "test-palvex"}
             
              disabled={busy !== null}
              onClick={() => void runBusy("test-palvex", async () => showToast(await api.testPalvex(edit.palvex_base_url, palvexToken)))}
            >
              Test connection
            </Button>
            {saveButton("palvex", "Save Palvex")}
          </Actions>
        </SettingsPanel>

        <SettingsPanel title="Attendance cloud">
          <TextField label="API URL" placeholder={DEFAULT_CLOUD} value={edit.cloud_api_url} onChange={(v) => set("cloud_api_url", v)} />
          <TextField label="Installation ID" value={edit.installation_uuid} onChange={(v) => set("installation_uuid", v)} />
          <PasswordField
            label="API token"
            autoComplete="off"
            hint={stored.cloud_token_set ? "A token is saved. Leave blank to keep it." : "Created by the cloud installation script."}
            value={cloudToken}
            onChange={setCloudToken}
          />
          <Actions>
            <Button
              busy={busy === "test-cloud"}
             
              disabled={busy !== null}
              onClick={() => void runBusy("test-cloud", async () => showToast(await api.testCloud(edit.cloud_api_url, cloudToken)))}
            >
              Test connection
            </Button>
            {saveButton("cloud", "Save cloud")}
          </Actions>
        </SettingsPanel>

        <SettingsPanel title="Palvex Wellness">
          <p className="muted">
            Give the Palvex Wellness app the same floor data this desk shows: who is in the gym now, members by hour, and the traffic heatmap.
            Member IDs match the Wellness app.
          </p>
          <Actions>
            <Button
              variant="primary"
              busy={wellnessBusy === "doc"}
             
              disabled={wellnessBusy !== null}
              onClick={() => void downloadDocument()}
            >
              Download API Documentation
            </Button>
            <Button busy={wellnessBusy === "key"} disabled={wellnessBusy !== null} onClick={() => void createKey()}>
              Create API key
            </Button>
          </Actions>
          {created ? (
            <TextField
              label="API key (shown once)"
              className="settings-key"
              readOnly
              value={created.token}
              onChange={() => undefined}
              onFocus={(e) => e.currentTarget.select()}
              hint="Paste this into Palvex Wellness. The desk does not store the full key."
            />
          ) : null}
          <p className="muted settings-key-line">{keyLine(keys)}</p>
        </SettingsPanel>

        <SettingsPanel title="Attendance rules">
          <TextField
            label="Duplicate scan window (seconds)"
            type="number"
            min={1}
            max={15}
            value={edit.duplicate_window_secs}
            onChange={(v) => set("duplicate_window_secs", typed(v))}
            hint="Ignore re-posts of the same scan (listen + alert). Keep ~2 so a real check-out a few seconds later is still recorded."
          />
          <SelectField
            label="Mode"
            value={edit.attendance_mode}
            options={MODES}
            onChange={(v) =>
              setEdit((s) => (s ? { ...s, attendance_mode: v, session_duration_mins: s.session_duration_mins === 0 ? 90 : s.session_duration_mins } : s))
            }
          />
          {edit.attendance_mode === "entrance_only" ? (
            <TextField
              label="Typical visit (minutes)"
              type="number"
              min={15}
              max={720}
              value={edit.session_duration_mins === 0 ? 90 : edit.session_duration_mins}
              onChange={(v) => set("session_duration_mins", typed(v))}
              hint="Members stay counted as inside for this long after check-in. Use this when they leave through an inside exit button, not the terminal."
            />
          ) : null}
          <Actions>{saveButton("rules", "Save rules")}</Actions>
        </SettingsPanel>

        <SettingsPanel title="Visit history">
          <p className="muted">How long this desk and the attendance cloud keep check-ins. Lifetime keeps everything.</p>
          <div className="settings-choices" role="group" aria-label="Visit history">
            <button
              type="button"
              className={`chip-button ${days <= 0 ? "selected" : ""}`}
              aria-pressed={days <= 0}
              onClick={() => set("attendance_retention_days", 0)}
            >
              Lifetime
            </button>
            <button
              type="button"
              className={`chip-button ${days > 0 ? "selected" : ""}`}
              aria-pressed={days > 0}
              onClick={() => set("attendance_retention_days", days <= 0 ? 90 : days)}
            >
              Number of days
            </button>
          </div>
          {days > 0 ? (
            <TextField
              label="Keep visits for (days)"
              type="number"
              min={1}
              max={3650}
              value={days}
              onChange={(v) => set("attendance_retention_days", retentionFromField(v))}
              hint="Older visits are deleted from this computer and the attendance cloud."
            />
          ) : (
            <p className="muted">Every visit stays until you pick a number of days.</p>
          )}
          <Actions>{saveButton("retention", "Save visit history")}</Actions>
        </SettingsPanel>

        <SettingsPanel title="General">
          <TextField label="Installation name" value={edit.installation_name} onChange={(v) => set("installation_name", v)} />
          <Checkbox label="Minimize to the tray when the window closes" checked={edit.minimize_to_tray} onChange={(v) => set("minimize_to_tray", v)} />
          <Checkbox label="Start with the computer" checked={edit.launch_at_startup} onChange={(v) => set("launch_at_startup", v)} />
          <Actions>{saveButton("general", "Save general")}</Actions>
        </SettingsPanel>

        <SettingsPanel title="Security">
          <TextField
            label="Auto lock (minutes)"
            type="number"
            value={edit.auto_lock_minutes}
            onChange={(v) => set("auto_lock_minutes", typed(v))}
            hint="Use 0 to keep the desk signed in."
          />
          <Actions>{saveButton("lock", "Save lock timeout")}</Actions>
          <PasswordField label="Current password" autoComplete="current-password" value={currentPassword} onChange={setCurrentPassword} />
          <PasswordField label="New password" autoComplete="new-password" value={newPassword} onChange={setNewPassword} />
          <Actions>
            <Button busy={busy === "password"} disabled={busy !== null} onClick={() => void changePassword()}>
              Change password
            </Button>
          </Actions>
        </SettingsPanel>
      </div>
    </div>
  );
}

function SettingsPanel({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Panel title={title} className="settings-panel">
      {children}
    </Panel>
  );
}

function Actions({ children }: { children: ReactNode }) {
  return <div className="settings-actions">{children}</div>;
}
