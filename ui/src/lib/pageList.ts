export type PageMark = number | "…";

// The page buttons for page p of n: every page up to 7 pages, else the first,
// the last and two either side of p, with a gap mark where pages are left out.
export function pageList(p: number, n: number): PageMark[] {
  if (n <= 0) return [];
  if (n <= 7) return Array.from({ length: n }, (_, i) => i + 1);
  const pages = [...new Set([1, n, p - 2, p - 1, p, p + 1, p + 2])]
    .filter((page) => page >= 1 && page <= n)
    .sort((a, b) => a - b);
  const out: PageMark[] = [];
  pages.forEach((page, i) => {
    if (i > 0 && page - pages[i - 1] > 1) out.push("…");
    out.push(page);
  });
  return out;
}

// "Showing a–b of n" with the view's noun.
export function rangeLine(offset: number, shown: number, total: number, noun?: string): string {
  const a = total === 0 ? 0 : offset + 1;
  const b = total === 0 ? 0 : offset + shown;
  return `Showing ${a}–${b} of ${total}${noun ? ` ${noun}` : ""}`;
}
