import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../lib/api";
import { pageRuntime } from "../lib/runtime";
import { MISSING_BRIDGE_FAILURE } from "../lib/callCommand";
import { clearToken, storedToken, storeToken } from "../lib/session";
import { onSessionEnd } from "../lib/sessionEnd";
import type { Session, SyncStatus } from "../lib/types";
import { ConfirmProvider } from "../components/ConfirmDialog";
import { EmptyState } from "../components/Panel";
import { SignInView } from "../views/signin/SignInView";
import { PasswordChangeView } from "../views/signin/PasswordChangeView";
import { SetupWizard } from "../views/setup/SetupWizard";
import { AppLayout } from "./AppLayout";
import { FrameContext, type Frame } from "./frame";
import { ToastProvider, useToast } from "./toasts";
import { useInterval } from "./useInterval";
import type { Route } from "./routes";
import { viewFor } from "./views";

export const SYNC_STATUS_MS = 15_000;

export function App() {
  const runtime = pageRuntime();
  return (
    <ToastProvider>{runtime === "missing-bridge" ? <MissingBridge /> : <Desk preview={runtime === "preview"} />}</ToastProvider>
  );
}

function MissingBridge() {
  return (
    <div className="centered-page">
      <div className="panel notice-panel" role="alert">
        <h1>Palvex System cannot reach its desk</h1>
        <p>{MISSING_BRIDGE_FAILURE}</p>
      </div>
    </div>
  );
}

type Phase = "checking" | "ready";

function Desk({ preview }: { preview: boolean }) {
  const [phase, setPhase] = useState<Phase>("checking");
  const [session, setSession] = useState<Session | null>(null);
  const [route, setRoute] = useState<Route>("dashboard");
  const [memberId, setMemberId] = useState<number | null>(null);
  const [deviceId, setDeviceId] = useState<number | null>(null);
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  // Why the sign-in view is back without a Logout (the idle lock, an ended
  // session); shown there once.
  const [endedBy, setEndedBy] = useState<string | null>(null);
  const { clearToasts } = useToast();

  // Restore the sign-in of this window (the token lives in session storage).
  useEffect(() => {
    let live = true;
    if (!storedToken()) {
      setPhase("ready");
      return undefined;
    }
    api
      .currentSession()
      .then((restored) => {
        if (live) setSession(restored);
      })
      .catch(() => clearToken())
      .finally(() => {
        if (live) setPhase("ready");
      });
    return () => {
      live = false;
    };
  }, []);

  // The first-run check: once signed in with no password change pending
  // (it would be refused until then, so it runs again after the change).
  const token = session?.token ?? null;
  const pendingChange = session?.must_change_password ?? false;
  useEffect(() => {
    if (!token || pendingChange) return undefined;
    let live = true;
    api
      .settings()
      .then((settings) => {
        if (live && !settings.setup_completed && !settings.setup_skipped) setRoute("setup");
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [token, pendingChange]);

  useInterval(
    () => {
      api
        .syncStatus()
        .then(setSyncStatus)
        .catch(() => undefined);
    },
    token ? SYNC_STATUS_MS : null,
    true,
  );

  const signedIn = useCallback((next: Session) => {
    storeToken(next.token);
    setEndedBy(null);
    setSession(next);
  }, []);

  const dropSession = useCallback(() => {
    clearToken();
    setSession(null);
    setSyncStatus(null);
    setRoute("dashboard");
    setMemberId(null);
    setDeviceId(null);
  }, []);

  const logout = useCallback(() => {
    void api
      .logout()
      .catch(() => undefined)
      .finally(dropSession);
  }, [dropSession]);

  // A command refused because the session is gone (the idle lock, a restart
  // of the desk): the page leaves everything it showed and signs in again,
  // as after Logout. Only a refusal of the current token counts, so a late
  // reply of a session before does not sign out the next one.
  const tokenRef = useRef<string | null>(null);
  tokenRef.current = token;
  useEffect(
    () =>
      onSessionEnd((failure, sentWith) => {
        if (tokenRef.current === null || sentWith !== tokenRef.current) return;
        tokenRef.current = null;
        clearToasts();
        setEndedBy(failure.message);
        dropSession();
      }),
    [clearToasts, dropSession],
  );

  const navigate = useCallback((next: Route) => {
    setRoute(next);
    setMemberId(null);
    setDeviceId(null);
  }, []);
  const openMember = useCallback((id: number) => {
    setMemberId(id);
    setRoute("member");
  }, []);
  const openDevice = useCallback((id: number) => {
    setDeviceId(id);
    setRoute("device");
  }, []);

  const frame = useMemo<Frame | null>(
    () =>
      session
        ? { session, route, memberId, deviceId, syncStatus, setSyncStatus, navigate, openMember, openDevice, logout }
        : null,
    [session, route, memberId, deviceId, syncStatus, navigate, openMember, openDevice, logout],
  );

  if (phase === "checking") {
    return (
      <div className="centered-page">
        <EmptyState mark="P">Opening Palvex System…</EmptyState>
      </div>
    );
  }
  if (!session || !frame) return <SignInView onSignedIn={signedIn} notice={endedBy} />;
  if (session.must_change_password) return <PasswordChangeView session={session} onChanged={setSession} onLogout={logout} />;
  if (route === "setup") return <SetupWizard onLeave={() => navigate("dashboard")} />;
  const View = viewFor(route, memberId, deviceId);
  const viewKey = `${route}-${memberId ?? ""}-${deviceId ?? ""}`;
  // A question belongs to the view that asked it: it goes with the view, and
  // with the session (Logout, the idle lock), never left over the sign-in.
  return (
    <FrameContext.Provider value={frame}>
      <AppLayout preview={preview}>
        <ConfirmProvider key={viewKey}>
          <View />
        </ConfirmProvider>
      </AppLayout>
    </FrameContext.Provider>
  );
}
