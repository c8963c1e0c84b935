import { today } from "../../lib/dates";
import { PresetButtons } from "../../components/PresetButtons";
import { SelectField, TextField } from "../../components/Field";
import type { DeviceChoice } from "../../lib/types";
import type { VisitQuery } from "./types";

// A change to the filters; the owner sets the offset back to 0 with it.
export type FilterChange = Partial<Omit<VisitQuery, "limit" | "offset">>;

// The filter panel of the visit lists: presets, dates, member, terminal,
// event, verification and result, each applied at once.
export function VisitFilters({
  query,
  devices,
  onChange,
}: {
  query: VisitQuery;
  devices: DeviceChoice[];
  onChange: (change: FilterChange) => void;
}) {
  const clear = () =>
    onChange({
      date_from: today(),
      date_to: today(),
      member: "",
      device_id: 0,
      event_type: "",
      verification_type: "",
      access_result: "",
    });
  return (
    <div className="visit-filters">
      <div className="visit-filters-presets">
        <PresetButtons from={query.date_from} to={query.date_to} onChange={(r) => onChange({ date_from: r.from, date_to: r.to })} />
        <button type="button" className="btn btn-text btn-small" onClick={clear}>
          Clear filters
        </button>
      </div>
      <div className="visit-filters-fields">
        <TextField label="From" type="date" value={query.date_from} onChange={(v) => onChange({ date_from: v })} />
        <TextField label="To" type="date" value={query.date_to} onChange={(v) => onChange({ date_to: v })} />
        <TextField label="Member" placeholder="Name or ID" value={query.member ?? ""} onChange={(v) => onChange({ member: v })} />
        <SelectField
          label="Device"
          value={String(query.device_id ?? 0)}
          options={[{ value: "0", label: "All devices" }, ...devices.map((d) => ({ value: String(d.id), label: d.name }))]}
          onChange={(v) => onChange({ device_id: Number(v) })}
        />
        <SelectField
          label="Event"
          value={query.event_type}
          options={[
            { value: "", label: "Any" },
            { value: "check_in", label: "Check in" },
            { value: "check_out", label: "Check out" },
            { value: "denied", label: "Denied" },
          ]}
          onChange={(v) => onChange({ event_type: v })}
        />
        <SelectField
          label="Verification"
          value={query.verification_type ?? ""}
          options={[
            { value: "", label: "Any" },
            { value: "face", label: "Face" },
            { value: "fingerprint", label: "Fingerprint" },
            { value: "card", label: "Card" },
          ]}
          onChange={(v) => onChange({ verification_type: v })}
        />
        <SelectField
          label="Result"
          value={query.access_result}
          options={[
            { value: "", label: "Any" },
            { value: "allowed", label: "Allowed" },
            { value: "denied", label: "Denied" },
          ]}
          onChange={(v) => onChange({ access_result: v })}
        />
      </div>
    </div>
  );
}
