import { useCallback, useEffect, useState } from "react";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { TextField } from "../components/Field";
import { Modal } from "../components/Modal";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { formatStamp } from "../lib/dates";
import { labelOf } from "../lib/labels";
import { memberSyncToast, type Device, type DeviceIdentity, type MemberSyncCounts, type PersonLookup, type PullCounts } from "./devices/types";
import "./devices/devices.css";

type Action = "open" | "close" | "time" | "fetch" | "members" | "pull" | "address" | "probe" | "lookup";

// One terminal: its identity, the door, the clock, members, events, a new
// address, a person lookup and removal. One action runs at a time.
export default function DeviceView() {
  const frame = useFrame();
  const { showToast, showError } = useToast();
  const deviceId = frame.deviceId;
  const [device, setDevice] = useState<Device | null>(null);
  const [identity, setIdentity] = useState<DeviceIdentity | null>(null);
  const [address, setAddress] = useState("");
  const [employeeNo, setEmployeeNo] = useState("");
  const [running, setRunning] = useState<Action | null>(null);
  const [pulled, setPulled] = useState<PullCounts | null>(null);
  const [person, setPerson] = useState<PersonLookup | null>(null);
  const [removing, setRemoving] = useState<"ask" | "busy" | null>(null);

  const load = useCallback(
    async (setField: boolean) => {
      try {
        const list = await api.devices<Device[]>();
        const found = list.find((d) => d.id === deviceId) ?? null;
        setDevice(found);
        if (found && setField) setAddress(found.ip_address);
      } catch (failure) {
        showError(failure);
      }
    },
    [deviceId, showError],
  );

  useEffect(() => {
    void load(true);
  }, [load]);

  if (!device) {
    return (
      <div className="devices-view">
        <Panel>
          <EmptyState mark="…">Reading the terminal…</EmptyState>
        </Panel>
      </div>
    );
  }

  const run = async (action: Action, work: () => Promise<void>) => {
    setRunning(action);
    try {
      await work();
    } catch (failure) {
      showError(failure);
    } finally {
      setRunning(null);
    }
  };
  const keepIdentity = async (reply: DeviceIdentity, message: string) => {
    setIdentity(reply);
    await load(false);
    showToast(message);
  };

  const actions: Record<Action, () => Promise<void>> = {
    open: async () => showToast(await api.controlDoor(device.id, "open")),
    close: async () => showToast(await api.controlDoor(device.id, "close")),
    time: async () => showToast(await api.syncDeviceTime(device.id)),
    fetch: async () => keepIdentity(await api.fetchDevice<DeviceIdentity>(device.id), "Device information updated."),
    members: async () => {
      const toast = memberSyncToast(await api.syncDevice<MemberSyncCounts>(device.id));
      showToast(toast.message, null, toast.tone);
    },
    pull: async () => {
      setPulled(await api.pullEvents<PullCounts>(device.id));
      showToast("Events collected.");
    },
    address: async () =>
      keepIdentity(
        await api.updateAddress<DeviceIdentity>({
          device_id: device.id,
          ip_address: address.trim(),
          http_port: device.http_port,
          https_port: device.https_port,
          protocol: device.protocol,
        }),
        "Address updated and the device responded.",
      ),
    probe: async () => {
      const reply = await api.probeDevice<DeviceIdentity>(device.id);
      await keepIdentity(reply, reply.serial_number ? "Device matches the saved serial number." : "Device responded.");
    },
    lookup: async () => setPerson(await api.lookupPerson<PersonLookup>(device.id, employeeNo.trim())),
  };

  const button = (action: Action, label: string, busyLabel: string, extra: { primary?: boolean; disabled?: boolean } = {}) => (
    <Button
      variant={extra.primary ? "primary" : "secondary"}
      busy={running === action}
      busyLabel={busyLabel}
      disabled={running !== null || extra.disabled}
      onClick={() => void run(action, actions[action])}
    >
      {label}
    </Button>
  );

  const remove = async () => {
    setRemoving("busy");
    try {
      showToast(await api.deleteDevice(device.id));
      setRemoving(null);
      frame.navigate("devices");
    } catch (failure) {
      showError(failure);
      setRemoving("ask");
    }
  };

  const shown = (key: "model" | "serial_number" | "mac_address" | "firmware") => identity?.[key] || device[key] || "—";
  return (
    <div className="devices-view">
      <PageHead
        eyebrow={device.manufacturer || "Hikvision"}
        title={device.name}
        actions={<Button onClick={() => frame.navigate("devices")}>All devices</Button>}
      >
        <p className="muted">
          {device.location_name || "Terminal"} · {device.protocol.toUpperCase()} · {device.ip_address}
        </p>
      </PageHead>

      <div className="devices-layout">
        <Panel title="Terminal">
          <div className="devices-status">
            <Badge value={device.connection_status} />
            <span className="muted">Last seen {formatStamp(device.last_seen_at)}</span>
          </div>
          <dl className="devices-pairs">
            <dt>Model</dt>
            <dd>{shown("model")}</dd>
            <dt>Serial</dt>
            <dd className="mono">{shown("serial_number")}</dd>
            <dt>MAC</dt>
            <dd className="mono">{shown("mac_address")}</dd>
            <dt>Firmware</dt>
            <dd>{shown("firmware")}</dd>
            <dt>Username</dt>
            <dd>{device.username || "—"}</dd>
            <dt>Direction</dt>
            <dd>{labelOf(device.direction)}</dd>
            <dt>Ports</dt>
            <dd>
              HTTP {device.http_port} · HTTPS {device.https_port}
            </dd>
          </dl>
        </Panel>

        <Panel title="Actions">
          <section className="devices-group" aria-label="Door">
            <h3>Door</h3>
            <div className="devices-buttons">
              {button("open", "Open door", "Opening…", { primary: true })}
              {button("close", "Close door", "Closing…")}
            </div>
          </section>
          <section className="devices-group" aria-label="Maintenance">
            <h3>Maintenance</h3>
            <div className="devices-buttons">
              {button("time", "Sync device time", "Syncing…")}
              {button("fetch", "Fetch device info", "Fetching…")}
              {button("members", "Sync members", "Syncing…")}
              {button("pull", "Pull events", "Pulling…")}
            </div>
            {pulled ? (
              <p className="muted devices-pulled">
                Fetched {pulled.fetched}. Attendance created {pulled.attendance_created}. Duplicates skipped {pulled.duplicates}.
              </p>
            ) : null}
          </section>
          <section className="devices-group" aria-label="Rediscover">
            <h3>Rediscover</h3>
            <p className="muted">
              If the terminal gets a new address, update it here. The saved serial number is checked before the record is trusted.
            </p>
            <TextField label="IP address" value={address} onChange={setAddress} />
            <div className="devices-buttons">
              {button("address", "Update address and probe", "Updating…", { disabled: address.trim() === "" })}
              {button("probe", "Probe current address", "Probing…")}
            </div>
          </section>
          <section className="devices-group" aria-label="Person lookup">
            <h3>Person lookup</h3>
            <p className="muted">Read a person record straight from the terminal.</p>
            <TextField
              label="Employee number"
              hint="This is the Palvex user id."
              placeholder="e.g. 4"
              value={employeeNo}
              onChange={setEmployeeNo}
            />
            <div className="devices-buttons">{button("lookup", "Look up", "Looking up…", { disabled: employeeNo.trim() === "" })}</div>
            {person ? (
              person.found ? (
                <p className="devices-person">
                  <strong>{person.name || "Person"}</strong>{" "}
                  <span className="muted">
                    #{person.employee_no} · face {labelOf(person.face)} · fingerprint {labelOf(person.fingerprint)}
                  </span>
                </p>
              ) : (
                <p className="muted devices-person">No person with that employee number.</p>
              )
            ) : null}
          </section>
          <section className="devices-group" aria-label="Danger zone">
            <h3>Danger zone</h3>
            <p className="muted">Removes this terminal from Palvex System. Attendance history is kept; only the device link is cleared.</p>
            <div className="devices-buttons">
              <Button variant="danger" disabled={running !== null} onClick={() => setRemoving("ask")}>
                Remove device
              </Button>
            </div>
          </section>
        </Panel>
      </div>

      {removing ? (
        <Modal
          title="Remove this device?"
          locked={removing === "busy"}
          onClose={() => setRemoving(null)}
          actions={
            <>
              <Button disabled={removing === "busy"} onClick={() => setRemoving(null)}>
                Cancel
              </Button>
              <Button variant="danger" busy={removing === "busy"} busyLabel="Removing…" onClick={() => void remove()}>
                Remove device
              </Button>
            </>
          }
        >
          <p>
            <strong>{device.name}</strong> ({device.ip_address}) will be removed from this desk. Past visits stay in attendance; only the
            device link is cleared.
          </p>
        </Modal>
      ) : null}
    </div>
  );
}
