import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { toPageError } from "../lib/errors";
import { endsSession } from "../lib/sessionEnd";
import { TechnicalDetails } from "../components/TechnicalDetails";

export const TOAST_MS = 4_200;

// "error" draws a toast that reports a failure or a partial result in the
// danger colour; everything else uses the plain look.
export type ToastTone = "plain" | "error";

export interface Toast {
  id: number;
  message: string;
  detail: string | null;
  tone: ToastTone;
}

export interface ToastApi {
  showToast: (message: string, detail?: string | null, tone?: ToastTone) => void;
  // Shows any failure by its message and detail (see toPageError). A refusal
  // that says the session is gone is not shown: the sign-in view says it.
  showError: (failure: unknown) => void;
  // Removes every toast at once (the session ended).
  clearToasts: () => void;
}

const ToastContext = createContext<ToastApi | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const showToast = useCallback((message: string, detail?: string | null, tone: ToastTone = "plain") => {
    const toast: Toast = { id: Date.now() + Math.random(), message, detail: detail ? detail : null, tone };
    setToasts((list) => [...list, toast]);
  }, []);
  const showError = useCallback(
    (failure: unknown) => {
      if (endsSession(failure)) return;
      const error = toPageError(failure);
      showToast(error.message, error.detail, "error");
    },
    [showToast],
  );
  const remove = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);
  const clearToasts = useCallback(() => setToasts([]), []);
  const value = useMemo(() => ({ showToast, showError, clearToasts }), [showToast, showError, clearToasts]);
  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="toast-stack" role="status" aria-live="polite">
        {toasts.map((toast) => (
          <ToastItem key={toast.id} toast={toast} onDone={remove} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}

function ToastItem({ toast, onDone }: { toast: Toast; onDone: (id: number) => void }) {
  useEffect(() => {
    const id = window.setTimeout(() => onDone(toast.id), TOAST_MS);
    return () => window.clearTimeout(id);
  }, [toast.id, onDone]);
  return (
    <div className={toast.tone === "error" ? "toast toast-error" : "toast"}>
      <strong>{toast.message}</strong>
      {toast.detail ? <TechnicalDetails detail={toast.detail} /> : null}
    </div>
  );
}

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast outside ToastProvider");
  return api;
}
