#!/usr/bin/env python3
"""The staff's dashboard, members and attendance views end to end in the real
desk window, driven through WebKitWebDriver, against the fake terminal and
member service, with the set-up (fakes, desk, command calls) of
desk_e2e_test.py:

- dashboard: a scan posted to the event listener shows in "Recent activity"
  and "In the gym now" within one refresh; the hourly panel's presets and
  day arrows;
- members: the search and the filters, the member view, "Sync member to
  device" against the fake terminal, the visit history with its paging and
  its export through the save dialog;
- attendance: the filters, the paging, the removal confirmation and the
  export through the real save dialog (driven with xdotool);
- screenshots of each view at 1,360 x 880 and 1,100 x 720 in the run's
  output folder.

A flow whose commands this desk does not handle yet is skipped with the
command's name. The terminal listens on its standard port 80 and the
listener on 18787, so the run needs a private network namespace: run it
through in_private_network.sh. Usage: staff_views_e2e_test.py BUILD_DIR"""
import csv
import datetime
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_support as ps  # noqa: E402
import desk_e2e_test as desk_e2e  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

PASSWORD = "front-desk-secret-3"
TERMINAL_PASSWORD = "Terminal-Pass1"
LISTENER_PORT = 18787
MEMBERS = 12
HISTORY_MEMBER = 3  # palvex_user_id of the member with many days of visits
HISTORY_DAYS = 12


class Skipped(Exception):
    pass


def require(driver, *commands):
    for command in commands:
        if not desk_e2e.handles(driver, command):
            raise Skipped(f"this desk does not handle {command} yet")


def ok(reply):
    assert isinstance(reply, dict) and reply.get("ok"), reply
    return reply["data"]


def sign_in(page):
    """Sign-in, the forced change and "Skip for now": the layout."""
    page.text_shown("Welcome back")
    desk_e2e.past_first_password(page, PASSWORD)


def set_up_desk(driver, fakes):
    """The member service and the fake terminal saved, the members synced."""
    settings = ok(desk_e2e.invoke(driver, "get_settings"))
    settings.update(palvex_base_url=fakes.member_url, palvex_token="member-token", cloud_token=None)
    for key in ("palvex_token_set", "cloud_token_set"):
        settings.pop(key, None)
    ok(desk_e2e.invoke(driver, "save_settings", {"settings": settings}))
    require(driver, "save_device")
    ok(desk_e2e.invoke(driver, "save_device", {"device": {
        "name": "Reception Entrance", "ip_address": "127.0.0.1", "protocol": "http", "http_port": 80,
        "https_port": 443, "username": "admin", "password": TERMINAL_PASSWORD, "location_name": "Reception",
        "device_type": "face_terminal", "direction": "both"}}))
    ok(desk_e2e.invoke(driver, "sync_now"))
    devices = ok(desk_e2e.invoke(driver, "list_devices"))
    assert len(devices) == 1, devices
    return devices[0]["id"]


def post_scan(serial, employee_no, when):
    """One access event to the desk's listener, as the terminal sends it."""
    body = json.dumps({
        "ipAddress": "127.0.0.1", "dateTime": when.isoformat(timespec="seconds"), "eventType": "AccessControllerEvent",
        "AccessControllerEvent": {"serialNo": serial, "employeeNoString": str(employee_no), "majorEventType": 5,
                                  "subEventType": 75, "currentVerifyMode": "face", "name": ""}})
    request = (f"POST /palvex/event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body.encode())}\r\n\r\n{body}").encode()
    with socket.create_connection(("127.0.0.1", LISTENER_PORT), timeout=10) as conn:
        conn.sendall(request)
        answer = conn.recv(4096)
    assert answer.startswith(b"HTTP/1.1 200"), answer


def post_history():
    """The history member came on each of the last days, today included
    (after the dashboard flow, which starts from an empty day)."""
    start = now_local() - datetime.timedelta(minutes=1)
    for day in range(HISTORY_DAYS):
        post_scan(8000 + day, HISTORY_MEMBER, start - datetime.timedelta(days=day))


def now_local():
    return datetime.datetime.now().astimezone().replace(microsecond=0)


def nav(page, name):
    page.wait(lambda d: ps.first_shown(d.find_elements(By.XPATH, f"//nav//*[normalize-space(.)={ps.quote(name)}]")),
              f"sidebar entry {name}").click()


def rows(page, css="table.table tbody tr:not(.members-spacer)"):
    return [r for r in page.driver.find_elements(By.CSS_SELECTOR, css) if r.is_displayed()]


def text_of(page, css):
    """The text inside an element, whether or not it is scrolled into view."""
    return page.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.innerText : '';", css)


def range_line(page):
    return text_of(page, ".dashboard-range")


def dashboard_flow(page):
    driver = page.driver
    require(driver, "get_dashboard", "hourly_occupancy")
    nav(page, "Dashboard")
    page.text_shown("In the gym now")
    page.text_shown("No visits yet")
    assert page.find(".dashboard-occupancy-count").text == "0"

    # A granted scan of Member 1 posted to the listener: one refresh later
    # (4 s) it is in the recent list and on site.
    post_scan(9001, 1, now_local())
    page.wait(lambda d: "Member 1" in text_of(page, ".dashboard-recent"), "the scan in Recent activity", 12)
    recent = text_of(page, ".dashboard-recent")
    assert "Check in" in recent, recent
    page.wait(lambda d: text_of(page, ".dashboard-occupancy-count") == "1", "one member in the gym", 12)
    occupancy = text_of(page, ".dashboard-occupancy")
    assert "Member 1" in occupancy and "member on site" in occupancy and "In since" in occupancy, occupancy

    # The hourly panel: presets and the day arrows.
    today = datetime.date.today()
    assert range_line(page) == today.isoformat(), range_line(page)
    page.click("Last 7 days")
    week = f"{(today - datetime.timedelta(days=6)).isoformat()} → {today.isoformat()} · 7 days"
    page.wait(lambda d: range_line(page) == week, "the week's range line")
    page.text_shown("Across several days, a member who came twice counts twice.")
    assert not page.driver.find_element(By.XPATH, "//button[@aria-label='Previous day']").is_enabled()
    page.click("Today")
    page.wait(lambda d: range_line(page) == today.isoformat(), "today's range line")
    assert not page.driver.find_element(By.XPATH, "//button[@aria-label='Next day']").is_enabled()
    page.click("Previous day")
    yesterday = (today - datetime.timedelta(days=1)).isoformat()
    page.wait(lambda d: range_line(page) == yesterday, "yesterday's range line")
    assert "selected" in page.button("Yesterday").get_attribute("class")
    page.click("Next day")
    page.wait(lambda d: range_line(page) == today.isoformat(), "back to today")
    page.shots("dashboard")


def members_flow(page, device_id):
    driver = page.driver
    require(driver, "list_members", "get_member", "member_day_history")
    nav(page, "Members")
    page.text_shown("This list is the local cache used at the door.")
    page.wait(lambda d: len(rows(page)) == MEMBERS, f"{MEMBERS} member rows")
    page.shots("members")

    search = page.find(".members-search")
    search.send_keys("Member 1")
    # Member 1, 10, 11 and 12 match the typed prefix.
    page.wait(lambda d: len(rows(page)) == 4, "four members for 'Member 1'")
    search.send_keys("1")
    page.wait(lambda d: len(rows(page)) == 1 and "Member 11" in rows(page)[0].text, "Member 11 alone")
    for _ in range(3):
        search.send_keys(Keys.BACKSPACE)
    page.wait(lambda d: len(rows(page)) == MEMBERS, "every member again")
    page.click("Access denied")
    page.text_shown("No members match")
    page.click("Active")
    page.wait(lambda d: len(rows(page)) == MEMBERS, "every member active")
    page.click("All")
    page.wait(lambda d: len(rows(page)) == MEMBERS, "the whole list")

    # The member view of the member with a history.
    search.send_keys(Keys.CONTROL, "a")
    search.send_keys(Keys.BACKSPACE)
    search.send_keys(f"Member {HISTORY_MEMBER}")
    page.wait(lambda d: len(rows(page)) == 1, f"Member {HISTORY_MEMBER} alone")
    rows(page)[0].find_element(By.CSS_SELECTOR, ".members-name").click()
    page.text_shown(f"Palvex {HISTORY_MEMBER}")
    page.text_shown("Door permissions on the terminal")
    page.text_shown("Palvex access rules stay authoritative. Biometric templates are kept either way.")
    assert not page.driver.find_element(By.XPATH, "//button[normalize-space(.)='Disable access']").is_enabled()
    if desk_e2e.handles(driver, "sync_member_to_device"):
        page.click("Sync member to device")
        page.text_shown("Member sent to the device.")
        page.wait(lambda d: "Synced" in text_of(page, ".member-terminal"), "the terminal row synced")
        page.click("Enable access")
        page.text_shown("Access enabled on the device.")
        page.wait(lambda d: "Enabled" in text_of(page, ".member-terminal"), "access enabled")
    else:
        print("NOTE: this desk does not handle sync_member_to_device yet; the push was left out")
    page.shots("member")

    page.click("Visit history")
    page.text_shown("One row per day")
    page.wait(lambda d: "Showing 1–" in text_of(page, ".member-history"), "the history's range line")
    history = text_of(page, ".member-history")
    assert f"Showing 1–{HISTORY_DAYS} of {HISTORY_DAYS} days" in history, history
    assert "selected" in page.button("All kept").get_attribute("class")
    pick_page_size(page, ".member-history", 10)
    page.wait(lambda d: f"Showing 1–10 of {HISTORY_DAYS} days" in text_of(page, ".member-history"), "page 1 of 2")
    page.click("2")
    page.wait(lambda d: f"Showing 11–{HISTORY_DAYS} of {HISTORY_DAYS} days" in text_of(page, ".member-history"), "page 2")
    page.click("Last 7 days")
    page.wait(lambda d: "Showing 1–7 of 7 days" in text_of(page, ".member-history"), "the last seven days")
    page.shots("member-history")
    page.click("All kept")
    page.wait(lambda d: f"of {HISTORY_DAYS} days" in text_of(page, ".member-history"), "every kept day")
    saved = export_through_dialog(page, "Export CSV", f"palvex-member-{HISTORY_MEMBER}-visits.csv")
    if saved is not None:
        page.text_shown(f"Saved {HISTORY_DAYS} days.")
        lines = list(csv.reader(io.StringIO(saved.lstrip("\ufeff"))))
        assert lines[0][:3] == ["Date", "Member", "Palvex ID"], lines[0]
        assert len(lines) == HISTORY_DAYS + 1, len(lines)
    page.click("Back to members")
    page.text_shown("This list is the local cache used at the door.")


def pick_page_size(page, scope, size):
    select = page.find(f"{scope} .pager-size select")
    select.find_element(By.XPATH, f".//option[@value='{size}']").click()


def attendance_flow(page):
    driver = page.driver
    require(driver, "list_attendance", "delete_attendance")
    nav(page, "Attendance")
    page.text_shown("matching visit")
    # Today: Member 1's scan and the history member's scan of today.
    page.wait(lambda d: len(rows(page)) == 2, "today's two visits")
    page.text_shown("2 matching visits.")
    page.shots("attendance")

    page.click("Last 30 days")
    total = 2 + HISTORY_DAYS - 1
    page.text_shown(f"{total} matching visits.")
    pick_page_size(page, ".attendance", 25)
    page.wait(lambda d: f"Showing 1–{total} of {total}" in text_of(page, ".pager-range"), "one page")
    page.type("Member", f"Member {HISTORY_MEMBER}")
    page.text_shown(f"{HISTORY_DAYS} matching visits.")
    page.field("Event").find_element(By.XPATH, ".//option[@value='denied']").click()
    page.text_shown("Nothing in this range")
    page.field("Event").find_element(By.XPATH, ".//option[@value='check_in']").click()
    page.text_shown(f"{HISTORY_DAYS} matching visits.")
    page.click("Clear filters")
    page.text_shown("2 matching visits.")

    # Removal: Cancel keeps the visit; "Remove visit" removes it.
    page.click("Remove visit for Member 1")
    page.text_shown("Remove this visit?")
    page.text_shown("This removes the visit from the local desk. It cannot be undone from here.")
    page.shot("attendance-remove")
    page.click("Cancel")
    page.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, ".dialog"), "the dialog closed")
    assert len(rows(page)) == 2
    page.click("Remove visit for Member 1")
    page.click("Remove visit")
    page.text_shown("Visit removed.")
    page.text_shown("1 matching visit.")
    assert len(rows(page)) == 1

    saved = export_through_dialog(page, "Export CSV", f"palvex-attendance_{datetime.date.today().isoformat()}_to_{datetime.date.today().isoformat()}.csv")
    if saved is not None:
        page.text_shown("Saved 1 visit.")
        lines = list(csv.reader(io.StringIO(saved.lstrip("\ufeff"))))
        assert lines[0] == ["Time", "Member", "Palvex ID", "Device", "Event", "Verification", "Result", "Reason", "Cloud sync"], lines[0]
        assert lines[1][1] == f"Member {HISTORY_MEMBER}" and lines[1][4] == "Check in", lines[1]


def export_through_dialog(page, button, expected_name):
    """Presses the export button and answers the desk's save dialog with
    xdotool: the file name typed, Enter. Gives the saved text, or None when
    this desk cannot save files yet."""
    if not desk_e2e.handles(page.driver, "save_csv_file"):
        print("NOTE: this desk does not handle save_csv_file yet; the export through the dialog was left out")
        return None
    if not shutil.which("xdotool"):
        print("NOTE: xdotool is missing; the export through the dialog was left out")
        return None
    target = os.path.join(tempfile.mkdtemp(prefix="palvex-export-"), expected_name)
    page.click(button)
    window = None
    deadline = time.time() + 20
    while time.time() < deadline and not window:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Export CSV$"], capture_output=True, text=True)
        window = found.stdout.split()[-1] if found.stdout.split() else None
        time.sleep(0.3)
    assert window, "the save dialog did not open"
    time.sleep(0.8)
    # The suggested name is selected in the name field; the typed path takes
    # its place. Keys go to the focused window: GTK ignores sent events.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=False)
    subprocess.run(["xdotool", "type", "--delay", "20", target], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    deadline = time.time() + 20
    while time.time() < deadline and not os.path.exists(target):
        time.sleep(0.2)
    assert os.path.exists(target), "the export was not written"
    time.sleep(0.3)
    with open(target, encoding="utf-8", newline="") as f:
        return f.read()


def main():
    build = os.path.abspath(sys.argv[1])
    desk_e2e.require_window()
    out = ps.output_dir("staff-views-e2e")
    home = tempfile.mkdtemp(prefix="palvex-views-")
    fakes = desk_e2e.Fakes(build)
    passed, skipped = 0, []
    try:
        driver = desk_e2e.desk(build, home)
        try:
            page = ps.Page(driver, out)
            sign_in(page)
            try:
                device_id = set_up_desk(driver, fakes)
            except Skipped as reason:
                ps.skip(str(reason))
            for name, flow in (("dashboard", dashboard_flow), ("members", lambda p: members_flow(p, device_id)),
                               ("attendance", attendance_flow)):
                if name == "members":
                    post_history()
                try:
                    flow(page)
                    passed += 1
                except Skipped as reason:
                    print(f"SKIPPED {name}: {reason}")
                    skipped.append(name)
        finally:
            desk_e2e.close(driver)
    finally:
        fakes.stop()
        shutil.rmtree(home, ignore_errors=True)
    print(f"screenshots in {out}")
    print(f"{passed} passed, 0 failed" + (f", {len(skipped)} skipped" if skipped else ""))


if __name__ == "__main__":
    main()
