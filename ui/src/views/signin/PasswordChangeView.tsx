import { useState, type FormEvent } from "react";
import { api } from "../../lib/api";
import type { Session } from "../../lib/types";
import { useToast } from "../../app/toasts";
import { Button } from "../../components/Button";
import { PasswordField } from "../../components/Field";

// Shown instead of everything else while the account must change its
// password (the initial administrator).
export function PasswordChangeView({
  session,
  onChanged,
  onLogout,
}: {
  session: Session;
  onChanged: (session: Session) => void;
  onLogout: () => void;
}) {
  const { showError } = useToast();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    try {
      onChanged(await api.changePassword(current, next));
    } catch (failure) {
      showError(failure);
      setBusy(false);
    }
  };

  return (
    <div className="centered-page">
      <form className="panel narrow-panel" onSubmit={submit} noValidate>
        <p className="eyebrow">Signed in as {session.username}</p>
        <h1>Change the first password</h1>
        <p className="muted">
          This account still has its first password. Choose a new one of at least 8 characters before you open the desk.
        </p>
        <PasswordField label="Current password" autoComplete="current-password" value={current} onChange={setCurrent} autoFocus />
        <PasswordField label="New password" autoComplete="new-password" value={next} onChange={setNext} />
        <div className="form-actions">
          <Button type="submit" variant="primary" busy={busy} busyLabel="Changing…">
            Change password
          </Button>
          <Button variant="text" onClick={onLogout}>
            Logout
          </Button>
        </div>
      </form>
    </div>
  );
}
