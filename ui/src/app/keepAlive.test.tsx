import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { KEEP_ALIVE_MS, useKeepAlive } from "./keepAlive";

function Probe({ touch }: { touch: () => Promise<unknown> }) {
  useKeepAlive(touch);
  return <button type="button">desk</button>;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the keep-alive", () => {
  it("sends nothing while nobody touches the desk, so the idle lock can fire", () => {
    const touch = vi.fn(() => Promise.resolve(true));
    render(<Probe touch={touch} />);
    act(() => vi.advanceTimersByTime(KEEP_ALIVE_MS * 40));
    expect(touch).not.toHaveBeenCalled();
  });

  it("touches at every pointer-down and key-down, not throttled, and adds nothing on the timer", async () => {
    const touch = vi.fn(() => Promise.resolve(true));
    const { getByText } = render(<Probe touch={touch} />);
    fireEvent.pointerDown(getByText("desk"));
    fireEvent.keyDown(window, { key: "a" });
    fireEvent.keyDown(window, { key: "b" });
    expect(touch).toHaveBeenCalledTimes(3);
    await act(() => vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS * 5));
    expect(touch).toHaveBeenCalledTimes(3);
  });

  it("sends a failed touch again at the next tick, once it goes through no more", async () => {
    let fail = true;
    const touch = vi.fn(() => (fail ? Promise.reject(new Error("busy")) : Promise.resolve(true)));
    render(<Probe touch={touch} />);
    fireEvent.keyDown(window, { key: "x" });
    await act(() => vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS));
    expect(touch).toHaveBeenCalledTimes(2);
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS));
    expect(touch).toHaveBeenCalledTimes(3);
    await act(() => vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS * 4));
    expect(touch).toHaveBeenCalledTimes(3);
  });

  it("stops when the layout goes away", async () => {
    const touch = vi.fn(() => Promise.reject(new Error("locked")));
    const { unmount } = render(<Probe touch={touch} />);
    fireEvent.keyDown(window, { key: "x" });
    await act(async () => undefined);
    unmount();
    fireEvent.keyDown(window, { key: "y" });
    await act(() => vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS * 2));
    expect(touch).toHaveBeenCalledTimes(1);
  });
});
