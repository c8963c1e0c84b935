import type { Envelope } from "../lib/types";
import { createSampleState, type SampleState } from "./sampleData";
import { SAMPLE_COMMANDS, SampleFailure } from "./sampleCommands";

// The in-page backend of preview mode: the page runs in an ordinary browser,
// without the desk. Sample data lives in memory from page load on; nothing
// reaches a terminal or a service.

export const SAMPLE_DELAY_MS = 120;
export const NOT_IN_PREVIEW = "That action is not available in preview.";

let state: SampleState = createSampleState();

// The preview password is a build setting of the page; a build without one
// refuses every preview sign-in.
export function previewPassword(): string {
  return typeof __PALVEX_PREVIEW_PASSWORD__ === "string" ? __PALVEX_PREVIEW_PASSWORD__ : "";
}

export function previewSessionToken(): string {
  return state.session?.token ?? "";
}

// Fresh sample data (tests).
export function resetSampleBackend(password: string = previewPassword()): SampleState {
  state = createSampleState();
  state.password = password;
  return state;
}
state.password = previewPassword();

export async function sampleCommand(name: string, args: Record<string, unknown>): Promise<Envelope> {
  await new Promise((resolve) => setTimeout(resolve, SAMPLE_DELAY_MS));
  const handler = Object.prototype.hasOwnProperty.call(SAMPLE_COMMANDS, name) ? SAMPLE_COMMANDS[name] : undefined;
  if (!handler) return failure(NOT_IN_PREVIEW, null);
  try {
    return { ok: true, data: handler(state, args ?? {}), message: null, detail: null };
  } catch (error) {
    if (error instanceof SampleFailure) return failure(error.message, error.detail);
    throw error;
  }
}

function failure(message: string, detail: string | null): Envelope {
  return { ok: false, data: null, message, detail };
}
