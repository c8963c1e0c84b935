#include "hikvision/event_reference.h"

#include <nlohmann/json.hpp>

#include "db/store.h"
#include "util/bounded_json.h"
#include "util/decimal.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kLogStatePrefix = "event_log_";
constexpr std::string_view kLegacyFloorPrefix = "device_last_serial_";

std::string log_state_key(const TerminalIdentity& identity) {
  return std::string(kLogStatePrefix) + terminal_key(identity);
}

// A floor stored by an earlier version: decimal digits only.
std::optional<int64_t> legacy_floor(const std::optional<std::string>& text) {
  // At most 18 digits keeps the value below 10^18, which fits int64_t, so the cast cannot
  // overflow. Longer or non-decimal text counts as no floor.
  if (!text || text->size() > 18) return std::nullopt;
  std::optional<uint64_t> value = util::parse_unsigned_decimal(*text);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::optional<EventLogState> parse_log_state(const std::string& text) {
  const std::optional<nlohmann::json> value = util::parse_bounded_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  EventLogState state;
  if (auto log = value->find("log"); log != value->end() && log->is_number_integer()) state.log = log->get<int64_t>();
  if (auto floor = value->find("floor"); floor != value->end() && floor->is_number_integer())
    state.floor = floor->get<int64_t>();
  if (auto time = value->find("floor_time"); time != value->end() && time->is_string())
    state.floor_time = time->get<std::string>();
  if (auto floor = value->find("replaced_floor"); floor != value->end() && floor->is_number_integer())
    state.replaced_floor = floor->get<int64_t>();
  if (auto time = value->find("replaced_floor_time"); time != value->end() && time->is_string())
    state.replaced_floor_time = time->get<std::string>();
  return state;
}

// Changes the prefix `from` of every reference in `column` of `table` into
// `to`, leaving references of the row's later logs alone. A reference the
// unit holds already stays as it was.
Status rename_references(db::Connection& conn, std::string_view table, std::string_view column,
                         const std::string& from, const std::string& to) {
  // `from` ends in ':'; ';' is the next byte, so the range is the prefix.
  const std::string past = from.substr(0, from.size() - 1) + ";";
  // With `from` "row:u1:" and `to` "terminal:SN1:", "row:u1:serial:7" becomes
  // "terminal:SN1:serial:7", while "row:u1:log:2:serial:7" is skipped by the substr test. A range
  // is compared rather than a LIKE pattern, in which the '%' of an encoded key would be a
  // wildcard. The table and column names are pasted into the SQL, so they must be fixed names from
  // the code.
  const std::string sql = "UPDATE OR IGNORE " + std::string(table) + " SET " + std::string(column) + " = ?2 || substr(" +
                          std::string(column) + ", length(?1) + 1) WHERE " + std::string(column) + " >= ?1 AND " +
                          std::string(column) + " < ?3 AND substr(" + std::string(column) +
                          ", length(?1) + 1, 4) <> 'log:'";
  return conn.execute(sql, from, to, past);
}

}  // namespace

// A NULL serial number becomes the empty string, which terminal_key takes as not yet known.
Result<TerminalIdentity> load_terminal_identity(db::Connection& conn, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT device_uuid, COALESCE(serial_number, '') FROM devices WHERE id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return db::db_error(db::kNoRowsText);
  return TerminalIdentity{device_id, stmt.column_text(0), stmt.column_text(1)};
}

// Stored references and sync_state keys both contain this text, so a change to its form would cut
// the desk off from what it has already stored.
std::string terminal_key(const TerminalIdentity& identity) {
  // Encoded, so that no serial number can pose as another unit's reference.
  if (!identity.serial_number.empty()) return "terminal:" + util::percent_encode(identity.serial_number);
  return "row:" + util::percent_encode(identity.device_uuid);
}

// Log 0 adds no "log:" part, so its prefix also begins the references of the later logs;
// rename_references has to tell them apart. For serial number SN1, log 2 gives
// "terminal:SN1:log:2:".
std::string reference_prefix(const TerminalIdentity& identity, int64_t log) {
  std::string prefix = terminal_key(identity) + ":";
  if (log > 0) prefix += "log:" + std::to_string(log) + ":";
  return prefix;
}

// Without a serial, two events that agree in employee number, time, major and minor share one
// reference.
std::string legacy_source_reference(const AccessEvent& event) {
  if (event.serial_no) return "serial:" + std::to_string(*event.serial_no);
  return "event:" + event.employee_no + ":" + event.event_time + ":" + std::to_string(event.major) + ":" +
         std::to_string(event.minor);
}

std::string source_reference(const TerminalIdentity& identity, int64_t log, const AccessEvent& event) {
  return reference_prefix(identity, log) + legacy_source_reference(event);
}

Result<EventLogState> read_event_log_state(db::Connection& conn, const TerminalIdentity& identity) {
  PV_ASSIGN_OR_RETURN(std::optional<std::string> stored, db::read_sync_state(conn, log_state_key(identity)));
  if (stored) {
    // A state that cannot be parsed is treated like a missing one.
    if (std::optional<EventLogState> state = parse_log_state(*stored)) return *state;
  }
  PV_ASSIGN_OR_RETURN(std::optional<std::string> legacy,
                      db::read_sync_state(conn, std::string(kLegacyFloorPrefix) + std::to_string(identity.device_id)));
  EventLogState state;
  state.floor = legacy_floor(legacy);
  return state;
}

Status write_event_log_state(db::Connection& conn, const TerminalIdentity& identity, const EventLogState& state) {
  nlohmann::json value = {{"log", state.log}, {"floor", nullptr}, {"floor_time", state.floor_time}};
  if (state.floor) value["floor"] = *state.floor;
  if (state.replaced_floor) {
    value["replaced_floor"] = *state.replaced_floor;
    value["replaced_floor_time"] = state.replaced_floor_time;
  }
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The unit's state outlives its rows; a row's own lasts only as long as
  // the row, even when a poll ends after the row was removed.
  if (identity.serial_number.empty()) {
    PV_RETURN_IF_ERROR(db::write_device_sync_state_by_uuid(conn, identity.device_uuid, log_state_key(identity), text));
  } else {
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, log_state_key(identity), text));
  }
  // The state supersedes the floor an earlier version kept for the row.
  return conn.execute("DELETE FROM sync_state WHERE key = ?1",
                      std::string(kLegacyFloorPrefix) + std::to_string(identity.device_id));
}

Status forget_row_event_log(db::Connection& conn, const TerminalIdentity& row) {
  TerminalIdentity by_row = row;
  // Without the serial number the key takes its "row:" form, so the DELETE misses the unit's state
  // even when the row knows its unit.
  by_row.serial_number.clear();
  PV_RETURN_IF_ERROR(conn.execute("DELETE FROM sync_state WHERE key = ?1", log_state_key(by_row)));
  return conn.execute("DELETE FROM sync_state WHERE key = ?1",
                      std::string(kLegacyFloorPrefix) + std::to_string(row.device_id));
}

// `row` must still have an empty serial number: `from` and the final DELETE derive the row's own
// key from it.
Status adopt_terminal_serial(db::Connection& conn, const TerminalIdentity& row, const std::string& serial_number) {
  TerminalIdentity unit = row;
  unit.serial_number = serial_number;
  // Read as raw text because read_event_log_state would fall back to the row's older floor and
  // hide that the unit has no state of its own.
  PV_ASSIGN_OR_RETURN(std::optional<std::string> unit_state, db::read_sync_state(conn, log_state_key(unit)));
  PV_ASSIGN_OR_RETURN(EventLogState row_state, read_event_log_state(conn, row));
  const int64_t log = unit_state ? read_event_log_state(conn, unit).value_or(EventLogState{}).log : row_state.log;

  const std::string from = reference_prefix(row, 0);
  const std::string to = reference_prefix(unit, log);
  PV_RETURN_IF_ERROR(rename_references(conn, "device_events", "source_reference", from, to));
  PV_RETURN_IF_ERROR(rename_references(conn, "attendance_events", "raw_event_reference", from, to));
  // An existing unit state wins over the row's, and a row without a floor has no pull progress to
  // hand on.
  if (!unit_state && row_state.floor) PV_RETURN_IF_ERROR(write_event_log_state(conn, unit, row_state));
  return conn.execute("DELETE FROM sync_state WHERE key = ?1", log_state_key(row));
}

}  // namespace palvex::hikvision
