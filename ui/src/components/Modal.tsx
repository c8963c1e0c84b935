import { useEffect, useId, type ReactNode } from "react";
import { Button } from "./Button";

interface ModalProps {
  title: ReactNode;
  // Called by "Close", Escape and a click beside the dialog, unless `locked`.
  onClose: () => void;
  // While work runs the dialog cannot be closed.
  locked?: boolean;
  children: ReactNode;
  actions?: ReactNode;
  wide?: boolean;
}

// A dialog with its own content and buttons (the confirm dialog covers the
// plain yes/no questions).
export function Modal({ title, onClose, locked, children, actions, wide }: ModalProps) {
  const titleId = useId();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !locked) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, locked]);
  return (
    <div className="dialog-backdrop" onClick={() => (locked ? undefined : onClose())}>
      <div
        className={wide ? "dialog dialog-wide" : "dialog"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="dialog-head">
          <h2 id={titleId}>{title}</h2>
          <Button variant="text" small disabled={locked} onClick={onClose}>
            Close
          </Button>
        </header>
        <div className="dialog-content">{children}</div>
        {actions ? <div className="dialog-actions">{actions}</div> : null}
      </div>
    </div>
  );
}
