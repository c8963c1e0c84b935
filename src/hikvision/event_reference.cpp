#include "hikvision/event_reference.h"

namespace palvex::hikvision {

namespace {

std::string device_prefix(int64_t device_id) { return "device:" + std::to_string(device_id) + ":"; }

}  // namespace

std::string legacy_source_reference(const AccessEvent& event) {
  if (event.serial_no) return "serial:" + std::to_string(*event.serial_no);
  return "event:" + event.employee_no + ":" + event.event_time + ":" + std::to_string(event.major) + ":" +
         std::to_string(event.minor);
}

std::string source_reference(int64_t device_id, const AccessEvent& event) {
  return device_prefix(device_id) + legacy_source_reference(event);
}

Result<int64_t> last_device_serial(db::Connection& conn, int64_t device_id) {
  // Only rows this system wrote carry these prefixes, and what follows them
  // is always a decimal number, so the cast reads it exactly.
  static constexpr std::string_view kSql =
      "SELECT COALESCE(MAX(CASE"
      " WHEN substr(source_reference, 1, 7) = 'serial:' THEN CAST(substr(source_reference, 8) AS INTEGER)"
      " ELSE CAST(substr(source_reference, ?2 + 1) AS INTEGER) END), 0)"
      " FROM device_events WHERE device_id = ?1"
      " AND (substr(source_reference, 1, 7) = 'serial:' OR substr(source_reference, 1, ?2) = ?3)";
  const std::string prefix = device_prefix(device_id) + "serial:";
  return conn.query_int64(kSql, device_id, static_cast<int64_t>(prefix.size()), prefix);
}

}  // namespace palvex::hikvision
