import { useState } from "react";
import { Button } from "../../components/Button";
import { PasswordField, SelectField, TextField } from "../../components/Field";
import { Modal } from "../../components/Modal";
import { useToast } from "../../app/toasts";
import { api } from "../../lib/api";
import type { DeviceTestInput } from "../../lib/types";
import { typedNumber, type DeviceIdentity } from "./types";

interface Form extends DeviceTestInput {
  direction: string;
}

const NEW_DEVICE: Form = {
  name: "",
  ip_address: "",
  protocol: "http",
  http_port: 80,
  https_port: 443,
  username: "admin",
  password: "",
  location_name: "Reception",
  direction: "both",
};

// The add dialog: test the terminal with the typed address, then save it.
export function AddDeviceDialog({ onClose }: { onClose: () => void }) {
  const { showToast, showError } = useToast();
  const [form, setForm] = useState<Form>(NEW_DEVICE);
  const [identity, setIdentity] = useState<DeviceIdentity | null>(null);
  const [running, setRunning] = useState<"test" | "save" | null>(null);
  const set = <K extends keyof Form>(key: K, value: Form[K]) => setForm((f) => ({ ...f, [key]: value }));

  const test = async () => {
    setRunning("test");
    try {
      const { direction: _direction, ...fields } = form;
      const reply = await api.testDevice<DeviceIdentity>(fields);
      setIdentity(reply);
      showToast("Connection succeeded.");
    } catch (failure) {
      showError(failure);
    } finally {
      setRunning(null);
    }
  };

  const save = async () => {
    setRunning("save");
    try {
      await api.saveDevice({ ...form, device_type: "face_terminal" });
      showToast("Device saved.");
      setRunning(null);
      onClose();
    } catch (failure) {
      showError(failure);
      setRunning(null);
    }
  };

  const blank = form.name.trim() === "" || form.ip_address.trim() === "";
  return (
    <Modal
      title="Add device"
      wide
      locked={running !== null}
      onClose={onClose}
      actions={
        <>
          <Button busy={running === "test"} busyLabel="Testing…" disabled={running !== null} onClick={() => void test()}>
            Test connection
          </Button>
          <Button
            variant="primary"
            busy={running === "save"}
            busyLabel="Saving…"
            disabled={blank || running !== null}
            onClick={() => void save()}
          >
            Save
          </Button>
        </>
      }
    >
      <div className="grid grid-2 devices-form">
        <TextField label="Device name" placeholder="Reception Entrance" value={form.name} onChange={(v) => set("name", v)} />
        <TextField label="IP address" placeholder="192.168.1.64" value={form.ip_address} onChange={(v) => set("ip_address", v)} />
        <SelectField
          label="Protocol"
          value={form.protocol}
          options={[
            { value: "http", label: "HTTP" },
            { value: "https", label: "HTTPS" },
          ]}
          onChange={(v) => set("protocol", v)}
        />
        <TextField label="HTTP port" type="number" value={form.http_port} onChange={(v) => set("http_port", typedNumber(v))} />
        <TextField label="HTTPS port" type="number" value={form.https_port} onChange={(v) => set("https_port", typedNumber(v))} />
        <TextField label="Username" autoComplete="off" value={form.username} onChange={(v) => set("username", v)} />
        <PasswordField label="Password" autoComplete="new-password" value={form.password} onChange={(v) => set("password", v)} />
        <TextField label="Location" value={form.location_name} onChange={(v) => set("location_name", v)} />
        <SelectField
          label="Direction"
          value={form.direction}
          options={[
            { value: "both", label: "Both" },
            { value: "entrance", label: "Entrance" },
            { value: "exit", label: "Exit" },
          ]}
          onChange={(v) => set("direction", v)}
        />
      </div>
      {identity ? (
        <p className="devices-identity-line">
          {identity.model ?? "—"} · {identity.serial_number ?? "—"} · {identity.firmware ?? "—"}
        </p>
      ) : null}
    </Modal>
  );
}
