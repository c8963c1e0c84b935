import { vi } from "vitest";

// jsdom lays nothing out: every element gets a window-sized box, so that a
// windowed list (the member list) draws the rows in view. Undone by
// vi.restoreAllMocks().
export function layOutAsWindow(): void {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
    width: 1000, height: 600, top: 0, left: 0, right: 1000, bottom: 600, x: 0, y: 0, toJSON: () => ({}),
  } as DOMRect);
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(1000);
}
