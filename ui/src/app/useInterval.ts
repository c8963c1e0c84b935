import { useEffect, useRef } from "react";

// Runs `callback` every `ms` while the component is shown (and at once when
// `immediate`); a null period stops the timer. The latest callback is used,
// so callers need not memoise it.
export function useInterval(callback: () => void, ms: number | null, immediate = false): void {
  const saved = useRef(callback);
  saved.current = callback;
  useEffect(() => {
    if (ms === null) return undefined;
    if (immediate) saved.current();
    const id = window.setInterval(() => saved.current(), ms);
    return () => window.clearInterval(id);
  }, [ms, immediate]);
}
