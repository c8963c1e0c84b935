import { useEffect } from "react";

export const KEEP_ALIVE_MS = 30_000;

// Keeps a desk in use from the idle lock: every pointer-down and key-down
// touches the session at once, and the 30 s timer touches it again only when
// there was such input since its last tick. An untouched desk sends nothing,
// so the idle lock can fire. Failures are ignored.
export function useKeepAlive(touch: () => Promise<unknown>, target: Window = window): void {
  useEffect(() => {
    let inputSinceTick = false;
    const send = () => {
      touch().catch(() => undefined);
    };
    const onInput = () => {
      inputSinceTick = true;
      send();
    };
    target.addEventListener("pointerdown", onInput, true);
    target.addEventListener("keydown", onInput, true);
    const id = target.setInterval(() => {
      if (!inputSinceTick) return;
      inputSinceTick = false;
      send();
    }, KEEP_ALIVE_MS);
    return () => {
      target.removeEventListener("pointerdown", onInput, true);
      target.removeEventListener("keydown", onInput, true);
      target.clearInterval(id);
    };
  }, [touch, target]);
}
