import { useEffect, useId, useRef, type ReactNode } from "react";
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
  const box = useRef<HTMLDivElement>(null);
  // The focus comes into the dialog (unless a field of it took it already)
  // and goes back where it was when the dialog closes: a row opened from
  // the keyboard gets its focus back.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);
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
        ref={box}
        tabIndex={-1}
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
