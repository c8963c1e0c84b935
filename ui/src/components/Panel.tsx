import type { ReactNode } from "react";

// A surface with an optional heading and actions.
export function Panel({ title, actions, children, className }: { title?: ReactNode; actions?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`panel ${className ?? ""}`}>
      {title || actions ? (
        <header className="panel-head">
          {title ? <h2>{title}</h2> : <span />}
          {actions ? <div className="panel-actions">{actions}</div> : null}
        </header>
      ) : null}
      {children}
    </section>
  );
}

// The head of a view: eyebrow, title and the view's buttons.
export function PageHead({ eyebrow, title, actions, children }: { eyebrow?: string; title: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <header className="page-head">
      <div>
        {eyebrow ? <p className="eyebrow">{eyebrow}</p> : null}
        <h1>{title}</h1>
        {children}
      </div>
      {actions ? <div className="page-actions">{actions}</div> : null}
    </header>
  );
}

// The mark and text of an empty list or a view still loading.
export function EmptyState({ mark = "—", children }: { mark?: string; children?: ReactNode }) {
  return (
    <div className="empty-state">
      <span className="empty-mark">{mark}</span>
      {children ? <p>{children}</p> : null}
    </div>
  );
}
