import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { PageError } from "./errors";
import { endsSession, IDLE_LOCK_TEXT, SESSION_ENDED_TEXT, SIGN_IN_TEXT } from "./sessionEnd";

// The desk's session gate is where these refusals are worded; the page knows
// a session is gone only by the same texts, so both must change together.
const header = readFileSync(resolve(__dirname, "../../../src/auth/sessions.h"), "utf8");
function deskText(name: string): string {
  const found = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`).exec(header);
  if (!found) throw new Error(`${name} is not in sessions.h`);
  return found[1];
}

describe("the refusals that end a session", () => {
  it.each([
    ["kIdleLockText", IDLE_LOCK_TEXT],
    ["kSessionEndedText", SESSION_ENDED_TEXT],
    ["kSignInText", SIGN_IN_TEXT],
  ])("%s of the desk reads as the page expects", (name, pageText) => {
    expect(deskText(name)).toBe(pageText);
    expect(endsSession(new PageError(pageText))).toBe(true);
  });

  // Refusals of sign-in, of a password change and of the pending-change gate
  // leave the session as it is, as do near-copies of the texts.
  it.each([
    deskText("kChangePasswordFirstText"),
    "The username or password is incorrect.",
    "This account is disabled.",
    "The current password is incorrect.",
    "Use at least 8 characters for the new password.",
    "Choose a password that is different from the current one.",
    ` ${IDLE_LOCK_TEXT}`,
    SESSION_ENDED_TEXT.toLowerCase(),
    "",
  ])("%j does not", (message) => {
    expect(endsSession(new PageError(message))).toBe(false);
  });

  it("counts only a failure of the desk, not a script error with the same words", () => {
    expect(endsSession(new Error(IDLE_LOCK_TEXT))).toBe(false);
    expect(endsSession(IDLE_LOCK_TEXT)).toBe(false);
  });
});
