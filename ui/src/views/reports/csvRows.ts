import type { CsvValue } from "../../lib/csv";
import { formatStamp } from "../../lib/dates";
import { labelOf } from "../../lib/labels";
import type { DeviceEventRow } from "../../lib/types";

export const EVENT_HEADER = ["Time", "Device", "Type", "Processed", "Summary"];

export function eventCsvRow(row: DeviceEventRow): CsvValue[] {
  return [formatStamp(row.event_time), row.device_name ?? "", labelOf(row.event_type), row.processed ? "yes" : "no", row.summary ?? ""];
}
