import { isPreview } from "./runtime";
import { previewSessionToken } from "../preview/sampleBackend";

export const SESSION_KEY = "palvex.session";

export function storedToken(): string {
  try {
    return window.sessionStorage.getItem(SESSION_KEY) ?? "";
  } catch {
    return "";
  }
}

export function storeToken(token: string): void {
  try {
    window.sessionStorage.setItem(SESSION_KEY, token);
  } catch {
    // Storage refused (private mode): the sign-in lasts until a reload.
  }
}

export function clearToken(): void {
  try {
    window.sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // Nothing stored.
  }
}

// The arguments of a guarded command: `session_token` first, then the rest.
export function withSession(args: Record<string, unknown> = {}): Record<string, unknown> {
  const token = isPreview() ? previewSessionToken() : storedToken();
  return { session_token: token, ...args };
}
