export type CsvValue = string | number | boolean | null | undefined;

// Spreadsheets run a text cell starting with one of these as a formula.
const FORMULA_START = /^[=+\-@\t\r]/;

// One cell's text: outside texts (names, summaries) that would open as a
// formula get a leading apostrophe; numbers stay as they are.
export function csvCell(value: CsvValue): string {
  if (value === null || value === undefined) return "";
  let text = typeof value === "string" ? value : String(value);
  if (typeof value === "string" && FORMULA_START.test(text)) text = `'${text}`;
  if (/[",\n]/.test(text)) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

export function csvText(header: CsvValue[], rows: CsvValue[][]): string {
  const lines = [header, ...rows].map((cells) => cells.map(csvCell).join(","));
  return `\uFEFF${lines.join("\r\n")}`;
}
