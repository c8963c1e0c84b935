"""A club of real size and real names written straight into the desk's
database (the desk closed), the way bench/visit_commands.cpp fills its club:
thousands of members with long names and plans, one terminal with every
member on it, tens of thousands of visits over the last weeks with their raw
events, and open check-ins of earlier evenings that the dashboard still
counts as on site. Times are local with their offset, as terminals send them.
"""
import datetime
import json
import sqlite3

FIRST = ["Aigerim", "Maximilian", "Anastasia", "Oluwaseun", "Bartholomew", "Guðrún", "Jean-Baptiste", "Xiomara",
         "Konstantinos", "Siobhán", "Mohammed", "Valentina", "Przemysław", "Nomvula", "Alessandro", "Thiruvengadam"]
LAST = ["Alexander-Montgomery-Worthington", "Fitzgerald-Vandenberghe", "Papadopoulou-Richardson", "Oyelaran-Whitfield",
        "Castellanos de la Fuente", "Brzęczyszczykiewicz", "Sigurðardóttir-Lindqvist", "Venkataraghavan",
        "Nakamura-Hollingsworth", "Ó Súilleabháin", "Abdelrahman-Khoury", "Kowalczyk"]
PLANS = ["Premium Unlimited 12 months + sauna", "Off-peak Student 6 months (weekdays before 4 pm)",
         "Family Weekend Pass + pool & spa", "Corporate Wellness Partner — Northwind Logistics", "Standard"]
FIRST_MEMBER = "Aigerim Alexander-Montgomery-Worthington"
TERMINAL = "Reception Entrance — North Wing Turnstile"
MEMBERS = 4_000
DAYS = 21
PAIRS_PER_DAY = 1_000     # a check-in and its check-out: over 40,000 visits in all
DENIALS_PER_DAY = 66
OPEN_EARLIER = 3           # members still checked in from evenings before (beside MEMBERS)


def member_name(i):
    return f"{FIRST[i % len(FIRST)]} {LAST[(i // len(FIRST)) % len(LAST)]}"


def stamp(moment):
    return moment.isoformat(timespec="seconds")


def seed(db_path, now=None):
    """Writes the club; gives what the checks need to know of it."""
    now = now or datetime.datetime.now().astimezone().replace(microsecond=0)
    midnight = now.replace(hour=0, minute=0, second=0)
    conn = sqlite3.connect(db_path)
    try:
        with conn:
            members = []
            for i in range(MEMBERS + OPEN_EARLIER):
                status = "suspended" if i % 10 == 9 else ("inactive" if i % 25 == 24 else "active")
                members.append((i + 1, member_name(i), status, "active", PLANS[i % len(PLANS)],
                                f"{now.year + 1}-0{1 + i % 9}-15", int(status == "active")))
            conn.executemany(
                "INSERT INTO members(palvex_user_id, name, account_status, membership_status, plan_name, valid_until, "
                "access_allowed, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'x', 'x')", members)
            conn.execute(
                "INSERT INTO devices(device_uuid, name, ip_address, username, location_name, is_active, created_at, "
                "updated_at) VALUES ('club-door', ?, '127.0.0.1', 'admin', 'Reception', 1, 'x', 'x')", (TERMINAL,))
            device_id = conn.execute("SELECT id FROM devices WHERE device_uuid = 'club-door'").fetchone()[0]
            conn.execute(
                "INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, "
                "face_enrolled, fingerprint_enrolled, access_enabled, created_at, updated_at) "
                "SELECT ?, palvex_user_id, palvex_user_id, CASE WHEN palvex_user_id % 50 = 0 THEN 'error' "
                "WHEN palvex_user_id % 7 = 0 THEN 'pending' ELSE 'synced' END, palvex_user_id % 4 <> 0, "
                "CASE WHEN palvex_user_id % 3 = 0 THEN NULL ELSE 0 END, access_allowed, 'x', 'x' FROM members",
                (device_id,))

            visits = []
            # Earlier days from 06:00 to 22:00; today from midnight to now,
            # whatever the time of the run, so that today's lists are full.
            today_span = max((now - midnight).total_seconds() - 60, 0)
            for day in range(DAYS):
                base = midnight - datetime.timedelta(days=DAYS - 1 - day)
                last = day == DAYS - 1

                def moment(k, n):
                    if last:
                        return midnight + datetime.timedelta(seconds=today_span * k / n)
                    return base + datetime.timedelta(hours=6 + k * 16 / n)
                for k in range(PAIRS_PER_DAY):
                    member = 1 + (k * 7919 + day * 31) % MEMBERS
                    start = moment(k, PAIRS_PER_DAY)
                    end = start + datetime.timedelta(minutes=30 + k % 90)
                    visits.append((f"in-{day}-{k}", member, "check_in", "face", "allowed", None, start))
                    if end < now:
                        visits.append((f"out-{day}-{k}", member, "check_out", "fingerprint" if k % 5 == 0 else "face",
                                       "allowed", None, end))
                for k in range(DENIALS_PER_DAY):
                    at = moment(k, DENIALS_PER_DAY)
                    visits.append((f"denied-{day}-{k}", 1 + (k * 31) % MEMBERS if k % 2 == 0 else None, "denied",
                                   "card", "denied", "Membership expired — ask reception to renew before entry", at))
            # Members who checked in on earlier evenings and never checked out.
            open_names = []
            for k in range(OPEN_EARLIER):
                member = MEMBERS + 1 + k  # nobody else's visits touch these
                at = (midnight - datetime.timedelta(days=1 + k)).replace(hour=22, minute=59 - k)
                visits.append((f"open-{k}", member, "check_in", "face", "allowed", None, at))
                open_names.append((member, member_name(member - 1), at))
            rows = []
            raws = []
            for uuid, member, event, verify, result, reason, at in visits:
                received = at + datetime.timedelta(seconds=1)
                rows.append((uuid, member, device_id, member, event, verify, result, reason, stamp(at), stamp(received),
                             "synced" if at < midnight else "pending", f"raw-{uuid}"))
                raws.append((device_id, f"raw-{uuid}", f"raw-{uuid}", stamp(at), json.dumps({
                    "ipAddress": "127.0.0.1", "dateTime": stamp(at), "eventType": "AccessControllerEvent",
                    "AccessControllerEvent": {"majorEventType": 5, "subEventType": 75, "employeeNoString": str(member),
                                              "name": member_name(member - 1) if member else "",
                                              "currentVerifyMode": verify}})))
            conn.executemany(
                "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, hikvision_employee_no, event_type, "
                "verification_type, access_result, denial_reason, device_event_time, received_at, cloud_sync_status, "
                "raw_event_reference, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'x')", rows)
            conn.executemany(
                "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json, "
                "processed, cloud_sync_status, created_at) VALUES (?, ?, ?, 'access', ?, ?, 1, 'synced', 'x')", raws)
        return {"visits": len(rows), "open_earlier": open_names, "device_id": device_id}
    finally:
        conn.close()
