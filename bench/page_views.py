#!/usr/bin/env python3
"""The dashboard's refresh, the members view's search keystroke and the member
list's way over the command bridge in the real desk window, driven through WebKitWebDriver, on a club-sized database (the
20,000 members and 1,000,000 visits that bench_visit_commands generates; run it
with PALVEX_BENCH_KEEP_DB=PATH to keep its database).

Each figure is command plus render: from the start of the page's own command
call (dashboard) or from the key press (search) until the reply is drawn, i.e.
the view's update has run and the layout is done. The page's bridge function is
wrapped from the test to see when a command starts and ends; nothing in the
page is changed for the measurement.

    xvfb-run -a bench/page_views.py BUILD_DIR DATABASE [rounds]

Run it in a network namespace of its own (tests/page/in_private_network.sh)
so that the desk's listener and polls meet nothing else."""
import json
import os
import shutil
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "page"))
import page_support as ps  # noqa: E402
import desk_e2e_test as desk_e2e  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

USER, PASSWORD = "palvex", "bench-password"  # the user that bench_visit_commands signs in with

# The bridge cannot be wrapped (it is read-only), so the script watches the
# page: a view's timer callbacks (setInterval wrapped before the view opens)
# and key presses mark the start, and the first change of the watched part of
# the page after it marks the drawn reply. Each measured step changes what is
# shown (a new scan, a narrower search), so every reply leaves a mark; a
# search whose first rows stay the same still changes the table's row count.
WATCH = """
window.__bench = { ticks: [], keys: [], marks: [] };
const realSetInterval = window.setInterval.bind(window);
let registered = 0;
window.setInterval = (fn, ms, ...rest) => {
  const index = registered++;
  return realSetInterval(() => { window.__bench.ticks.push([index, performance.now()]); fn(); }, ms, ...rest);
};
document.addEventListener("keydown", () => window.__bench.keys.push(performance.now()), true);
window.__benchWatch = (css) => {
  const el = document.querySelector(css);
  new MutationObserver(() => { void document.body.offsetHeight; window.__bench.marks.push(performance.now()); })
    .observe(el, { subtree: true, childList: true, characterData: true, attributes: true,
                   attributeFilter: ["aria-rowcount"] });
};
"""


CALLS = """
const [rounds, done] = arguments;
(async () => {
  const token = sessionStorage.getItem("palvex.session") || "";
  const out = { list: [], small: [], file: [] };
  for (let i = 0; i < rounds; i++) {
    let t = performance.now();
    const reply = await window.palvexInvoke("list_members", { session_token: token, search: "", filter: "" });
    if (!reply.ok || reply.data.length !== 20000) throw new Error("unexpected list");
    out.list.push(performance.now() - t);
    t = performance.now();
    await window.palvexInvoke("current_session", { session_token: token });
    out.small.push(performance.now() - t);
    t = performance.now();
    await (await fetch("/favicon.svg", { cache: "no-store" })).text();
    out.file.push(performance.now() - t);
  }
  return out;
})().then(done, (e) => done({ error: String(e) }));
"""


def bench(driver):
    return driver.execute_script("return window.__bench")


def first_after(marks, start, before=None):
    later = [m for m in marks if m >= start and (before is None or m < before)]
    return later[0] - start if later else None


def post_scan(serial, employee_no):
    """One granted face scan, as a terminal at 127.0.0.1 sends it to the listener."""
    body = json.dumps({"ipAddress": "127.0.0.1", "dateTime": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
                       "eventType": "AccessControllerEvent",
                       "AccessControllerEvent": {"serialNo": serial, "employeeNoString": str(employee_no),
                                                 "majorEventType": 5, "subEventType": 75, "currentVerifyMode": "face"}})
    with socket.create_connection(("127.0.0.1", 18787), timeout=10) as conn:
        conn.sendall(f"POST / HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n{body}".encode())
        conn.recv(4096)


def row(label, values, extra=""):
    print(f"{label:<52} {min(values):9.1f} {statistics.median(values):9.1f} {max(values):9.1f} {extra}")


def main():
    build, database = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    home = desk_e2e.home_with_database(database)
    driver = desk_e2e.desk(build, home)
    try:
        page = ps.Page(driver, ps.output_dir("bench-page-views"), timeout=120)
        driver.set_window_size(*ps.SIZES[0])
        desk_e2e.sign_in_to_dashboard(page, USER, PASSWORD)
        page.click("Members")
        page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".members-table tbody tr.clickable"), "the member rows")
        rendered = len(driver.find_elements(By.CSS_SELECTOR, ".members-table tbody tr.clickable"))

        # Dashboard: before each refresh a new scan reaches the listener, so
        # the refresh redraws the day's counts.
        driver.execute_script(WATCH)
        page.click("Dashboard")
        page.text_shown("Recent activity")
        driver.execute_script("window.__benchWatch('.dashboard-metrics')")
        time.sleep(1)
        refresh = []
        for i in range(rounds):
            # The view's own 4 s timer is the first one set after the watch.
            before = len([t for t in bench(driver)["ticks"] if t[0] == 0])
            post_scan(990000 + i, 1 + (i * 37) % 20000)
            deadline = time.time() + 12
            while time.time() < deadline and len([t for t in bench(driver)["ticks"] if t[0] == 0]) <= before:
                time.sleep(0.2)
            time.sleep(1.5)
            state = bench(driver)
            start = [t[1] for t in state["ticks"] if t[0] == 0][-1]
            took = first_after(state["marks"], start)
            if took is not None:
                refresh.append(took)
        print(f"{'run':<52} {'best':>9} {'median':>9} {'max':>9} (ms)")
        if refresh:
            row(f"dashboard refresh, command plus render ({len(refresh)} refreshes)", refresh)

        # Members: each measured key press narrows or widens the list.
        page.click("Members")
        page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".members-table tbody tr.clickable"), "the member rows")
        driver.execute_script("window.__benchWatch('.members .panel')")
        search = page.find(".members-search")
        search.send_keys("Member ")
        time.sleep(2)
        steps = []
        for _ in range(max(1, rounds // 8)):
            for key, label in [("1", "11,111"), ("2", "1,111"), ("3", "111"), ("4", "11"),
                               ("\ue003", "111"), ("\ue003", "1,111"), ("\ue003", "11,111"), ("\ue003", "20,000")]:
                keys_before = len(bench(driver)["keys"])
                search.send_keys(key)
                time.sleep(1.2)
                state = bench(driver)
                start = state["keys"][keys_before]
                took = first_after(state["marks"], start)
                if took is not None:
                    steps.append((label, took))
            # Emptying the search from "Member 1": the whole list, with no
            # search at all (from "Member " the rows would not change).
            search.send_keys("1")
            time.sleep(1.5)
            # The text is selected from the script, so that one key press
            # (not a chord, each of whose keys touches the session first)
            # empties it.
            driver.execute_script("arguments[0].select()", search)
            keys_before = len(bench(driver)["keys"])
            search.send_keys(Keys.BACKSPACE)
            time.sleep(1.5)
            state = bench(driver)
            took = first_after(state["marks"], state["keys"][keys_before]) if len(state["keys"]) > keys_before else None
            if took is not None:
                steps.append(("no search", took))
            search.send_keys("Member ")
            time.sleep(2)
        for label in ["no search", "20,000", "11,111", "1,111", "111", "11"]:
            values = [t for l, t in steps if l == label]
            if values:
                what = "search emptied, all 20,000" if label == "no search" else f"search keystroke to {label} matches"
                row(f"{what}, key to drawn", values)
        print(f"member rows in the page for 20,000 members: {rendered}")

        # The list's way alone, from the page's call to the parsed envelope,
        # beside a small command's round trip and a small file fetched from
        # the page's own scheme (what a large reply's one fetch adds).
        calls = driver.execute_async_script(CALLS, rounds)
        row("list_members of all 20,000 in the page, call to envelope", calls["list"])
        row("current_session in the page, call to envelope", calls["small"])
        row("a small file fetched from the page's scheme", calls["file"])
    finally:
        desk_e2e.close(driver)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
