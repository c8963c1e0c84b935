#!/usr/bin/env python3
"""Memory of the desk through a long day, in the real window driven through
WebKitWebDriver, on the club database of bench_visit_commands (20,000
members, 1,000,000 visits; PALVEX_BENCH_KEEP_DB=PATH keeps it).

PSS, RSS, USS and anonymous memory from /proc/<pid>/smaps_rollup for the
desk process and its WebKitWebProcess and WebKitNetworkProcess apart (a
process's PSS and USS move with the other processes that map the same
libraries, on a shared machine by tens of MB; its anonymous memory, the heap
and the script engine's, does not):
  1. signed in on the dashboard, before any heavy work;
  2. right after the heavy work: five exports of 100,000 visits as the
     reports view makes them (list_attendance with limit 100,000, the CSV
     text built in the page, save_csv_file through the save dialog, answered
     with xdotool), a full download of 20,000 members from the fake member
     service (sync_now), and a retention purge (save_settings with a
     retention that leaves 150 of the 180 days; the purge goes on after
     the save's reply, and its end is its log line);
  3. one minute later, back on the dashboard.
Each export's stages are timed in the page: the command with its reply to
the page (until the reply is parsed), the CSV text, and the save (the
dialog's own wait left out). One more export goes through the reports
view's own button ("History", "Last 30 days", "Export CSV"), timed from the
click to the save dialog and from accepting it to the saved toast.

    xvfb-run -a bench/long_day_memory.py BUILD_DIR DATABASE [settle_s]

Run it in a network namespace of its own (tests/page/in_private_network.sh)
so that the desk's listener, polls and pushes meet nothing else."""
import datetime
import glob
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "page"))
import page_support as ps  # noqa: E402
import desk_e2e_test as desk_e2e  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

USER, PASSWORD = "palvex", "bench-password"  # the user that bench_visit_commands signs in with

KINDS = {"palvex-system": "desk", "WebKitWebProces": "web process", "WebKitNetworkPr": "network process"}

# One export as the reports view makes it: the rows, then the CSV text
# (the cells of the attendance export, quoted as the page's csvCell does),
# then the save. Stage times go to window.__export.
EXPORT = """
const [query, fileName, done] = arguments;
const token = sessionStorage.getItem("palvex.session") || "";
const cell = (v) => {
  if (v === null || v === undefined) return "";
  let t = typeof v === "string" ? v : String(v);
  if (typeof v === "string" && /^[=+\\-@\\t\\r]/.test(t)) t = "'" + t;
  return /[",\\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
};
// The page's formatStamp: a locale date per row, from one formatter.
const format = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
const stamp = (t) => format.format(new Date(t));
const header = ["Time", "Member", "Member ID", "Device", "Event", "Verification", "Result", "Reason", "Cloud"];
const t0 = performance.now();
window.palvexInvoke("list_attendance", { session_token: token, query }).then((reply) => {
  const t1 = performance.now();
  const rows = reply.data.rows.map((r) => [stamp(r.device_event_time), r.member_name,
    r.palvex_user_id, r.device_name, r.event_type, r.verification_type, r.access_result, r.denial_reason,
    r.cloud_sync_status]);
  const text = "\\uFEFF" + [header, ...rows].map((cells) => cells.map(cell).join(",")).join("\\r\\n");
  const t2 = performance.now();
  window.__export = { rows: rows.length, bytes: text.length, rowsMs: t1 - t0, csvMs: t2 - t1, start: t2 };
  window.palvexInvoke("save_csv_file", { suggested_name: fileName, contents: text }).then((saved) => {
    window.__export.saved = saved; window.__export.end = performance.now();
  }, (e) => { window.__export.saved = String(e); window.__export.end = performance.now(); });
  done(true);
}, (e) => done(String(e)));
"""


def descendants(root):
    """Every process below `root`, by walking /proc's parent links."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            out.append(child)
            todo.append(child)
    return out


def memory(root):
    """PSS, RSS, USS and anonymous memory in MB of the desk and its web
    processes, by kind."""
    figures = {}
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                kind = KINDS.get(f.read().strip())
            if not kind:
                continue
            values = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[1].isdigit():
                        values[parts[0].rstrip(":")] = int(parts[1])
        except OSError:
            continue
        uss = values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
        total = figures.setdefault(kind, [0.0, 0.0, 0.0, 0.0])
        for i, kb in enumerate((values.get("Pss", 0), values.get("Rss", 0), uss, values.get("Anonymous", 0))):
            total[i] += kb / 1024
    return figures


def largest_mappings(root, count=8):
    """The desk's mappings holding the most PSS (PALVEX_BENCH_MAPPINGS=1)."""
    for pid in descendants(root):
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() != "palvex-system":
                continue
        mappings, current = [], None
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if "-" in parts[0] and not parts[0].endswith(":"):
                    current = [0, parts[0], parts[5] if len(parts) > 5 else "[anon]"]
                    mappings.append(current)
                elif parts[0] == "Pss:" and current:
                    current[0] = int(parts[1])
        for pss, span, name in sorted(mappings, reverse=True)[:count]:
            start, end = (int(x, 16) for x in span.split("-"))
            print(f"    {pss / 1024:8.1f} MB of {(end - start) / 2**20:7.1f} MB  {name}")


def print_memory(label, figures):
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\n{label:<28} {'PSS MB':>9} {'RSS MB':>9} {'USS MB':>9} {'anon MB':>9}   load average {load}")
    total = [0.0, 0.0, 0.0, 0.0]
    for kind in ("desk", "web process", "network process"):
        values = figures.get(kind, [0.0, 0.0, 0.0, 0.0])
        total = [a + b for a, b in zip(total, values)]
        print(f"  {kind:<26} " + " ".join(f"{v:9.1f}" for v in values))
    print(f"  {'total':<26} " + " ".join(f"{v:9.1f}" for v in total))
    sys.stdout.flush()


def report(label, root):
    figures = memory(root)
    print_memory(label, figures)
    if os.environ.get("PALVEX_BENCH_MAPPINGS") == "1":
        largest_mappings(root)
    return figures


PURGE_ENDS = ("purged attendance older than retention", "attendance retention purge skipped")


def log_text(data):
    """Everything the desk has logged so far."""
    text = ""
    for path in sorted(glob.glob(os.path.join(data, "logs", "palvex-system.log*"))):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def purge_ends(data):
    """How many purges the desk has logged as ended, done or skipped."""
    text = log_text(data)
    return sum(text.count(line) for line in PURGE_ENDS)


def wait_for_purge(data, ended_before, timeout=900):
    """Waits for the end of the purge that a settings save asked for: it runs
    on "palvex-purge" after save_settings has answered, so its end is its log
    line. Gives the line, or None after `timeout` seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if purge_ends(data) > ended_before:
            return next((line for line in PURGE_ENDS if line in log_text(data)), None)
        time.sleep(0.5)
    return None


def answer_save_dialog(path, timeout=60):
    """Types `path` into the desk's save dialog and accepts it; gives the
    seconds the dialog took to appear."""
    start = time.time()
    found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Export CSV$"], capture_output=True,
                           text=True, timeout=timeout)
    window = found.stdout.split()[0]
    shown = time.time() - start
    time.sleep(0.3)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], timeout=10)
    subprocess.run(["xdotool", "key", "--window", window, "ctrl+a"], timeout=10)
    subprocess.run(["xdotool", "type", "--window", window, path], timeout=30)
    subprocess.run(["xdotool", "key", "--window", window, "Return"], timeout=10)
    return shown, time.time()


def export(driver, query, path):
    assert driver.execute_async_script(EXPORT, query, os.path.basename(path)) is True
    _, accepted = answer_save_dialog(path)
    now_page = driver.execute_script("return performance.now()")
    deadline = time.time() + 120
    state = driver.execute_script("return window.__export")
    while time.time() < deadline and "end" not in state:
        time.sleep(0.05)
        state = driver.execute_script("return window.__export")
    # The save's own time: from the dialog's acceptance to the reply.
    accepted_page = now_page - (time.time() - accepted) * 1000
    state["saveMs"] = state["end"] - max(state["start"], accepted_page)
    return state


def main():
    build, database = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    settle = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    home = desk_e2e.home_with_database(database)
    data = os.path.join(home, "share", "com.palvex.system")
    service = subprocess.Popen([os.path.join(build, "tests", "palvex-fake-member-service"), "20000"],
                               stdout=subprocess.PIPE, text=True, preexec_fn=desk_e2e.end_with_parent)
    member_url = service.stdout.readline().strip().split("=", 1)[1]
    driver = desk_e2e.desk(build, home)
    root = driver.service.process.pid
    try:
        driver.set_script_timeout(600)
        page = ps.Page(driver, ps.output_dir("bench-long-day"), timeout=180)
        driver.set_window_size(*ps.SIZES[0])
        desk_e2e.sign_in_to_dashboard(page, USER, PASSWORD)
        time.sleep(settle / 2)
        before = report("signed in, dashboard", root)

        today = datetime.date.today()
        query = {"date_from": (today - datetime.timedelta(days=19)).isoformat(), "date_to": today.isoformat(),
                 "limit": 100000, "offset": 0}
        print(f"\n{'export':<10} {'rows':>7} {'csv MB':>7} {'rows to page ms':>16} {'csv text ms':>12} {'save ms':>8}")
        started = time.time()
        for i in range(5):
            path = os.path.join(home, f"export-{i}.csv")
            state = export(driver, query, path)
            assert isinstance(state.get("saved"), dict) and state["saved"].get("ok"), state.get("saved")
            print(f"{i + 1:<10} {state['rows']:>7} {state['bytes'] / 1e6:7.1f} {state['rowsMs']:16.0f} "
                  f"{state['csvMs']:12.0f} {state['saveMs']:8.0f}")
            sys.stdout.flush()

        if os.environ.get("PALVEX_BENCH_MAPPINGS") == "1":
            report("after the five exports", root)
        # The same export through the reports view's own button: from the
        # click to the save dialog (rows, the page's CSV text, the text sent
        # to the desk), and from accepting the dialog to the saved toast.
        page.click("Reports")
        driver.find_element(By.XPATH, "//button[@role='tab'][contains(., 'History')]").click()
        page.click("Last 30 days")
        time.sleep(3)
        clicked = time.time()
        page.click("Export CSV")
        shown, accepted = answer_save_dialog(os.path.join(home, "export-view.csv"))
        page.text_shown("Saved 100,000 of", timeout=120)
        print(f"reports view export: click to save dialog {shown * 1000:.0f} ms "
              f"(at {clicked - started:.0f} s of the heavy work), dialog accepted to saved toast "
              f"{(time.time() - accepted) * 1000:.0f} ms")
        # With the reports view left open through the long purge below the
        # page stays quiet while the purge's reply is pending; the desk used
        # to die in the script engine's allocator then ("pas panic:
        # deallocation did fail"). PALVEX_BENCH_STAY_ON_REPORTS=1 keeps it
        # open to check that.
        if os.environ.get("PALVEX_BENCH_STAY_ON_REPORTS") != "1":
            page.click("Dashboard")
            page.text_shown("In the gym now")

        settings = desk_e2e.invoke(driver, "get_settings")["data"]
        settings.update(palvex_base_url=member_url, palvex_token="bench-token", cloud_token=None)
        for key in ("palvex_token_set", "cloud_token_set"):
            settings.pop(key, None)
        assert desk_e2e.invoke(driver, "save_settings", {"settings": settings})["ok"]
        download = time.time()
        synced = desk_e2e.invoke(driver, "sync_now")
        print(f"\nmember download (sync_now): {time.time() - download:.1f} s, ok={synced.get('ok')}")
        if os.environ.get("PALVEX_BENCH_MAPPINGS") == "1":
            report("after the download", root)
        members = desk_e2e.invoke(driver, "list_members", {"search": "", "filter": ""})
        print(f"members listed: {len(members.get('data') or [])}")
        settings = desk_e2e.invoke(driver, "get_settings")["data"]
        settings.update(attendance_retention_days=150, palvex_token=None, cloud_token=None)
        for key in ("palvex_token_set", "cloud_token_set"):
            settings.pop(key, None)
        ended_before = purge_ends(data)
        purge = time.time()
        purged = desk_e2e.invoke(driver, "save_settings", {"settings": settings})
        answered = time.time() - purge
        ended = wait_for_purge(data, ended_before)
        print(f"retention purge: save_settings answered in {answered:.1f} s (ok={purged.get('ok')}), "
              f"the purge ended at {time.time() - purge:.1f} s: {ended or 'no end logged within 900 s'}")
        print(f"heavy work: {time.time() - started:.0f} s")
        page.click("Dashboard")
        page.text_shown("In the gym now")
        report("right after the heavy work", root)
        time.sleep(60)
        later = report("one minute later", root)
        print(f"\ndesk PSS one minute later minus before: {later['desk'][0] - before['desk'][0]:+.1f} MB (goal +50); "
              f"anonymous memory {later['desk'][3] - before['desk'][3]:+.1f} MB")
    finally:
        desk_e2e.close(driver)
        service.terminate()
        service.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
