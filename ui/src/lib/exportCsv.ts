import { api } from "./api";
import type { CsvValue } from "./csv";
import type { ToastApi } from "../app/toasts";

export interface CsvExport {
  fileName: string;
  header: string[];
  rows: CsvValue[][];
  // The counted noun of the saved toast: ["visit", "visits"], ["event", "events"], ["day", "days"].
  noun: [string, string];
  // Shown when there is nothing to export.
  emptyMessage?: string;
  // How many rows match the filters, when the export fetched fewer (the
  // lists answer at most 100,000 rows to one export).
  total?: number;
}

const count = (n: number) => n.toLocaleString("en-US");

// "Saved 3 visits."; an export cut short by the row limit says so:
// "Saved 100,000 of 250,000 visits. Narrow the dates to export the rest.".
export function savedMessage(saved: number, total: number | undefined, noun: [string, string]): string {
  if (total !== undefined && total > saved) {
    return `Saved ${count(saved)} of ${count(total)} ${total === 1 ? noun[0] : noun[1]}. Narrow the dates to export the rest.`;
  }
  return `Saved ${count(saved)} ${saved === 1 ? noun[0] : noun[1]}.`;
}

// The export flow shared by the views: an empty result only tells so; a
// cancelled save dialog shows nothing; otherwise the saved message above.
// The caller fetches the rows (with its large limit) and keeps the button's
// "Exporting…" busy state around this call.
export async function exportCsv(job: CsvExport, toasts: ToastApi): Promise<void> {
  if (job.rows.length === 0) {
    toasts.showToast(job.emptyMessage ?? "Nothing to export for the current filters.");
    return;
  }
  try {
    const result = await api.saveCsv(job.fileName, job.header, job.rows);
    if (!result.saved) return;
    toasts.showToast(savedMessage(job.rows.length, job.total, job.noun));
  } catch (failure) {
    toasts.showError(failure);
  }
}
