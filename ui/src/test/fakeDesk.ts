import { vi } from "vitest";

// A stand-in for the desk's command bridge: each command answers from a
// handler (an envelope is built around its result; a thrown text becomes a
// failure envelope). Calls are recorded with their arguments.
export type Handler = (args: Record<string, unknown>) => unknown;

export class DeskFailure {
  constructor(
    readonly message: string,
    readonly detail: string | null = null,
  ) {}
}

export function installFakeDesk(handlers: Record<string, Handler>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (name: string, args: unknown) => {
    const given = (args ?? {}) as Record<string, unknown>;
    calls.push({ name, args: given });
    const handler = handlers[name];
    if (!handler) return Promise.reject(`command ${name} not found`);
    try {
      const data = await handler(given);
      return { ok: true, data, message: null, detail: null };
    } catch (failure) {
      if (failure instanceof DeskFailure) return { ok: false, data: null, message: failure.message, detail: failure.detail };
      throw failure;
    }
  });
  window.palvexInvoke = invoke;
  return {
    calls,
    invoke,
    named: (name: string) => calls.filter((c) => c.name === name),
    remove: () => {
      delete window.palvexInvoke;
    },
  };
}
