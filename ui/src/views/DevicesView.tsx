import { useCallback, useEffect, useState } from "react";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { EmptyState, PageHead, Panel } from "../components/Panel";
import { useFrame } from "../app/frame";
import { useToast } from "../app/toasts";
import { api } from "../lib/api";
import { formatStamp } from "../lib/dates";
import { AddDeviceDialog } from "./devices/AddDeviceDialog";
import { addressLine, type Device } from "./devices/types";
import "./devices/devices.css";

// The saved terminals, one card each, and the dialog that adds one.
export default function DevicesView() {
  const frame = useFrame();
  const { showError } = useToast();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [adding, setAdding] = useState(false);

  const load = useCallback(async () => {
    try {
      setDevices(await api.devices<Device[]>());
    } catch (failure) {
      showError(failure);
    }
  }, [showError]);

  useEffect(() => {
    void load();
  }, [load]);

  const closeDialog = useCallback(() => {
    setAdding(false);
    void load();
  }, [load]);

  return (
    <div className="devices-view">
      <PageHead
        eyebrow="Access"
        title="Devices"
        actions={
          <Button variant="primary" onClick={() => setAdding(true)}>
            Add device
          </Button>
        }
      >
        <p className="muted">The terminal decides the door. Palvex keeps its member list current and watches the connection.</p>
      </PageHead>

      {devices === null ? (
        <Panel>
          <EmptyState mark="…">Reading the terminals…</EmptyState>
        </Panel>
      ) : devices.length === 0 ? (
        <Panel>
          <EmptyState mark="D">
            <strong>No terminal yet</strong>
            <br />
            Add the reception Hikvision device. Nothing is hardcoded — enter the address it has today.
          </EmptyState>
        </Panel>
      ) : (
        <div className="grid grid-3 devices-cards">
          {devices.map((device) => (
            <button key={device.id} type="button" className="panel devices-card" onClick={() => frame.openDevice(device.id)}>
              <span className="devices-card-top">
                <span className="eyebrow">{device.location_name || "Terminal"}</span>
                <Badge value={device.connection_status} />
              </span>
              <strong className="devices-card-name">{device.name}</strong>
              <span className="muted">{addressLine(device)}</span>
              <span className="muted">Last seen {formatStamp(device.last_seen_at)}</span>
            </button>
          ))}
        </div>
      )}

      {adding ? <AddDeviceDialog onClose={closeDialog} /> : null}
    </div>
  );
}
