import { COMMON_PRESETS, PRESET_LABELS, presetRange, selectedPreset, type PresetId } from "../lib/dates";

// The date preset buttons of a filter; the one matching the dates is selected.
export function PresetButtons({
  from,
  to,
  onChange,
  offered = COMMON_PRESETS,
}: {
  from: string;
  to: string;
  onChange: (range: { from: string; to: string }, preset: PresetId) => void;
  offered?: PresetId[];
}) {
  const selected = selectedPreset(from, to, offered);
  return (
    <div className="presets" role="group" aria-label="Date presets">
      {offered.map((id) => (
        <button
          key={id}
          type="button"
          className={`chip-button ${selected === id ? "selected" : ""}`}
          aria-pressed={selected === id}
          onClick={() => onChange(presetRange(id), id)}
        >
          {PRESET_LABELS[id]}
        </button>
      ))}
    </div>
  );
}
