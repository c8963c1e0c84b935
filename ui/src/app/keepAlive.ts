import { useEffect } from "react";

export const KEEP_ALIVE_MS = 30_000;

// Keeps a desk in use from the idle lock: every pointer-down and key-down
// touches the session at once. The 30 s timer touches only when there was
// such input since the last touch that went through (a touch that failed is
// sent again); an untouched desk sends nothing, so the idle lock can fire.
// Failures are otherwise ignored.
export function useKeepAlive(touch: () => Promise<unknown>, target: Window = window): void {
  useEffect(() => {
    let inputs = 0; // input events seen
    let covered = 0; // inputs covered by a touch that went through
    const send = () => {
      const upTo = inputs;
      touch().then(
        () => {
          covered = Math.max(covered, upTo);
        },
        () => undefined,
      );
    };
    const onInput = () => {
      inputs += 1;
      send();
    };
    target.addEventListener("pointerdown", onInput, true);
    target.addEventListener("keydown", onInput, true);
    const id = target.setInterval(() => {
      if (inputs > covered) send();
    }, KEEP_ALIVE_MS);
    return () => {
      target.removeEventListener("pointerdown", onInput, true);
      target.removeEventListener("keydown", onInput, true);
      target.clearInterval(id);
    };
  }, [touch, target]);
}
