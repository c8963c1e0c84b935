import { PageError } from "./errors";

// The desk's session gate answers these when the token it was sent no longer
// signs anybody in: the idle lock removed the session, it was closed or lost
// with a restart, or no token was sent at all.
export const IDLE_LOCK_TEXT = "The screen was locked after a period of inactivity.";
export const SESSION_ENDED_TEXT = "Your session has ended. Sign in again.";
export const SIGN_IN_TEXT = "Sign in to continue.";
const GONE = new Set([IDLE_LOCK_TEXT, SESSION_ENDED_TEXT, SIGN_IN_TEXT]);

// Whether a failed command says the page's session is gone.
export function endsSession(failure: unknown): failure is PageError {
  return failure instanceof PageError && GONE.has(failure.message);
}

export type SessionEndListener = (failure: PageError, token: string) => void;
const listeners = new Set<SessionEndListener>();

// The frame listens here to drop its session and show the sign-in view.
export function onSessionEnd(listener: SessionEndListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// Called with every failure of a command that carried `token`; tells the
// listeners when the failure says that session is gone.
export function noteSessionFailure(failure: unknown, token: string): void {
  if (!endsSession(failure)) return;
  for (const listener of [...listeners]) listener(failure, token);
}
