import { pageList, rangeLine } from "../lib/pageList";
import { Button } from "./Button";

interface PagerProps {
  page: number; // 1-based
  pageCount: number;
  onPage: (page: number) => void;
  offset: number;
  shown: number;
  total: number;
  noun?: string;
  pageSize?: number;
  pageSizes?: number[];
  // Changing the page size should also go back to page 1 (the caller's job).
  onPageSize?: (size: number) => void;
}

export function Pager({ page, pageCount, onPage, offset, shown, total, noun, pageSize, pageSizes, onPageSize }: PagerProps) {
  const last = Math.max(1, pageCount);
  return (
    <nav className="pager" aria-label="Pages">
      <span className="pager-range">{rangeLine(offset, shown, total, noun)}</span>
      <div className="pager-buttons">
        <Button small disabled={page <= 1} onClick={() => onPage(page - 1)}>
          Previous
        </Button>
        {pageList(page, last).map((mark, i) =>
          mark === "…" ? (
            <span key={`gap-${i}`} className="pager-gap">
              …
            </span>
          ) : (
            <Button
              key={mark}
              small
              variant={mark === page ? "primary" : "secondary"}
              aria-current={mark === page ? "page" : undefined}
              onClick={() => onPage(mark)}
            >
              {mark}
            </Button>
          ),
        )}
        <Button small disabled={page >= last} onClick={() => onPage(page + 1)}>
          Next
        </Button>
      </div>
      {pageSize !== undefined && pageSizes && onPageSize ? (
        <label className="pager-size">
          Per page
          <select value={pageSize} onChange={(e) => onPageSize(Number(e.target.value))}>
            {pageSizes.map((size) => (
              <option key={size} value={size}>
                {size}
              </option>
            ))}
          </select>
        </label>
      ) : null}
    </nav>
  );
}
