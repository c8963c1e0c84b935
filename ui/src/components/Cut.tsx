// A text that may be longer than its column: cut with an ellipsis after one
// line (or `lines`), shown whole on hover; the whole text stays in the page
// for screen readers.
export function Cut({ text, lines = 1, className }: { text: string; lines?: 1 | 2; className?: string }) {
  return (
    <span className={`${lines === 2 ? "cut cut-2" : "cut"} ${className ?? ""}`} title={text}>
      {text}
    </span>
  );
}
