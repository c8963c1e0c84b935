import type { ReactNode } from "react";
import { labelOf, toneOf, type Tone } from "../lib/labels";

// A small rounded label coloured by its tone. Give `value` (a status word)
// for the usual label and tone, or `tone` and children for your own text.
export function Badge({ value, tone, children }: { value?: string | null; tone?: Tone; children?: ReactNode }) {
  const t = tone ?? toneOf(value);
  return <span className={`badge tone-${t}`}>{children ?? labelOf(value)}</span>;
}
