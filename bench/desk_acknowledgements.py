#!/usr/bin/env python3
"""Acknowledgements of the running desk: the real palvex-system (its page
signed in on the dashboard, its sync thread, recorder and work queue running)
against the fake member service (20,000 members), four fake terminals and the
fake cloud, all on loopback. A saved terminal's address (127.0.0.1) sends one
granted scan every 100 ms to the desk's listener and times each from connect
to the last byte of the answer, in three phases:

- the idle desk;
- full member downloads ("sync_now": 20,000 members for 4 terminals, the
  first inserting, the later ones with every member unchanged);
- the retention purge of a club with 1,000,000 visits (half of them 60 days
  old, which the cloud holds once the desk has uploaded the last quarter of
  them after its start), started by saving a retention of 30 days.

The floor is a bare SQLite commit (WAL, synchronous=FULL, one row) in a
process of its own, on a file in the desk's data folder, one every 100 ms
half-way between the scans, measured at the same time.

    tests/page/in_private_network.sh xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \\
        /usr/bin/python3 bench/desk_acknowledgements.py BUILD_DIR [downloads] [visits]

The listener has its fixed port (18787), so the run needs a network namespace
of its own (in_private_network.sh). With PALVEX_BENCH_TRACE=PATH the desk's
accepts, reads, answers and disk syncs are traced (strace) during the
downloads and the purge, and the stages of every scan are shown from the
trace (ack_stages.py); the trace slows the desk, so such a run's figures
stand apart from an untraced run's.
"""
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "page"))
import page_support as ps  # noqa: E402
import desk_e2e_test as desk_e2e  # noqa: E402
import ack_stages  # noqa: E402

LISTENER = ("127.0.0.1", 18787)
SCAN_EVERY = 0.100
MEMBERS = 20000
TERMINALS = 4


# ---------------------------------------------------------------- the floor

def floor_main(path):
    """Child process: one bare commit every 100 ms (offset by half a period
    from the scans) until standard input closes; prints "start seconds"."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA synchronous = FULL")
    conn.execute("CREATE TABLE IF NOT EXISTS floor (id INTEGER PRIMARY KEY, at REAL NOT NULL)")
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    next_at = time.monotonic() + SCAN_EVERY / 2
    while not stop.is_set():
        time.sleep(max(0.0, next_at - time.monotonic()))
        start = time.monotonic()
        conn.execute("BEGIN")
        conn.execute("INSERT INTO floor(at) VALUES (?)", (start,))
        conn.execute("COMMIT")
        print(f"{start:.6f} {time.monotonic() - start:.6f}", flush=True)
        next_at += SCAN_EVERY
        if next_at < time.monotonic():
            next_at = time.monotonic()


class Floor:
    def __init__(self, path):
        self.samples = []
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--floor", path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=desk_e2e.end_with_parent)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            start, took = line.split()
            self.samples.append((float(start), float(took) * 1000))

    def between(self, begin, end):
        return [took for start, took in self.samples if begin <= start < end]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=5)


# ---------------------------------------------------------------- the scans

class Scanner:
    """One granted face scan every 100 ms from 127.0.0.1, each on its own
    connection as terminals send them; keeps (start, ms) of every answer."""

    def __init__(self):
        self.samples = []
        self.failed = []
        self.serial = 500000
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def scan(self):
        self.serial += 1
        body = json.dumps({"ipAddress": "127.0.0.1", "dateTime": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
                           "eventType": "AccessControllerEvent",
                           "AccessControllerEvent": {"serialNo": self.serial,
                                                     "employeeNoString": str(1 + self.serial % MEMBERS),
                                                     "majorEventType": 5, "subEventType": 75,
                                                     "currentVerifyMode": "face"}})
        request = f"POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}"
        start = time.monotonic()
        try:
            with socket.create_connection(LISTENER, timeout=10) as conn:
                conn.sendall(request.encode())
                answer = b""
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            took = (time.monotonic() - start) * 1000
            if answer.startswith(b"HTTP/1.1 200"):
                self.samples.append((start, took))
            else:
                self.failed.append((start, answer[:40]))
        except OSError as error:
            self.failed.append((start, str(error)))

    def run(self):
        next_at = time.monotonic()
        while not self.stopping.is_set():
            time.sleep(max(0.0, next_at - time.monotonic()))
            self.scan()
            next_at += SCAN_EVERY
            if next_at < time.monotonic():
                next_at = time.monotonic()

    def between(self, begin, end):
        return [took for start, took in self.samples if begin <= start < end]

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=15)


# ---------------------------------------------------------------- the desk

class Fakes(desk_e2e.Fakes):
    """The member service with the club's members, four terminals and the cloud."""

    def __init__(self, build):
        self.procs = []
        tests = os.path.join(build, "tests")
        self.terminal_ports = []
        for _ in range(TERMINALS):
            found = self.start([os.path.join(tests, "palvex-fake-terminal"), "--port", "0"], r"listening on (\S+)")
            self.terminal_ports.append(int(found.rsplit(":", 1)[1]))
        self.member_url = self.start([os.path.join(tests, "palvex-fake-member-service"), str(MEMBERS)],
                                     r"palvex_base_url=(\S+)")
        self.cloud_url = self.start([os.path.join(tests, "palvex-fake-cloud"), "--port", "0"], r"listening on (\S+)")


def call_in_background(driver, key, name, args=None):
    """Starts a command as the page does and returns at once; see reply_of."""
    driver.execute_script(
        """
        const [key, name, args] = arguments;
        const token = sessionStorage.getItem("palvex.session") || "";
        window.__benchCalls = window.__benchCalls || {};
        window.__benchCalls[key] = null;
        window.palvexInvoke(name, Object.assign({ session_token: token }, args))
          .then((r) => { window.__benchCalls[key] = { reply: r }; },
                (e) => { window.__benchCalls[key] = { rejected: String(e) }; });
        """, key, name, args or {})


def reply_of(driver, key, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = driver.execute_script("return (window.__benchCalls || {})[arguments[0]]", key)
        if done is not None:
            return done
        time.sleep(0.05)
    raise AssertionError(f"{key} did not finish within {timeout} s")


def settings_input(driver, **changes):
    settings = desk_e2e.invoke(driver, "get_settings")["data"]
    for key in ("palvex_token_set", "cloud_token_set"):
        settings.pop(key, None)
    settings.update(palvex_token=None, cloud_token=None)
    settings.update(changes)
    return settings


def first_start(page, fakes):
    """Initial password, the first own one, no wizard; the desk pointed at
    the fakes and the four terminals saved."""
    driver = page.driver
    page.text_shown("Welcome back")
    desk_e2e.past_first_password(page)
    saved = desk_e2e.invoke(driver, "save_settings", {"settings": settings_input(
        driver, palvex_base_url=fakes.member_url, palvex_token="member-token", cloud_api_url=fakes.cloud_url,
        installation_uuid=desk_e2e.INSTALLATION, cloud_token="cloud-token")})
    assert saved["ok"], saved
    for i, port in enumerate(fakes.terminal_ports, start=1):
        device = {"name": f"Door {i}", "ip_address": "127.0.0.1", "protocol": "http", "http_port": port,
                  "https_port": 443, "username": "admin", "password": desk_e2e.TERMINAL_PASSWORD,
                  "location_name": "Reception", "direction": "both", "device_type": "face_terminal"}
        saved = desk_e2e.invoke(driver, "save_device", {"device": device})
        assert saved["ok"], saved
    # The club's members, as a desk that has run for a while holds them.
    synced = desk_e2e.invoke(driver, "sync_now")
    assert synced["ok"], synced


def signed_in_again(page):
    page.text_shown("Welcome back")
    page.type("Password", desk_e2e.NEW_PASSWORD)
    page.click("Sign in")
    page.button("Logout")
    page.text_shown("In the gym now", timeout=60)


def seed_visits(database, visits):
    """The club's history, as bench_retention_purge lays it: every other
    visit 60 days old, three in four of those synced; an upload item per
    visit and a raw event for the first fifth. The pushes of the first
    download count as made, so that the idle desk has no work queued."""
    old_day = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 60 * 86400)) + "T10:00:00+00:00"
    today = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
    conn = sqlite3.connect(database, isolation_level=None)
    conn.execute("BEGIN")
    conn.execute("UPDATE sync_queue SET status = 'done' WHERE queue_type = 'hikvision_member'")
    conn.execute("CREATE TEMP TABLE seq AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                 "SELECT i, i % 2 = 0 AS old, (i % 2 = 1 OR i % 8 != 0) AS synced FROM n", (visits,))
    conn.execute("INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
                 "cloud_sync_status, created_at) SELECT 'visit-' || i, 'check_in', 'allowed', "
                 "CASE WHEN old THEN ?1 ELSE ?2 END, CASE WHEN old THEN ?1 ELSE ?2 END, "
                 "CASE WHEN synced THEN 'synced' ELSE 'pending' END, CASE WHEN old THEN ?1 ELSE ?2 END FROM seq",
                 (old_day, today))
    conn.execute("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, created_at, "
                 "updated_at) SELECT 'visit-' || i, 'cloud_attendance', 'attendance', 'visit-' || i, '{}', "
                 "CASE WHEN synced THEN 'done' ELSE 'pending' END, CASE WHEN old THEN ?1 ELSE ?2 END, "
                 "CASE WHEN old THEN ?1 ELSE ?2 END FROM seq", (old_day, today))
    conn.execute("INSERT INTO device_events(event_uuid, event_type, event_time, cloud_sync_status, created_at) "
                 "SELECT 'raw-' || i, 'access', CASE WHEN old THEN ?1 ELSE ?2 END, "
                 "CASE WHEN synced THEN 'synced' ELSE 'pending' END, CASE WHEN old THEN ?1 ELSE ?2 END "
                 "FROM seq WHERE i < ?3", (old_day, today, visits // 5))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def pending_uploads(data):
    uri = f"file:{os.path.join(data, 'palvex-system.db')}?mode=ro"
    with sqlite3.connect(uri, uri=True, timeout=10) as conn:
        return conn.execute("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'pending'").fetchone()[0]


def old_synced_visits(data):
    cutoff = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 30 * 86400))
    uri = f"file:{os.path.join(data, 'palvex-system.db')}?mode=ro"
    with sqlite3.connect(uri, uri=True, timeout=10) as conn:
        return conn.execute("SELECT COUNT(*) FROM attendance_events WHERE device_event_time < ? "
                            "AND cloud_sync_status = 'synced'", (cutoff,)).fetchone()[0]


def desk_pid(build, home):
    exe = os.path.realpath(os.path.join(build, "palvex-system"))
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != exe:
                continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if f"HOME={home}".encode() in environ.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def thread_names_of(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                names[int(tid)] = comm.read().strip()
        except OSError:
            continue
    return names


# ---------------------------------------------------------------- figures

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def written_mb(pid):
    """What the desk has sent to storage so far (its pages written), in MB."""
    try:
        with open(f"/proc/{pid}/io") as io:
            fields = dict(line.split(": ") for line in io.read().splitlines())
        return int(fields["write_bytes"]) / 1e6
    except (OSError, KeyError, ValueError):
        return float("nan")


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def row(label, values, floor, extra="", written=float("nan")):
    print(f"{label:<34} {written:8.0f} {len(values):6d} {percentile(values, 0.5):8.2f} {percentile(values, 0.99):8.2f} "
          f"{max(values) if values else float('nan'):8.2f}   {percentile(floor, 0.5):7.2f} "
          f"{percentile(floor, 0.99):7.2f} {max(floor) if floor else float('nan'):8.2f}  {extra}", flush=True)


def header():
    print(f"{'phase':<34} {'desk MB':>8} {'scans':>6} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}   "
          f"{'floor':>7} {'p99':>7} {'max':>8}  load average", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--floor":
        return floor_main(sys.argv[2])
    build = os.path.abspath(sys.argv[1])
    downloads = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    visits = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    if not os.environ.get("DISPLAY"):
        ps.skip("no display")
    home = tempfile.mkdtemp(prefix="palvex-bench-acks-")
    data = os.path.join(home, "share", "com.palvex.system")
    fakes = Fakes(build)
    try:
        # First start: sign-in, settings, terminals; then the club's visits
        # are laid into the closed database.
        driver = desk_e2e.desk(build, home)
        try:
            page = ps.Page(driver, ps.output_dir("bench-desk-acknowledgements"), timeout=60)
            driver.set_window_size(*ps.SIZES[0])
            first_start(page, fakes)
        finally:
            desk_e2e.close(driver)
        time.sleep(1)
        started = time.monotonic()
        seed_visits(os.path.join(data, "palvex-system.db"), visits)
        print(f"club: {visits:,} visits laid in {time.monotonic() - started:.1f} s; {MEMBERS:,} members x "
              f"{TERMINALS} terminals from the fake member service", flush=True)

        driver = desk_e2e.desk(build, home)
        floor = scanner = None
        try:
            page = ps.Page(driver, ps.output_dir("bench-desk-acknowledgements"), timeout=60)
            driver.set_window_size(*ps.SIZES[0])
            signed_in_again(page)
            pid = desk_pid(build, home)
            # The start-up's own sync cycle uploads the visits the cloud lacks
            # (125,000 of the club's); the idle desk is the one after it.
            started = time.monotonic()
            while pending_uploads(data) > 0 and time.monotonic() - started < 600:
                time.sleep(1)
            print(f"visits uploaded to the fake cloud after start: {time.monotonic() - started:.0f} s", flush=True)
            time.sleep(3)
            floor = Floor(os.path.join(data, "bench-floor.db"))
            scanner = Scanner()
            header()

            begin, wrote = time.monotonic(), written_mb(pid)
            time.sleep(20)
            end = time.monotonic()
            row("idle desk", scanner.between(begin, end), floor.between(begin, end), load_average(),
                written_mb(pid) - wrote)

            trace_path = os.environ.get("PALVEX_BENCH_TRACE")
            tracer = None
            if trace_path and pid:
                tracer = subprocess.Popen(["strace", "-f", "-tt", "-T", "-y", "-o", trace_path, "-e",
                                           "trace=accept4,recvfrom,sendto,fdatasync,fsync", "-p", str(pid)],
                                          stderr=subprocess.DEVNULL, preexec_fn=desk_e2e.end_with_parent)
                time.sleep(1)
            all_scans, all_floor = [], []
            for run in range(downloads):
                begin, wrote = time.monotonic(), written_mb(pid)
                call_in_background(driver, f"download{run}", "sync_now")
                done = reply_of(driver, f"download{run}", 600)
                end = time.monotonic()
                assert "reply" in done and done["reply"]["ok"], done
                scans, floors = scanner.between(begin, end), floor.between(begin, end)
                all_scans += scans
                all_floor += floors
                kind = "inserts" if run == 0 else "unchanged"
                row(f"download {run + 1} ({kind}, {end - begin:.1f} s)", scans, floors, load_average(),
                    written_mb(pid) - wrote)
                time.sleep(3)
            if downloads > 1:
                row("all downloads", all_scans, all_floor)

            begin, wrote = time.monotonic(), written_mb(pid)
            call_in_background(driver, "purge", "save_settings",
                               {"settings": settings_input(driver, attendance_retention_days=30)})
            done = reply_of(driver, "purge", 900)
            assert "reply" in done and done["reply"]["ok"], done
            # Until the old visits the cloud holds are gone, whether the
            # purge ran inside the command or goes on behind it.
            while old_synced_visits(data) > 0 and time.monotonic() - begin < 900:
                time.sleep(0.5)
            end = time.monotonic()
            row(f"purge ({end - begin:.1f} s)", scanner.between(begin, end), floor.between(begin, end),
                load_average(), written_mb(pid) - wrote)
            with sqlite3.connect(f"file:{os.path.join(data, 'palvex-system.db')}?mode=ro", uri=True) as conn:
                left = conn.execute("SELECT COUNT(*) FROM attendance_events").fetchone()[0]
            print(f"  visits left after the purge: {left:,}")
            if tracer:
                thread_names = thread_names_of(pid)
                tracer.terminate()
                tracer.wait(timeout=30)
                ack_stages.report(trace_path, 6, thread_names)
            failed = scanner.failed
            print(f"scans not answered 200: {len(failed)}" + (f" (first: {failed[0]})" if failed else ""))
            print(f"cores: {os.cpu_count()}")
        finally:
            if scanner:
                scanner.stop()
            if floor:
                floor.stop()
            desk_e2e.close(driver)
    finally:
        fakes.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
