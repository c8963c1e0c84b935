import { useState, type FormEvent } from "react";
import { api } from "../../lib/api";
import { PageError, toPageError } from "../../lib/errors";
import type { Session } from "../../lib/types";
import { Button } from "../../components/Button";
import { Checkbox, PasswordField, TextField } from "../../components/Field";
import { TechnicalDetails } from "../../components/TechnicalDetails";
import { PhotoCarousel } from "./PhotoCarousel";
import { forgetName, readRememberedName, rememberName } from "./remembered";
import markUrl from "../../assets/palvex-icon.png";

export const INITIAL_USERNAME = "palvex";
export const SIGN_IN_FALLBACK = "Sign-in could not be completed.";

// `notice` says why the desk asks to sign in again (the idle lock, an ended
// session); it goes once the form is sent.
export function SignInView({ onSignedIn, notice = null }: { onSignedIn: (session: Session) => void; notice?: string | null }) {
  const [remembered] = useState(readRememberedName);
  const [username, setUsername] = useState(remembered ?? INITIAL_USERNAME);
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(remembered !== null);
  const [failure, setFailure] = useState<PageError | null>(null);
  const [busy, setBusy] = useState(false);
  const [reason, setReason] = useState(notice);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setFailure(null);
    setReason(null);
    try {
      const session = await api.login(username, password);
      if (remember) rememberName(username);
      else forgetName();
      onSignedIn(session);
    } catch (error) {
      setFailure(error instanceof PageError ? error : toPageError(null, SIGN_IN_FALLBACK));
      setBusy(false);
    }
  };

  const onRemember = (checked: boolean) => {
    setRemember(checked);
    if (!checked) forgetName();
  };

  return (
    <div className="sign-in">
      <section className="sign-in-side">
        <div className="sign-in-brand">
          <img src={markUrl} width={64} height={64} alt="" />
          <span>Palvex Wellness</span>
        </div>
        <PhotoCarousel />
        <p className="sign-in-line">Gym floor · Face and fingerprint · Offline first</p>
      </section>
      <section className="sign-in-form-side">
        <form className="sign-in-form" onSubmit={submit} noValidate>
          <p className="eyebrow">Sign in</p>
          <h1>Welcome back</h1>
          {reason ? (
            <p className="sign-in-notice" role="status">
              {reason}
            </p>
          ) : null}
          <TextField label="Username" autoComplete="username" value={username} onChange={setUsername} name="username" />
          <PasswordField
            label="Password"
            autoComplete="current-password"
            value={password}
            onChange={setPassword}
            name="password"
            autoFocus
          />
          <Checkbox label="Remember my username on this computer" checked={remember} onChange={onRemember} />
          <div className="form-failure" aria-live="assertive">
            {failure ? (
              <div className="failure" role="alert">
                <p>{failure.message}</p>
                {failure.detail ? <TechnicalDetails detail={failure.detail} /> : null}
              </div>
            ) : null}
          </div>
          <Button type="submit" variant="primary" className="wide" busy={busy} busyLabel="Signing in…">
            Sign in
          </Button>
        </form>
      </section>
    </div>
  );
}
