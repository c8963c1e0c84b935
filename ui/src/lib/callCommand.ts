import { EMPTY_REPLY_FAILURE, PageError } from "./errors";
import { pageRuntime } from "./runtime";
import type { Envelope } from "./types";
import { sampleCommand } from "../preview/sampleBackend";

export const MISSING_BRIDGE_FAILURE = "The desk's command bridge is not available. Restart Palvex System.";

// Reads a reply envelope: its data, or a page error by the error rule
// (`ok` false, or `data` null or absent, fails).
export function unwrapEnvelope<T>(reply: unknown): T {
  const envelope = (reply ?? {}) as Partial<Envelope<T>>;
  if (envelope.ok !== true || envelope.data === null || envelope.data === undefined) {
    const message = typeof envelope.message === "string" && envelope.message !== "" ? envelope.message : EMPTY_REPLY_FAILURE;
    const detail = typeof envelope.detail === "string" ? envelope.detail : null;
    throw new PageError(message, detail);
  }
  return envelope.data;
}

// Calls one named command of the desk and yields its data. A bridge rejection
// (a malformed call) arrives as the bridge's own text and stays that text.
export async function callCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const runtime = pageRuntime();
  if (runtime === "preview") return unwrapEnvelope<T>(await sampleCommand(name, args));
  if (runtime === "missing-bridge") throw new PageError(MISSING_BRIDGE_FAILURE);
  const reply = await window.palvexInvoke!(name, args);
  return unwrapEnvelope<T>(reply);
}
