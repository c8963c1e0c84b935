import { useCallback, type ReactNode } from "react";
import { api } from "../lib/api";
import { Icon } from "../components/Icon";
import { Button } from "../components/Button";
import { Banners } from "./Banners";
import { StatusChips } from "./StatusChips";
import { useKeepAlive } from "./keepAlive";
import { NAV, isHighlighted } from "./routes";
import { useFrame } from "./frame";

// Sidebar, top bar with the status chips and the signed-in user, banners,
// then the page area with the current view.
export function AppLayout({ preview, children }: { preview: boolean; children: ReactNode }) {
  const frame = useFrame();
  const touch = useCallback(() => api.touch(), []);
  useKeepAlive(touch);
  return (
    <div className="app-layout">
      <aside className="sidebar">
        <div className="brand">
          <span className="brand-mark" aria-hidden="true">
            P
          </span>
          <span className="brand-words">
            <span className="brand-name">Palvex</span>
            <span className="brand-sub">System</span>
          </span>
        </div>
        <nav className="nav" aria-label="Main">
          {NAV.map((entry) => {
            const active = isHighlighted(entry, frame.route);
            return (
              <button
                key={entry.route}
                type="button"
                className={`nav-entry ${active ? "active" : ""}`}
                aria-current={active ? "page" : undefined}
                onClick={() => frame.navigate(entry.route)}
              >
                <Icon name={entry.icon} />
                <span>{entry.label}</span>
              </button>
            );
          })}
        </nav>
        <div className="sidebar-note">
          <strong>Reception desk</strong>
          <p>Door decisions stay on the Hikvision terminal. This computer keeps attendance even when the internet drops.</p>
        </div>
      </aside>
      <div className="main-column">
        <header className="top-bar">
          <span className="top-title">Palvex System</span>
          <StatusChips status={frame.syncStatus} />
          <div className="top-user">
            <span className="user-name cut" title={frame.session.username}>
              {frame.session.username}
            </span>
            <span className="user-role cut" title={frame.session.role}>
              {frame.session.role}
            </span>
            <Button small variant="secondary" icon={<Icon name="logout" size={16} />} onClick={frame.logout}>
              Logout
            </Button>
          </div>
        </header>
        <Banners status={frame.syncStatus} preview={preview} />
        <main className="page-area">{children}</main>
      </div>
    </div>
  );
}
