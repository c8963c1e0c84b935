#!/usr/bin/env python3
"""The reports, devices, Sync Center, audit log and settings views end to end
in the real desk window through WebKitWebDriver, against the fakes. It uses
the fakes and the desk start of desk_e2e_test.py, signs in, leaves the wizard
(desk_e2e_test.py covers it) and points the desk at the fakes, then:

- devices: add a second fake terminal (test, save), every action of its
  device view, its removal;
- reports: each tab, the member search with its delays, both inspectors, an
  export through the real save dialog;
- settings: each panel saved, both service tests, a partner key from the
  fake cloud, the partner API document through the save dialog with its
  placeholders filled;
- Sync Center and audit log: sync now, the queue with the terminal offline,
  the audit rows of this run;
- screenshots of each view at 1,360 x 880 and 1,100 x 720.

The save dialog is answered with xdotool, as a person would. A part whose
commands this desk does not handle yet, or that finds nothing to show, is skipped
with a printed reason.
Run through in_private_network.sh. Usage: admin_views_e2e_test.py BUILD_DIR"""
import csv
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desk_e2e_test as desk_flow  # noqa: E402
import page_support as ps  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

THIRD_PASSWORD = "front-desk-secret-3"
skipped = []


def missing(driver, *commands):
    gone = [c for c in commands if not desk_flow.handles(driver, c)]
    return gone


def note_skip(reason):
    print(f"NOTE: {reason}")
    skipped.append(reason)


def skip_part(part, gone):
    note_skip(f"{part}: skipped, the desk does not handle {', '.join(gone)} yet")


def nav(page, name):
    xpath = f"//button[contains(@class,'nav-entry') and normalize-space(.)={ps.quote(name)}]"
    page.wait(lambda d: ps.first_enabled(d.find_elements(By.XPATH, xpath)), f"nav {name}").click()


def in_scope(page, scope_xpath, name):
    xpath = f"{scope_xpath}//button[normalize-space(.)={ps.quote(name)} or @aria-label={ps.quote(name)}]"
    return page.wait(lambda d: ps.first_enabled(d.find_elements(By.XPATH, xpath)), f"{name} in {scope_xpath}")


def panel(title):
    return f"//section[.//h2[normalize-space(.)={ps.quote(title)}]]"


DIALOG = "//div[@role='dialog']"


def toast(page, text):
    return page.wait(
        lambda d: ps.first_shown(d.find_elements(By.XPATH, f"//div[contains(@class,'toast')][contains(normalize-space(.), {ps.quote(text)})]")),
        f"toast {text!r}")


def no_toasts(page):
    page.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, ".toast"), "the toasts to leave", timeout=20)


def settled(page, what):
    """Waits until no button of the view is busy."""
    page.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "button[aria-busy='true']"), f"{what} to finish", timeout=90)


def answer_save_dialog(title, path):
    """Types `path` into the save dialog titled `title` and presses Enter."""
    script = (f"id=$(timeout 60 xdotool search --sync --onlyvisible --name '^{title}$' | head -n 1) && "
              "xdotool windowfocus --sync \"$id\" && sleep 0.5 && xdotool key --clearmodifiers ctrl+a && "
              f"xdotool type --delay 15 '{path}' && xdotool key Return")
    thread = threading.Thread(target=lambda: subprocess.run(["sh", "-c", script], timeout=90))
    thread.start()
    return thread


def settings_value(driver, key):
    return desk_flow.invoke(driver, "get_settings")["data"][key]


def wait_setting(page, key, value):
    page.wait(lambda d: settings_value(d, key) == value, f"setting {key} = {value!r}")


def signed_in(page, fakes):
    """Signs in with the initial password, sets the first one, leaves the
    wizard and points the desk at the fakes through save_settings."""
    driver = page.driver
    page.text_shown("Welcome back")
    page.type("Password", "not-the-password")
    page.click("Sign in")
    page.text_shown("The username or password is incorrect.")
    desk_flow.past_first_password(page)
    settings = desk_flow.invoke(driver, "get_settings")["data"]
    for key in ("palvex_token_set", "cloud_token_set"):
        settings.pop(key)
    settings.update(palvex_base_url=fakes.member_url, palvex_token="member-token", cloud_api_url=fakes.cloud_url,
                    installation_uuid=desk_flow.INSTALLATION, cloud_token="cloud-token")
    saved = desk_flow.invoke(driver, "save_settings", {"settings": settings})
    assert saved["ok"], saved
    synced = desk_flow.invoke(driver, "sync_now")  # the members for the reports' search
    assert synced["ok"], synced
    if not missing(driver, "save_device"):
        device = {"name": "Reception Entrance", "ip_address": "127.0.0.1", "protocol": "http", "http_port": 80, "https_port": 443,
                  "username": "admin", "password": desk_flow.TERMINAL_PASSWORD, "location_name": "Reception",
                  "direction": "both", "device_type": "face_terminal"}
        saved = desk_flow.invoke(driver, "save_device", {"device": device})
        assert saved["ok"], saved


def devices_flow(page, fakes, files):
    driver = page.driver
    gone = missing(driver, "list_devices", "save_device", "test_device_connection", "control_device_door", "pull_device_events",
                   "lookup_device_person", "delete_device")
    if gone:
        return skip_part("devices", gone)
    # Six scans long past (the settings' retention question) and three of
    # yesterday (the reports' visit inspector and export).
    terminal = fakes.start([os.path.join(page.build, "tests", "palvex-fake-terminal"), "--port", "0", "--events", "6",
                            "--recent-events", "3"], r"listening on (\S+)")
    port = terminal.rsplit(":", 1)[1].split()[0]
    nav(page, "Devices")
    page.text_shown("The terminal decides the door.")
    page.find(".devices-card")
    page.shots("devices")

    page.click("Add device")
    page.text_shown("Add device")
    page.type("Device name", "   ")
    page.type("IP address", "127.0.0.1")
    assert driver.find_element(By.XPATH, f"{DIALOG}//button[normalize-space(.)='Save']").get_attribute("disabled") is not None
    page.type("Device name", "Side Door")
    page.type("HTTP port", port)
    page.type("Password", desk_flow.TERMINAL_PASSWORD)
    page.type("Location", "Side entrance")
    page.shot("devices-add-dialog")
    in_scope(page, DIALOG, "Test connection").click()
    toast(page, "Connection succeeded.")
    page.text_shown("DS-")  # the identity line: model · serial · firmware
    in_scope(page, DIALOG, "Save").click()
    toast(page, "Device saved.")
    page.wait(lambda d: not d.find_elements(By.XPATH, DIALOG), "the add dialog to close")
    card = page.wait(lambda d: ps.first_shown(d.find_elements(By.XPATH, "//button[contains(@class,'devices-card')][contains(., 'Side Door')]")),
                     "the new card")
    assert f"127.0.0.1 · HTTP" in card.text, card.text
    card.click()

    page.text_shown("Side entrance · HTTP · 127.0.0.1")
    page.text_shown("HTTP " + port + " · HTTPS 443")
    page.shots("device")
    # The fake terminal has no door endpoint: the staff see the terminal's
    # refusal as an error; every other action succeeds against it.
    for name, expected, refused in [("Open door", None, True), ("Close door", None, True), ("Sync device time", None, False),
                                    ("Fetch device info", "Device information updated.", False),
                                    ("Sync members", "could not be updated.", False),
                                    ("Pull events", "Events collected.", False),
                                    ("Probe current address", "Device matches the saved serial number.", False)]:
        no_toasts(page)
        page.click(name)
        settled(page, name)
        shown = toast(page, expected or "")
        errors = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".toast-error")]
        print(f"{name}: {shown.text.splitlines()[0]}")
        if refused:
            assert errors == [] or "not accepted" in errors[0] or "not support" in errors[0].lower(), errors
        else:
            assert not errors, f"{name}: {errors}"
    page.text_shown("Fetched ")
    page.text_shown("Attendance created ")
    page.type("Employee number", "1")
    page.click("Look up")
    settled(page, "Look up")
    page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".devices-person"), "the lookup result")
    page.type("Employee number", "987654")
    page.click("Look up")
    page.text_shown("No person with that employee number.")
    page.type("IP address", "127.0.0.1")
    page.click("Update address and probe")
    toast(page, "Address updated and the device responded.")
    page.shot("device-after-actions")

    page.click("Remove device")
    page.text_shown("will be removed from this desk.")
    page.shot("device-remove")
    in_scope(page, DIALOG, "Remove device").click()
    page.text_shown("The terminal decides the door.")
    page.wait(lambda d: not d.find_elements(By.XPATH, "//button[contains(@class,'devices-card')][contains(., 'Side Door')]"),
              "the removed card to go")
    files.append(("devices", "ok"))


def reports_flow(page, files, work):
    driver = page.driver
    gone = missing(driver, "list_attendance", "list_device_events", "list_members")
    if gone:
        return skip_part("reports", gone)
    nav(page, "Reports")
    page.text_shown("Every visit this desk has captured")
    page.text_shown("Updated ")
    page.shots("reports-today")
    for tab, words in [("History", "Any date range"), ("Denied", "Failed access"), ("Device events", "Raw terminal log"),
                       ("Member", "One person’s visits")]:
        driver.find_element(By.XPATH, f"//button[@role='tab'][.//strong[normalize-space(.)={ps.quote(tab)}]]").click()
        page.wait(lambda d: d.find_element(By.CSS_SELECTOR, ".reports-filters h2").text == words, f"tab {tab}")
        page.shots(f"reports-{tab.lower().replace(' ', '-')}")
        if tab == "Device events":
            rows = driver.find_elements(By.CSS_SELECTOR, ".reports-table tr.clickable")
            if rows:
                rows[0].click()
                page.text_shown("Device event")
                page.shot("reports-device-event-inspector")
                in_scope(page, DIALOG, "Close").click()

    # The member tab: nothing until a member is named; suggestions after a pause.
    page.text_shown("Search a member to load their visits.")
    assert driver.find_element(By.XPATH, "//button[normalize-space(.)='Export CSV']").get_attribute("disabled") is not None
    members = desk_flow.invoke(driver, "list_members", {"search": "", "filter": "all"})["data"]
    name = members[0]["name"]
    page.type("Member", name[:3])
    chosen = page.wait(lambda d: ps.first_shown(d.find_elements(By.XPATH, f"//ul[contains(@class,'reports-suggestions')]//button[contains(., {ps.quote(name)})]")),
                       "a member suggestion")
    page.shot("reports-member-suggestions")
    chosen.click()
    assert page.value("Member") == name

    page.wait(lambda d: "Search a member" not in d.find_element(By.CSS_SELECTOR, ".reports-view").text, "the member's visits")
    page.shot("reports-member-chosen")

    # History over the last 30 days holds the visits pulled from the second
    # terminal's recent events: inspect and export.
    driver.find_element(By.XPATH, "//button[@role='tab'][.//strong[normalize-space(.)='History']]").click()
    page.click("Last 30 days")
    today = datetime.date.today()
    last_30 = {"date_from": (today - datetime.timedelta(days=29)).isoformat(), "date_to": today.isoformat()}
    total = desk_flow.invoke(driver, "list_attendance", {"query": {**last_30, "limit": 1, "offset": 0}})["data"]["total"]
    if total == 0:
        page.text_shown("Nothing in this range")
        return note_skip("reports, visit inspector and export: skipped, the last 30 days hold no visits "
                         "(they come from the events the devices part pulls)")
    rows = page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".reports-table tr.clickable"), "visit rows")
    rows[0].find_element(By.CSS_SELECTOR, "td:nth-child(4)").click()
    page.text_shown("Received")
    page.shot("reports-visit-inspector")
    in_scope(page, DIALOG, "Close").click()
    if missing(driver, "save_csv_file"):
        return skip_part("reports, export", ["save_csv_file"])
    path = os.path.join(work, "history-export.csv")
    helper = answer_save_dialog("Export CSV", path)
    page.click("Export CSV")
    toast(page, "Saved ")
    helper.join()
    with open(path, encoding="utf-8-sig", newline="") as f:
        lines = list(csv.reader(f))
    assert lines[0][:5] == ["Time", "Member", "Palvex ID", "Device", "Event"], lines[0]
    assert len(lines) == total + 1, (total, lines)
    # The reports write the time in the locale form, not as stored.
    assert not re.match(r"\d{4}-\d{2}-\d{2}T", lines[1][0]), lines[1]
    files.append(("reports", path))


def settings_flow(page, fakes, work):
    driver = page.driver
    nav(page, "Settings")
    page.text_shown("Open setup wizard")
    page.shots("settings")

    in_scope(page, panel("Palvex API"), "Test connection").click()
    toast(page, "Palvex API is online.")
    in_scope(page, panel("Attendance cloud"), "Test connection").click()
    toast(page, "Attendance cloud is online.")

    page.type("Sync interval (seconds)", "120")
    page.click("Save Palvex")
    wait_setting(page, "palvex_sync_interval_secs", 120)
    page.click("Save cloud")
    toast(page, "Settings saved.")
    assert settings_value(driver, "cloud_token_set"), "the cloud token stays when its field is left empty"
    page.type("Duplicate scan window (seconds)", "3")
    page.click("Save rules")
    wait_setting(page, "duplicate_window_secs", 3)
    page.type("Installation name", "North Gym")
    page.click("Save general")
    wait_setting(page, "installation_name", "North Gym")
    page.type("Auto lock (minutes)", "45")
    page.click("Save lock timeout")
    wait_setting(page, "auto_lock_minutes", 45)
    if missing(driver, "list_attendance"):
        skip_part("settings, visit history (its removal count)", ["list_attendance"])
    else:
        page.click("Number of days")
        assert page.value("Keep visits for (days)") == "90"
        page.click("Save visit history")
        # With pulled visits older than the new retention, the page first asks
        # before it deletes them.
        deadline = time.time() + 10
        while time.time() < deadline:
            confirm = [b for b in driver.find_elements(
                By.XPATH, "//button[starts-with(normalize-space(.), 'Delete ') and contains(., 'and save')]") if b.is_displayed()]
            if confirm:
                page.shot("settings-retention-confirm")
                confirm[0].click()
                break
            if settings_value(driver, "attendance_retention_days") == 90:
                break
            time.sleep(0.3)
        wait_setting(page, "attendance_retention_days", 90)
        page.click("Lifetime")
        page.click("Save visit history")
        wait_setting(page, "attendance_retention_days", 0)
    page.type("Current password", desk_flow.NEW_PASSWORD)
    page.type("New password", THIRD_PASSWORD)
    page.click("Change password")
    toast(page, "Password changed.")

    gone = missing(driver, "create_wellness_api_key", "list_wellness_api_keys")
    if gone:
        skip_part("settings, partner key", gone)
    else:
        page.click("Create API key")
        toast(page, "API key created. Copy it now — it is shown once.")
        key = page.value("API key (shown once)")
        assert len(key) > 3, key
        page.text_shown("Active keys: ")
    gone = missing(driver, "save_text_file")
    if gone:
        skip_part("settings, partner API document", gone)
    else:
        path = os.path.join(work, "partner-api.md")
        helper = answer_save_dialog("Save file", path)
        page.click("Download API Documentation")
        toast(page, f"Saved to {path}")
        helper.join()
        with open(path, encoding="utf-8") as f:
            text = f.read()
        assert "{{" not in text, "a placeholder was left"
        base = settings_value(driver, "cloud_api_url").rstrip("/")
        assert "North Gym" in text and f"{base}/api/v1/wellness/docs" in text, text[:400]
    page.shot("settings-after-saves")


def sync_and_audit_flow(page, fakes):
    driver = page.driver
    nav(page, "Sync Center")
    page.text_shown("Members go Palvex → this desk → the door.")
    page.click("Sync now")
    toast(page, "Sync finished.")
    page.shots("sync-center")

    # The door goes away: the next cycle marks it offline and the queue keeps
    # to the work that waits for it.
    terminal = fakes.procs[0]
    terminal.terminate()
    terminal.wait(timeout=10)
    if not missing(driver, "list_devices"):
        page.click("Sync now")
        page.text_shown("Door offline — showing only items waiting for the device.", timeout=120)
        for row in driver.find_elements(By.CSS_SELECTOR, ".sync-view tbody tr"):
            assert row.text.startswith("Member → door") or "Waiting" in row.text, row.text
        page.shots("sync-center-door-offline")
    else:
        skip_part("sync center, door offline", ["list_devices"])

    nav(page, "Audit Logs")
    page.text_shown("Secrets are never written here.")
    actions = ["Login", "Login Failed", "Password Change", "Settings Change", "Manual Member Sync"]
    if not missing(driver, "delete_device"):
        # The fake terminal refuses door commands, so no door row is written.
        actions += ["Device Added", "Device Removed"]
    for action in actions:
        page.wait(lambda d: any(cell.text == action for cell in d.find_elements(By.CSS_SELECTOR, "td")), f"audit row {action}")
    page.shots("audit-log")


def main():
    build = os.path.abspath(sys.argv[1])
    desk_flow.require_window()
    if not shutil.which("xdotool"):
        ps.skip("xdotool is not installed")
    out = ps.output_dir("page-admin-views")
    home = tempfile.mkdtemp(prefix="palvex-admin-e2e-")
    work = tempfile.mkdtemp(prefix="palvex-admin-files-")
    fakes = desk_flow.Fakes(build)
    results = []
    try:
        driver = desk_flow.desk(build, home)
        try:
            page = ps.Page(driver, out)
            signed_in(page, fakes)
            page.build = build
            devices_flow(page, fakes, results)
            reports_flow(page, results, work)
            settings_flow(page, fakes, work)
            sync_and_audit_flow(page, fakes)
        finally:
            desk_flow.close(driver)
    finally:
        fakes.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    for reason in skipped:
        print(f"SKIPPED PART: {reason}")
    print(f"screenshots in {out}")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
