import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import type { DeviceInput, DeviceTestInput, Settings } from "../../lib/types";
import { useToast } from "../../app/toasts";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/Panel";
import { PasswordField, TextField } from "../../components/Field";

export const STEPS = ["Palvex API", "Attendance cloud", "Hikvision", "Initial member sync", "Complete"];

const TOKEN_KEPT = "A token is saved. Leave blank to keep it.";

export const FIRST_TERMINAL: DeviceTestInput = {
  name: "Reception Entrance",
  ip_address: "",
  protocol: "http",
  http_port: 80,
  https_port: 443,
  username: "admin",
  password: "",
  location_name: "Reception",
};

// The five-step first run: member service, attendance cloud, the first
// terminal, the first member sync, done. Shown alone, without the layout.
export function SetupWizard({ onLeave }: { onLeave: () => void }) {
  const { showToast, showError } = useToast();
  const [step, setStep] = useState(0);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [palvexToken, setPalvexToken] = useState("");
  const [cloudToken, setCloudToken] = useState("");
  const [terminal, setTerminal] = useState<DeviceTestInput>(FIRST_TERMINAL);
  // The id of the terminal saved here: a second "Save device" updates it
  // instead of adding another one.
  const savedDeviceId = useRef<number | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .settings()
      .then((loaded) => {
        if (live) setSettings(loaded);
      })
      .catch((failure) => {
        if (live) showError(failure);
      });
    return () => {
      live = false;
    };
  }, [showError]);

  const run = async (name: string, action: () => Promise<void>) => {
    setBusy(name);
    try {
      await action();
    } catch (failure) {
      showError(failure);
    } finally {
      setBusy(null);
    }
  };

  const saveWizardSettings = async (completed: boolean, skipped: boolean) => {
    if (!settings) throw new Error("The settings are still loading.");
    const saved = await api.saveSettings({
      ...settings,
      palvex_token: palvexToken === "" ? null : palvexToken,
      cloud_token: cloudToken === "" ? null : cloudToken,
      setup_completed: completed,
      setup_skipped: skipped,
    });
    setSettings(saved);
  };

  const edit = (patch: Partial<Settings>) => setSettings((s) => (s ? { ...s, ...patch } : s));
  const editTerminal = (patch: Partial<DeviceTestInput>) => setTerminal((t) => ({ ...t, ...patch }));

  const testPalvex = () => run("test", async () => showToast(await api.testPalvex(settings?.palvex_base_url ?? "", palvexToken)));
  const testCloud = () => run("test", async () => showToast(await api.testCloud(settings?.cloud_api_url ?? "", cloudToken)));
  const testDevice = () =>
    run("test", async () => {
      await api.testDevice({ ...terminal });
      showToast("Device connection succeeded.");
    });
  const saveDevice = () =>
    run("save-device", async () => {
      const input: DeviceInput = { ...terminal, device_type: "face_terminal", direction: "both" };
      if (savedDeviceId.current !== null) input.id = savedDeviceId.current;
      const saved = await api.saveDevice<{ id: number }>(input);
      if (saved && typeof saved.id === "number") savedDeviceId.current = saved.id;
      showToast("Device saved.");
    });
  const syncNow = () =>
    run("sync", async () => {
      await saveWizardSettings(false, false);
      await api.syncNow();
      showToast("Initial sync finished.");
    });
  const finish = () =>
    run("finish", async () => {
      await saveWizardSettings(true, false);
      onLeave();
    });
  const skip = () =>
    run("skip", async () => {
      await saveWizardSettings(false, true);
      onLeave();
    });

  return (
    <div className="centered-page wizard-page">
      <div className="panel wizard">
        <p className="eyebrow">First run</p>
        <h1>Set up this desk</h1>
        <ol className="step-marks" aria-label="Steps">
          {STEPS.map((title, i) => (
            <li key={title} className={i <= step ? "reached" : ""} aria-current={i === step ? "step" : undefined}>
              <span className="step-number">{i + 1}</span>
              <span className="step-title">{title}</span>
            </li>
          ))}
        </ol>
        {settings === null ? (
          <EmptyState mark="…">Loading the desk's settings…</EmptyState>
        ) : (
          <section className="wizard-step" aria-labelledby="wizard-step-title">
            <h2 id="wizard-step-title">{STEPS[step]}</h2>
            {step === 0 ? (
              <>
                <TextField label="Base URL" value={settings.palvex_base_url} onChange={(v) => edit({ palvex_base_url: v })} />
                <PasswordField
                  label="API token"
                  autoComplete="off"
                  value={palvexToken}
                  onChange={setPalvexToken}
                  hint={settings.palvex_token_set ? TOKEN_KEPT : "Required before member sync."}
                />
                <div className="step-actions">
                  <Button onClick={testPalvex} busy={busy === "test"} busyLabel="Testing…">
                    Test
                  </Button>
                </div>
              </>
            ) : null}
            {step === 1 ? (
              <>
                <TextField
                  label="API URL"
                  value={settings.cloud_api_url}
                  placeholder={__PALVEX_DEFAULT_CLOUD_API_URL__}
                  onChange={(v) => edit({ cloud_api_url: v })}
                />
                <TextField
                  label="Installation ID"
                  value={settings.installation_uuid}
                  onChange={(v) => edit({ installation_uuid: v })}
                />
                <PasswordField
                  label="API token"
                  autoComplete="off"
                  value={cloudToken}
                  onChange={setCloudToken}
                  hint={settings.cloud_token_set ? TOKEN_KEPT : "Created by the cloud installation script."}
                />
                <div className="step-actions">
                  <Button onClick={testCloud} busy={busy === "test"} busyLabel="Testing…">
                    Test
                  </Button>
                </div>
              </>
            ) : null}
            {step === 2 ? (
              <>
                <TextField
                  label="IP address"
                  value={terminal.ip_address}
                  placeholder="192.168.1.64"
                  onChange={(v) => editTerminal({ ip_address: v })}
                  hint="The terminal's address on this network (the desk uses port 80)."
                />
                <TextField label="Username" value={terminal.username} onChange={(v) => editTerminal({ username: v })} />
                <PasswordField
                  label="Password"
                  autoComplete="off"
                  value={terminal.password}
                  onChange={(v) => editTerminal({ password: v })}
                />
                <div className="step-actions">
                  <Button onClick={testDevice} busy={busy === "test"} busyLabel="Testing…">
                    Test
                  </Button>
                  <Button onClick={saveDevice} busy={busy === "save-device"} busyLabel="Saving…">
                    Save device
                  </Button>
                </div>
              </>
            ) : null}
            {step === 3 ? (
              <>
                <p>Download the current member list from Palvex and keep it on this computer.</p>
                <div className="step-actions">
                  <Button variant="primary" onClick={syncNow} busy={busy === "sync"} busyLabel="Syncing…">
                    Sync now
                  </Button>
                </div>
              </>
            ) : null}
            {step === 4 ? (
              <>
                <p>The desk can record attendance offline. Change the default password from Settings before opening day.</p>
                <div className="step-actions">
                  <Button variant="primary" onClick={finish} busy={busy === "finish"} busyLabel="Finishing…">
                    Finish setup
                  </Button>
                </div>
              </>
            ) : null}
          </section>
        )}
        <footer className="wizard-nav">
          <Button variant="text" onClick={skip} busy={busy === "skip"} disabled={settings === null}>
            Skip for now
          </Button>
          <div className="wizard-nav-steps">
            {step > 0 ? <Button onClick={() => setStep((s) => s - 1)}>Back</Button> : null}
            {step < 4 ? (
              <Button variant="primary" onClick={() => setStep((s) => s + 1)}>
                Continue
              </Button>
            ) : null}
          </div>
        </footer>
      </div>
    </div>
  );
}
