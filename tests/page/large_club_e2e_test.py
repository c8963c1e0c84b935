#!/usr/bin/env python3
"""The page with a club of real size in the real desk window, driven through
WebKitWebDriver: 4,000 members with long names and plans and some 41,000
visits written into the desk's database (large_club.py), then

- every view at 1,360 x 880 (the window's opening size) and 1,100 x 720,
  screenshots of each in the run's output folder;
- on the member list, the attendance list and the report tables, every
  column a receptionist acts on lies inside its card and the window, with
  nothing to scroll sideways; long names are cut and carry the whole text;
- the top bar stays one line with the user name, role and Logout, and the
  head buttons of Attendance and Reports one row;
- a toast (a visit removed) lies over no button of the view or sidebar;
- the dashboard names the day of a check-in of an earlier evening;
- the idle lock (one minute, nobody at the desk) takes the page back to the
  sign-in view by itself, with the remembered user name and nothing of the
  club left on screen, and no toast coming back.

The desk's listener takes its fixed port, so the run needs a private network
namespace: run it through in_private_network.sh.
Usage: large_club_e2e_test.py BUILD_DIR"""
import datetime
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desk_e2e_test as desk_e2e  # noqa: E402
import large_club  # noqa: E402
import page_support as ps  # noqa: E402
import staff_views_e2e_test as staff  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

USER = "Palvex"  # typed in another case than stored: the remembered name is the typed one

# Where each element lies against its card (the nearest panel) and the
# window; the columns are found by their headers ("" is the column of the
# row buttons). Only rows in view count: a long list scrolls down, never
# sideways.
FIT = """
const [tableCss, headers] = arguments;
const table = document.querySelector(tableCss);
if (!table) return { missing: tableCss };
table.scrollIntoView({ block: 'start' });
const card = table.closest('.panel').getBoundingClientRect();
const wrap = table.closest('.table-wrap');
const heads = [...table.querySelectorAll('thead th')];
const out = { sideways: wrap ? wrap.scrollWidth - wrap.clientWidth : 0, outside: [], cut: [], badges: [], columns: heads.length };
const inside = (what, r) => {
  if (r.width === 0) { out.outside.push(what + ' has no width'); return; }
  if (r.left < card.left - 1 || r.right > card.right + 1 || r.right > window.innerWidth)
    out.outside.push(`${what} ${Math.round(r.left)}..${Math.round(r.right)} outside card ${Math.round(card.left)}..${Math.round(card.right)}`);
};
const rows = [...table.querySelectorAll('tbody tr')].filter((tr) => !tr.getAttribute('aria-hidden'))
  .filter((tr) => { const r = tr.getBoundingClientRect(); return r.bottom > 0 && r.top < window.innerHeight; });
for (const name of headers) {
  const index = heads.findIndex((th) => th.textContent.trim().toLowerCase() === name.toLowerCase());
  if (index < 0) { out.outside.push(`no column ${name}`); continue; }
  inside(`header ${name}`, heads[index].getBoundingClientRect());
  for (const tr of rows.slice(0, 12)) {
    const cell = tr.children[index];
    inside(`${name} of row ${tr.rowIndex}`, cell.getBoundingClientRect());
    for (const el of cell.querySelectorAll('button, .badge')) inside(`${name} ${el.textContent} of row ${tr.rowIndex}`, el.getBoundingClientRect());
    // A badge says a state in a word or two: it is never cut, and the
    // blank between its words shows as one.
    for (const el of cell.querySelectorAll('.badge')) {
      if (el.scrollWidth > el.clientWidth + 1) out.badges.push(`${name} badge ${el.textContent} cut to ${el.clientWidth} of ${el.scrollWidth} px`);
      const text = el.firstChild;
      const blank = text && text.nodeType === Node.TEXT_NODE ? text.data.indexOf(' ') : -1;
      if (blank < 0) continue;
      const range = document.createRange();
      range.setStart(text, blank);
      range.setEnd(text, blank + 1);
      const em = range.getBoundingClientRect().width / parseFloat(getComputedStyle(el).fontSize);
      if (em < 0.25) out.badges.push(`${name} badge ${el.textContent}: the blank is ${em.toFixed(2)} em`);
    }
  }
}
for (const el of table.querySelectorAll('.cut')) {
  if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) out.cut.push([el.textContent, el.getAttribute('title')]);
}
return out;
"""

TOP_BAR = """
const bar = document.querySelector('.top-bar').getBoundingClientRect();
const parts = ['.user-name', '.user-role', '.top-user button'].map((css) => document.querySelector(css).getBoundingClientRect());
return { height: bar.height, right: bar.right, width: window.innerWidth,
         parts: parts.map((r) => [r.top - bar.top, r.bottom - bar.top, r.right]),
         overflow: document.querySelector('.top-bar').scrollWidth - document.querySelector('.top-bar').clientWidth };
"""

# The controls a toast lies over, on the view and in the sidebar.
UNDER_TOAST = """
const toast = document.querySelector('.toast');
if (!toast) return null;
const t = toast.getBoundingClientRect();
return [...document.querySelectorAll('.page-area button, .page-area select, .page-area input, .page-area a, .sidebar button')]
  .filter((el) => { const r = el.getBoundingClientRect();
    return r.width > 0 && r.right > t.left && r.left < t.right && r.bottom > t.top && r.top < t.bottom; })
  .map((el) => el.getAttribute('aria-label') || el.textContent.trim());
"""

# The member of the lowest visit row whose Remove button is in view.
LOWEST_ROW_NAME = """
const rows = [...document.querySelectorAll('tbody tr')].filter((tr) => {
  const b = tr.querySelector('button[aria-label^="Remove visit for"]');
  if (!b) return false;
  const r = b.getBoundingClientRect();
  return r.top > 0 && r.bottom < window.innerHeight;
});
const b = rows[rows.length - 1].querySelector('button[aria-label^="Remove visit for"]');
b.scrollIntoView({ block: 'nearest' });
return b.getAttribute('aria-label').slice('Remove visit for '.length);
"""

# Where a view's head buttons lie, and how far the last one reaches.
HEAD = """
const actions = [...document.querySelectorAll('.page-head .page-actions > *')].map((el) => el.getBoundingClientRect());
return { rows: actions.map((r) => [Math.round(r.top), Math.round(r.bottom)]), right: Math.max(...actions.map((r) => r.right)), width: window.innerWidth };
"""


def check_head(page, label):
    """The head's buttons stay on one row inside the window."""
    for width, height in ps.SIZES:
        page.driver.set_window_size(width, height)
        time.sleep(0.4)
        page.driver.execute_script("window.scrollTo(0, 0)")
        head = page.driver.execute_script(HEAD)
        # One row: each starts above the bottom of every other.
        tops, bottoms = [r[0] for r in head["rows"]], [r[1] for r in head["rows"]]
        assert tops and max(tops) < min(bottoms) and head["right"] <= head["width"], (label, width, head)
    page.driver.set_window_size(*ps.SIZES[0])


def check_toast_beside_controls(page, remove_row):
    """At each size, a visit removed from the list leaves its toast over
    no control of the view."""
    for width, height in ps.SIZES:
        page.driver.set_window_size(width, height)
        time.sleep(0.4)
        name = remove_row()
        page.click(f"Remove visit for {name}")
        page.text_shown("Remove this visit?")
        page.click("Remove visit")
        page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".toast"), "the toast of the removal")
        under = page.driver.execute_script(UNDER_TOAST)
        page.shot(f"attendance-removed-{width}x{height}")
        assert under == [], f"at {width} x {height} the toast lies over {under}"
    page.driver.set_window_size(*ps.SIZES[0])


def check_fit(page, label, table_css, headers):
    for width, height in ps.SIZES:
        page.driver.set_window_size(width, height)
        time.sleep(0.5)
        fit = page.driver.execute_script(FIT, table_css, headers)
        assert "missing" not in fit, (label, fit)
        problems = list(fit["outside"]) + sorted(set(fit["badges"]))
        if fit["sideways"] > 1:
            problems.append(f"the table scrolls sideways by {fit['sideways']} px")
        for text, title in fit["cut"]:
            if title != text.strip():
                problems.append(f"{text!r} is cut but its title is {title!r}")
        page.shot(f"{label}-table-{width}x{height}")
        if problems:
            raise AssertionError(f"{label} at {width} x {height}: " + "; ".join(problems))
        yield width, fit
    page.driver.set_window_size(*ps.SIZES[0])
    time.sleep(0.3)


def check_top_bar(page):
    for width, height in ps.SIZES:
        page.driver.set_window_size(width, height)
        time.sleep(0.4)
        bar = page.driver.execute_script(TOP_BAR)
        # One line: the bar keeps the height of one row of chips, and the
        # user name, role and Logout sit inside it, inside the window.
        assert bar["height"] < 72, (width, bar)
        assert bar["overflow"] <= 1, (width, bar)
        for top, bottom, right in bar["parts"]:
            assert top >= 0 and bottom <= bar["height"] and right <= bar["width"], (width, bar)
    page.driver.set_window_size(*ps.SIZES[0])


def first_start(build, home, out):
    driver = desk_e2e.desk(build, home)
    try:
        staff.sign_in(ps.Page(driver, out))
    finally:
        desk_e2e.close(driver)


def sign_in(page, remember):
    page.text_shown("Welcome back")
    page.type("Username", USER)
    page.type("Password", staff.PASSWORD)
    if remember:
        page.field("Remember my username on this computer").click()
    page.click("Sign in")
    page.button("Logout")


def dashboard(page, club):
    staff.nav(page, "Dashboard")
    page.text_shown("In the gym now")
    page.wait(lambda d: "In since" in staff.text_of(page, ".dashboard-occupancy"), "the occupants")
    shown = staff.text_of(page, ".dashboard-occupancy")
    # The check-ins of earlier evenings are still on site, with their day.
    occupants = staff.ok(desk_e2e.invoke(page.driver, "get_dashboard"))["occupants"]
    for member, name, at in club["open_earlier"]:
        found = [o for o in occupants if o["palvex_user_id"] == member]
        assert found and found[0]["checked_in_at"] == at.strftime("%H:%M") \
            and found[0]["checked_in_day"] == at.date().isoformat(), (member, found)
    # Latest first: today's check-ins before the earlier evenings.
    days = [o["checked_in_day"] for o in occupants]
    assert days == sorted(days, reverse=True), "occupants not latest first"
    # Every one shown that is not of today names its day.
    today = datetime.date.today().isoformat()
    lines = page.driver.execute_script(
        "return [...document.querySelectorAll('.dashboard-occupants li')].map((li) => li.innerText)")
    for occupant, line in zip(occupants, lines):
        if occupant["checked_in_day"] != today:
            weekday = datetime.date.fromisoformat(occupant["checked_in_day"]).strftime("%a")
            assert f"In since {weekday} {occupant['checked_in_at']}" in line, line
        else:
            assert f"In since {occupant['checked_in_at']}" in line, line
    assert "more on site" in shown or len(lines) == len(occupants), shown[:200]
    check_top_bar(page)
    page.shots("dashboard")


def members(page):
    staff.nav(page, "Members")
    page.wait(lambda d: len(staff.rows(page)) > 10, "the member rows")
    for width, fit in check_fit(page, "members", ".members-table", ["Name", "Account", "Access", "Hikvision"]):
        # 1,100 px is narrow enough that the long names are cut.
        if width == 1100:
            assert fit["cut"], "no long name is cut at 1,100 px"
    page.shots("members")
    search = page.find(".members-search")
    search.send_keys(large_club.FIRST_MEMBER)
    page.wait(lambda d: len(staff.rows(page)) >= 1, "the first member")
    row = staff.rows(page)[0]
    assert row.get_attribute("aria-label") == f"Open member {large_club.FIRST_MEMBER}", row.get_attribute("aria-label")
    # Reached and opened from the keyboard.
    page.driver.execute_script("arguments[0].focus()", row)
    row.send_keys("\ue007")
    page.text_shown("Door permissions on the terminal")
    page.shots("member")
    page.click("Visit history")
    page.text_shown("One row per day")
    page.wait(lambda d: "Showing 1–" in staff.text_of(page, ".member-history"), "the history's range line")
    page.shots("member-history")


def attendance(page):
    staff.nav(page, "Attendance")
    page.click("Last 7 days")
    page.wait(lambda d: len(staff.rows(page)) > 10, "the visit rows")
    list(check_fit(page, "attendance", ".attendance table.table", ["Time", "Member", "Event", "Result", ""]))
    page.shots("attendance")
    page.click(f"Remove visit for {staff.rows(page)[0].find_element(By.CSS_SELECTOR, '.visit-member-name').get_attribute('title')}")
    page.text_shown("Remove this visit?")
    page.shots("attendance-remove")
    page.click("Cancel")
    check_head(page, "attendance")
    # The removals come from the lowest row in view, where a toast at the
    # window's right corner would lie over the Remove buttons.
    check_toast_beside_controls(page, lambda: page.driver.execute_script(LOWEST_ROW_NAME))


def tab_button(page, label):
    return page.driver.find_element(By.XPATH, f"//button[@role='tab'][strong[normalize-space(.)={ps.quote(label)}]]")


def reports(page):
    staff.nav(page, "Reports")
    for tab, rows in (("Today", True), ("History", True), ("Denied", True)):
        tab_button(page, tab).click()
        if rows:
            page.wait(lambda d: len(staff.rows(page)) > 3, f"the rows of {tab}")
            list(check_fit(page, f"reports-{tab.lower()}", ".reports-table table.table",
                           ["Time", "Member", "Event", "Result", ""]))
        page.shots(f"reports-{tab.lower()}")
    check_head(page, "reports")
    # A report row opens its inspector from the keyboard.
    row = staff.rows(page)[0]
    page.driver.execute_script("arguments[0].focus()", row)
    row.send_keys(" ")
    page.text_shown("Received")
    page.shots("reports-visit-inspector")
    page.click("Close")
    tab_button(page, "Member").click()
    page.type("Member", large_club.FIRST_MEMBER[:12])
    page.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".reports-suggestions button"), "member suggestions")
    page.shots("reports-member-suggestions")
    tab_button(page, "Device events").click()
    page.wait(lambda d: len(staff.rows(page)) > 3, "the terminal log")
    list(check_fit(page, "reports-device", ".reports-table table.table", ["Time", "Device", "Processed", "Summary"]))
    page.shots("reports-device-events")


def other_views(page):
    staff.nav(page, "Devices")
    page.text_shown(large_club.TERMINAL)
    page.shots("devices")
    page.find("button.devices-card").click()
    page.button("All devices")
    page.shots("device")
    for name, text in (("Sync Center", "Sync Center"), ("Settings", "Settings"), ("Audit Logs", "Audit")):
        staff.nav(page, name)
        page.text_shown(text)
        time.sleep(0.5)
        page.shots(name.lower().replace(" ", "-"))


def idle_lock(page):
    """The lock with the Attendance view left alone: the sign-in view comes
    back by itself."""
    driver = page.driver
    settings = staff.ok(desk_e2e.invoke(driver, "get_settings"))
    settings.update(auto_lock_minutes=1, palvex_token=None, cloud_token=None)
    for key in ("palvex_token_set", "cloud_token_set"):
        settings.pop(key)
    staff.ok(desk_e2e.invoke(driver, "save_settings", {"settings": settings}))
    staff.nav(page, "Attendance")
    page.wait(lambda d: len(staff.rows(page)) > 3, "the visit rows")
    started = time.time()
    page.wait(lambda d: d.find_elements(By.XPATH, "//h1[normalize-space(.)='Welcome back']"), "the sign-in view after the idle lock",
              timeout=120)
    print(f"the idle lock showed the sign-in view {time.time() - started:.0f} s after the last input")
    assert page.value("Username") == USER, page.value("Username")
    page.text_shown(desk_e2e.LOCK_TEXT)
    page.shots("locked-sign-in")
    body = driver.execute_script("return document.body.innerText")
    assert large_club.FIRST_MEMBER not in body and "Alexander-Montgomery" not in body, body[:400]
    assert not driver.execute_script("return sessionStorage.getItem('palvex.session')")
    # No toast now, none coming back at the next refreshes.
    for _ in range(3):
        assert not driver.find_elements(By.CSS_SELECTOR, ".toast"), "a toast on the sign-in view"
        time.sleep(3)
    page.type("Password", staff.PASSWORD)
    page.click("Sign in")
    page.button("Logout")
    page.text_shown("In the gym now")


def main():
    build = os.path.abspath(sys.argv[1])
    desk_e2e.require_window()
    out = ps.output_dir("large-club-e2e")
    home = tempfile.mkdtemp(prefix="palvex-club-")
    try:
        first_start(build, home, out)
        started = time.time()
        club = large_club.seed(os.path.join(home, "share", "com.palvex.system", "palvex-system.db"))
        print(f"seeded {large_club.MEMBERS + large_club.OPEN_EARLIER} members and {club['visits']} visits "
              f"in {time.time() - started:.1f} s")
        driver = desk_e2e.desk(build, home)
        try:
            page = ps.Page(driver, out, timeout=60)
            driver.set_window_size(*ps.SIZES[0])
            sign_in(page, remember=True)
            for flow in (dashboard, members, attendance, reports, other_views):
                flow(page) if flow is not dashboard else flow(page, club)
            idle_lock(page)
        finally:
            desk_e2e.close(driver)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"screenshots in {out}")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
