#include "hikvision/record_event.h"

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/store.h"
#include "hikvision/attendance_rules.h"
#include "logging/logging.h"
#include "hikvision/attendance_settings.h"
#include "hikvision/event_reference.h"
#include "hikvision/logged_event.h"
#include "util/random.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::hikvision {

namespace {

// How many logs before the current one a scan is looked for in: a scan of
// an earlier log comes again only shortly after a reset.
constexpr int64_t kLogsLookedBack = 4;

// The raw row already stored for an event, under either reference form.
struct StoredRawEvent {
  std::string reference;
  bool processed = false;
  std::string payload;
};

// Everything recording needs that is made before the lock is taken.
struct Prepared {
  std::string legacy_reference;
  AccessVerdict verdict;
  std::string device_event_uuid;
  std::string attendance_uuid;
  // One arrival time for the whole step: received_at, created_at of both rows, and the event's own
  // time when the terminal sent none.
  std::string now;
  std::string payload;
};

// The terminal's time in the desk's own offset; an unreadable time is kept
// trimmed, an empty one becomes the time of arrival.
std::string normalise_device_time(const std::string& event_time, const std::string& now) {
  // Same instant, other offset: 10:00 at +00:00 becomes 12:00 at +02:00 on a desk that runs at
  // +02:00.
  if (std::optional<util::OffsetDateTime> parsed = util::parse_timestamp(event_time)) {
    return util::rfc3339_text(util::to_local(parsed->unix_seconds, parsed->nanos));
  }
  std::string_view trimmed = util::trim_unicode(event_time);
  return trimmed.empty() ? now : std::string(trimmed);
}

// The raw row already stored for an event: under its reference, or, in the
// unit's first log, under the row's own name for the unit (a row whose serial
// number was written without adopt_terminal_serial) or a reference of an
// earlier version written for this row or another row of the same unit.
Result<std::optional<StoredRawEvent>> find_raw_event(db::Connection& conn, const TerminalIdentity& identity,
                                                     int64_t log, const std::string& reference,
                                                     const std::string& legacy) {
  TerminalIdentity row = identity;
  row.serial_number.clear();
  const std::string row_reference = log == 0 ? reference_prefix(row, 0) + legacy : reference;
  PV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare("SELECT source_reference, processed, payload_json FROM device_events"
                   " WHERE source_reference IN (?1, ?6)"
                   " UNION ALL SELECT e.source_reference, e.processed, e.payload_json FROM devices d"
                   " JOIN device_events e"
                   " ON e.source_reference IN ('device:' || d.id || ':' || ?2, ?2) AND e.device_id = d.id"
                   " WHERE ?3 = 0 AND (d.id = ?4 OR (?5 <> '' AND d.serial_number = ?5))"
                   " LIMIT 1"));
  PV_RETURN_IF_ERROR(
      stmt.bind_all(reference, legacy, log, identity.device_id, identity.serial_number, row_reference));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<StoredRawEvent>();
  return std::optional<StoredRawEvent>(
      StoredRawEvent{stmt.column_text(0), stmt.column_int64(1) == 1, stmt.column_text(2)});
}

// The same scan stored in another recent log of the unit: the same serial,
// person and logged moment. A scan pushed before its log's reset was seen
// is stored in the log before; a late delivery of a scan from before a
// reset belongs to the log it was stored in.
Result<std::optional<StoredRawEvent>> find_in_other_logs(db::Connection& conn, const TerminalIdentity& identity,
                                                         int64_t current_log, int64_t recording_log,
                                                         const AccessEvent& event, const std::string& legacy,
                                                         const std::string& payload) {
  for (int64_t log = current_log; log >= 0 && log >= current_log - kLogsLookedBack; --log) {
    if (log == recording_log) continue;
    PV_ASSIGN_OR_RETURN(std::optional<StoredRawEvent> stored,
                        find_raw_event(conn, identity, log, source_reference(identity, log, event), legacy));
    if (stored && compare_logged_events(stored->payload, payload) == Likeness::Same) return stored;
  }
  return std::optional<StoredRawEvent>();
}

// Starts the unit's next log for a pushed scan that showed the reset. A log
// that was pulled is read again from its start, and keeps the floor it
// replaces for the pull to confirm the reset by (a log opened this way before
// it was confirmed passes on the floor it kept).
Result<EventLogState> open_log_for_push(db::Connection& conn, const TerminalIdentity& identity,
                                        const EventLogState& log, int64_t serial) {
  EventLogState next;
  next.log = log.log + 1;
  if (log.floor) {
    next.floor = 0;
    next.replaced_floor = log.replaced_floor ? log.replaced_floor : log.floor;
    next.replaced_floor_time = log.replaced_floor ? log.replaced_floor_time : log.floor_time;
  }
  PV_RETURN_IF_ERROR(write_event_log_state(conn, identity, next));
  logging::warn(logging::kTargetSync, "device event log was reset",
                {{"device_id", identity.device_id}, {"log", next.log}, {"serial", serial}});
  return next;
}

// Where an event goes: the reference a new row takes, or the row that holds
// it already; `left_to_pull` for a pushed serial the pull has passed that the
// desk holds nowhere.
struct Placement {
  std::string reference;
  std::optional<StoredRawEvent> stored;
  bool left_to_pull = false;
};

Result<Placement> place_event(db::Connection& conn, const TerminalIdentity& identity, const AccessEvent& event,
                              EventOrigin origin, std::optional<int64_t> pulled_log, const Prepared& p) {
  PV_ASSIGN_OR_RETURN(EventLogState log, read_event_log_state(conn, identity));
  // A pull records what it read under the log it read, even when a push
  // started the next log meanwhile.
  const int64_t recording_log = origin == EventOrigin::Pulled && pulled_log ? *pulled_log : log.log;
  Placement placement;
  placement.reference = source_reference(identity, recording_log, event);
  PV_ASSIGN_OR_RETURN(placement.stored,
                      find_raw_event(conn, identity, recording_log, placement.reference, p.legacy_reference));
  if (!event.serial_no) return placement;
  const bool pushed = origin == EventOrigin::Pushed;

  if (placement.stored) {
    // The log's serials never repeat, so another scan pushed at a serial the
    // desk holds comes from an earlier log or from a log reset since. Only a
    // known unit's logs are told apart (a row's later logs do not follow it
    // to its unit).
    if (!pushed || identity.serial_number.empty() ||
        compare_logged_events(placement.stored->payload, p.payload) != Likeness::Other)
      return placement;
  }
  PV_ASSIGN_OR_RETURN(std::optional<StoredRawEvent> earlier,
                      find_in_other_logs(conn, identity, log.log, recording_log, event, p.legacy_reference, p.payload));
  if (earlier) {
    placement.stored = std::move(earlier);
    return placement;
  }
  // The pull has stored everything the log held up to its floor: a pushed
  // serial at or below it that the desk holds nowhere is one the pull passed
  // over (older than its first read) or one retention removed, both logged
  // before the floor's own scan. One logged after it shows the reset.
  const bool below_floor = pushed && log.floor && *event.serial_no <= *log.floor;
  if (placement.stored ||
      (below_floor && !identity.serial_number.empty() && logged_after(p.payload, log.floor_time))) {
    PV_ASSIGN_OR_RETURN(EventLogState next, open_log_for_push(conn, identity, log, *event.serial_no));
    placement.reference = source_reference(identity, next.log, event);
    placement.stored.reset();
    return placement;
  }
  placement.left_to_pull = below_floor;
  return placement;
}

// Attendance rows point back to their raw row by its reference, so this tells a finished raw row
// from one that has no attendance yet.
Result<bool> has_attendance(db::Connection& conn, const std::string& reference) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT 1 FROM attendance_events WHERE raw_event_reference = ?1 LIMIT 1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(reference));
  return stmt.step();
}

// Takes the uuid prepared for this call, so it reaches only a raw row inserted by the same step.
Status mark_processed(db::Connection& conn, const std::string& event_uuid) {
  return conn.execute("UPDATE device_events SET processed = 1 WHERE event_uuid = ?1", event_uuid);
}

// True when the member's latest scan with the same method on this terminal
// lies within the window of this one (before or after it).
Result<bool> is_duplicate_scan(db::Connection& conn, int64_t device_id, int64_t palvex_user_id,
                               const std::string& verification_type, const std::string& device_time) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT device_event_time FROM attendance_events"
                                   " WHERE device_id = ?1 AND palvex_user_id = ?2 AND verification_type = ?3"
                                   " ORDER BY device_event_time DESC LIMIT 1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id, palvex_user_id, verification_type));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return false;
  std::optional<std::string> earlier = stmt.column_optional_text(0);
  if (!earlier) return false;
  std::optional<int64_t> earlier_seconds = util::timestamp_seconds(*earlier);
  std::optional<int64_t> this_seconds = util::timestamp_seconds(device_time);
  // If either time cannot be read the scan counts as new, so it is recorded rather than
  // suppressed.
  if (!earlier_seconds || !this_seconds) return false;
  const int64_t window = read_duplicate_window_secs(conn);
  // The limit is inclusive and the sign is dropped for scans that arrive out of order: with a
  // window of 60, scans 60 seconds apart are duplicates and scans 61 apart are not.
  return std::llabs(*this_seconds - *earlier_seconds) <= window;
}

// The attendance row's decided columns.
struct AttendanceDecision {
  std::string event_type;
  std::string access_result;
  std::optional<std::string> denial_reason;
  std::optional<int64_t> session_minutes;
  std::optional<std::string> session_ends_at;
};

// A granted scan gets its type from the mode, the terminal's direction and the member's last
// direction that day. A refused one skips all of that and carries a reason instead.
Result<AttendanceDecision> decide_attendance(db::Connection& conn, const AccessVerdict& verdict,
                                             const std::string& direction, std::optional<int64_t> palvex_user_id,
                                             const std::optional<db::MemberRecord>& member,
                                             const std::string& device_time) {
  AttendanceDecision decision;
  const std::string mode = read_attendance_mode(conn);
  if (verdict.granted) {
    std::optional<std::string> last_direction;
    if (palvex_user_id) {
      // The day is taken from the scan, not from the clock, so an event pulled a day late is
      // looked up under its own date.
      PV_ASSIGN_OR_RETURN(last_direction,
                          db::last_direction_today(conn, *palvex_user_id, util::date_key(device_time)));
    }
    decision.event_type = choose_event_type(mode, direction, last_direction);
    decision.access_result = "allowed";
  } else {
    decision.event_type = "denied";
    decision.access_result = "denied";
    decision.denial_reason = denial_reason_for_member(member, verdict.denial_reason);
  }
  // In every other case both session columns stay null. A check-in at 18:00 with a duration of 90
  // minutes ends at 19:30.
  if (decision.event_type == "check_in" && mode == "entrance_only") {
    decision.session_minutes = read_session_duration_mins(conn);
    // A time that cannot be read leaves only the end of the session open.
    decision.session_ends_at = util::add_minutes_rfc3339(device_time, *decision.session_minutes);
  }
  return decision;
}

// Runs inside the caller's transaction; commits nothing itself.
Result<RecordOutcome> record_locked(db::Connection& conn, int64_t device_id, const std::string& direction,
                                    const AccessEvent& event, EventOrigin origin, std::optional<int64_t> pulled_log,
                                    const Prepared& p) {
  const std::string device_time = normalise_device_time(event.event_time, p.now);

  PV_ASSIGN_OR_RETURN(TerminalIdentity identity, load_terminal_identity(conn, device_id));
  PV_ASSIGN_OR_RETURN(Placement placement, place_event(conn, identity, event, origin, pulled_log, p));
  if (placement.left_to_pull) return RecordOutcome::AlreadyRecorded;
  const std::optional<StoredRawEvent>& stored = placement.stored;
  std::string reference = placement.reference;
  const bool is_new = !stored;
  if (is_new) {
    PV_RETURN_IF_ERROR(conn.execute(
        "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json,"
        " processed, cloud_sync_status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 'pending', ?7)",
        device_id, p.device_event_uuid, reference, p.verdict.is_access_event ? "access" : "device",
        device_time, p.payload, p.now));
  } else {
    reference = stored->reference;
    PV_ASSIGN_OR_RETURN(bool attended, has_attendance(conn, reference));
    // A processed row was dealt with already: suppressed as a duplicate,
    // needing no attendance, or its visit was removed. Only a row whose
    // recording stopped half-way is healed.
    if (attended || stored->processed || !p.verdict.is_access_event) return RecordOutcome::AlreadyRecorded;
    logging::warn(logging::kTargetSync, "healing device event that never created attendance",
                  {{"reference", reference}, {"employee", event.employee_no}});
  }

  const bool identified = !util::trim_unicode(event.employee_no).empty() || !util::trim_unicode(event.name).empty();
  if (!p.verdict.is_access_event || !identified) {
    if (is_new) PV_RETURN_IF_ERROR(mark_processed(conn, p.device_event_uuid));
    return RecordOutcome::DeviceEventOnly;
  }

  const std::optional<int64_t> palvex_user_id = employee_number_value(event.employee_no);
  std::optional<db::MemberRecord> member;
  if (palvex_user_id) {
    PV_ASSIGN_OR_RETURN(member, db::load_member_record(conn, *palvex_user_id));
  }

  if (is_new && palvex_user_id) {
    PV_ASSIGN_OR_RETURN(bool duplicate, is_duplicate_scan(conn, device_id, *palvex_user_id,
                                                          p.verdict.verification_type, device_time));
    if (duplicate) {
      PV_RETURN_IF_ERROR(mark_processed(conn, p.device_event_uuid));
      return RecordOutcome::AlreadyRecorded;
    }
  }

  PV_ASSIGN_OR_RETURN(AttendanceDecision decision,
                      decide_attendance(conn, p.verdict, direction, palvex_user_id, member, device_time));
  PV_RETURN_IF_ERROR(conn.execute(
      "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, hikvision_employee_no, event_type,"
      " verification_type, access_result, denial_reason, session_duration_mins, session_ends_at,"
      " device_event_time, received_at, cloud_sync_status, raw_event_reference, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13, ?12)",
      p.attendance_uuid, palvex_user_id, device_id, event.employee_no, decision.event_type,
      p.verdict.verification_type, decision.access_result, decision.denial_reason, decision.session_minutes,
      decision.session_ends_at, device_time, p.now, reference));
  const std::string upload = nlohmann::json{{"event_uuid", p.attendance_uuid}}.dump();
  PV_RETURN_IF_ERROR(
      db::enqueue_sync_item(conn, db::kQueueCloudAttendance, "attendance", p.attendance_uuid, upload));
  if (is_new) {
    PV_RETURN_IF_ERROR(mark_processed(conn, p.device_event_uuid));
  } else {
    PV_RETURN_IF_ERROR(conn.execute("UPDATE device_events SET processed = 1 WHERE source_reference = ?1", reference));
  }
  logging::info(logging::kTargetSync, "attendance recorded locally",
                {{"event_type", decision.event_type}, {"employee", event.employee_no}});
  return RecordOutcome::Recorded;
}

// Touches no database, so record_access_event can run it before taking the lock. The uuids go
// unused when the event turns out to be known.
Result<Prepared> prepare(const AccessEvent& event) {
  Prepared p;
  p.legacy_reference = legacy_source_reference(event);
  p.verdict = classify_access_event(event.major, event.minor, event.verify_mode);
  PV_ASSIGN_OR_RETURN(p.device_event_uuid, util::new_uuid_v4());
  PV_ASSIGN_OR_RETURN(p.attendance_uuid, util::new_uuid_v4());
  p.now = util::now_rfc3339();
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default one throws, and a
  // single broken byte in a name would then stop the event from being recorded.
  p.payload = event.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return p;
}

Result<RecordOutcome> record_in_savepoint(db::Connection& conn, int64_t device_id, const std::string& direction,
                                          const AccessEvent& event, EventOrigin origin,
                                          std::optional<int64_t> pulled_log, const Prepared& p) {
  PV_RETURN_IF_ERROR(conn.exec_script("SAVEPOINT record_event"));
  Result<RecordOutcome> outcome = record_locked(conn, device_id, direction, event, origin, pulled_log, p);
  if (!outcome.ok()) {
    (void)conn.exec_script("ROLLBACK TO record_event; RELEASE record_event");
    return outcome;
  }
  PV_RETURN_IF_ERROR(conn.exec_script("RELEASE record_event"));
  return outcome;
}

}  // namespace

Result<RecordOutcome> record_access_event(AppState& state, int64_t device_id, const std::string& direction,
                                          AccessEvent event, EventOrigin origin, std::optional<int64_t> pulled_log) {
  PV_ASSIGN_OR_RETURN(Prepared p, prepare(event));
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
  PV_ASSIGN_OR_RETURN(RecordOutcome outcome,
                      record_in_savepoint(*conn, device_id, direction, event, origin, pulled_log, p));
  PV_RETURN_IF_ERROR(tx.commit());
  return outcome;
}

Result<RecordOutcome> record_access_event_locked(db::Connection& conn, int64_t device_id,
                                                 const std::string& direction, AccessEvent event,
                                                 EventOrigin origin) {
  PV_ASSIGN_OR_RETURN(Prepared p, prepare(event));
  return record_in_savepoint(conn, device_id, direction, event, origin, std::nullopt, p);
}

}  // namespace palvex::hikvision
