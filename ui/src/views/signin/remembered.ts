// The remembered user name: local storage (it survives restarts), a JSON
// object with one text field `username`. No password is ever stored.
export const REMEMBER_KEY = "palvex.rememberSignIn";

export function readRememberedName(): string | null {
  try {
    const raw = window.localStorage.getItem(REMEMBER_KEY);
    if (raw === null) return null;
    const parsed: unknown = JSON.parse(raw);
    if (parsed && typeof parsed === "object" && typeof (parsed as { username?: unknown }).username === "string") {
      return (parsed as { username: string }).username;
    }
  } catch {
    // Not JSON: nothing is remembered.
  }
  return null;
}

export function rememberName(username: string): void {
  try {
    window.localStorage.setItem(REMEMBER_KEY, JSON.stringify({ username: username.trim() }));
  } catch {
    // Storage refused: nothing is remembered.
  }
}

export function forgetName(): void {
  try {
    window.localStorage.removeItem(REMEMBER_KEY);
  } catch {
    // Nothing stored.
  }
}
