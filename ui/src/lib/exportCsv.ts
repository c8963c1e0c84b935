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
}

// The export flow shared by the views: an empty result only tells so; a
// cancelled save dialog shows nothing; otherwise "Saved {n} visits.".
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
    const n = job.rows.length;
    toasts.showToast(`Saved ${n} ${n === 1 ? job.noun[0] : job.noun[1]}.`);
  } catch (failure) {
    toasts.showError(failure);
  }
}
