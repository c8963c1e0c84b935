import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { TOAST_MS, ToastProvider, useToast } from "./toasts";
import { PageError } from "../lib/errors";

function Buttons() {
  const { showToast, showError } = useToast();
  return (
    <>
      <button type="button" onClick={() => showToast("Device saved.")}>plain</button>
      <button type="button" onClick={() => showError(new PageError("Could not reach the Palvex API.", "connection refused"))}>
        failure
      </button>
      <button type="button" onClick={() => showError(42)}>odd</button>
    </>
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("stack without a limit and each leaves 4.2 s after it came", () => {
    render(
      <ToastProvider>
        <Buttons />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByText("plain"));
    act(() => vi.advanceTimersByTime(2_000));
    fireEvent.click(screen.getByText("failure"));
    fireEvent.click(screen.getByText("odd"));
    expect([...document.querySelectorAll(".toast strong")].map((t) => t.textContent)).toEqual([
      "Device saved.",
      "Could not reach the Palvex API.",
      "Something went wrong.",
    ]);
    const details = document.querySelector(".toast details") as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(details.querySelector("summary")!.textContent).toBe("Technical details");
    expect(details.querySelector("pre")!.textContent).toBe("connection refused");
    act(() => vi.advanceTimersByTime(TOAST_MS - 2_000));
    expect(document.querySelectorAll(".toast")).toHaveLength(2);
    act(() => vi.advanceTimersByTime(2_000));
    expect(document.querySelectorAll(".toast")).toHaveLength(0);
  });
});

describe("toast tone", () => {
  it("draws failures and error-toned toasts in the danger look, others plain", () => {
    function Tones() {
      const { showToast, showError } = useToast();
      return (
        <>
          <button type="button" onClick={() => showToast("Synced 0. 480 could not be updated.", null, "error")}>partial</button>
          <button type="button" onClick={() => showToast("Device saved.")}>plain</button>
          <button type="button" onClick={() => showError(new PageError("The terminal is offline.", null))}>failure</button>
        </>
      );
    }
    render(
      <ToastProvider>
        <Tones />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByText("partial"));
    fireEvent.click(screen.getByText("plain"));
    fireEvent.click(screen.getByText("failure"));
    expect(screen.getByText("Synced 0. 480 could not be updated.").closest(".toast")?.classList.contains("toast-error")).toBe(true);
    expect(screen.getByText("The terminal is offline.").closest(".toast")?.classList.contains("toast-error")).toBe(true);
    expect(screen.getByText("Device saved.").closest(".toast")?.classList.contains("toast-error")).toBe(false);
  });
});
