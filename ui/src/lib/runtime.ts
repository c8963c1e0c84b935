// Where the page runs: inside the desk (the command bridge is present), in
// the desk's window without its bridge (a broken build: an error, never
// sample data), or in an ordinary browser (preview mode).
export type PageRuntime = "desk" | "missing-bridge" | "preview";

// The desk serves the page from its own URL scheme.
export const DESK_SCHEME = "palvex:";

export function pageRuntime(win: Window = window): PageRuntime {
  if (typeof win.palvexInvoke === "function") return "desk";
  if (win.location.protocol === DESK_SCHEME) return "missing-bridge";
  return "preview";
}

export function isPreview(): boolean {
  return pageRuntime() === "preview";
}
