// The club of the command benchmarks: 20,000 members (photos cached for
// 2,000 of them), 4 terminals, 1,000,000 recorded visits over 180 days with
// their raw events, and one member with two years of daily visits, written
// by set-based inserts in one transaction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/store.h"

namespace palvex::bench {

constexpr int kMembers = 20'000;
constexpr int kPhotos = 2'000;
// Check-ins with their check-outs, and denials: 2 * pairs + denials =
// 1,000,000 visits; bench_visit_commands multiplies both by
// PALVEX_BENCH_VISIT_SCALE (1 to 8) when it is set.
inline int kPairs = 490'000;
inline int kDenials = 20'000;
constexpr int kDays = 180;

inline bool run_club_sql(db::Connection& conn, const std::string& sql, int64_t midnight = 0) {
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) {
    std::fprintf(stderr, "prepare failed: %s\n%s\n", stmt.error().detail.c_str(), sql.c_str());
    return false;
  }
  if (stmt->parameter_count() > 0) (void)stmt->bind(1, midnight);
  Status done = stmt->run();
  if (!done.ok()) std::fprintf(stderr, "failed: %s\n%s\n", done.error().detail.c_str(), sql.c_str());
  return done.ok();
}

// Set-based inserts in one transaction; the secondary indexes of the two
// big tables are dropped first and made again afterwards (the same
// definitions the migrations left), which is far quicker than keeping them
// up to date row by row.
inline bool generate_club(db::Connection& conn, int64_t midnight) {
  std::vector<std::string> indexes;
  {
    auto stmt = conn.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
        "AND tbl_name IN ('attendance_events', 'device_events')");
    if (!stmt.ok()) return false;
    std::vector<std::string> names;
    while (stmt->step().value_or(false)) {
      names.push_back(stmt->column_text(0));
      indexes.push_back(stmt->column_text(1));
    }
    for (const std::string& name : names) {
      if (!run_club_sql(conn, "DROP INDEX " + name)) return false;
    }
  }
  auto tx = db::Transaction::begin(conn);
  if (!tx.ok()) return false;
  const std::string n = [](int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count - 1) +
           ") ";
  }(kMembers);
  const char* stamp = "strftime('%Y-%m-%dT%H:%M:%S+00:00', ";
  const bool ok =
      run_club_sql(conn, n +
                    "INSERT INTO members(palvex_user_id, name, profile_image, profile_image_cached, account_status, "
                    "membership_status, plan_name, valid_until, access_allowed, created_at, updated_at) "
                    "SELECT i + 1, 'Member ' || (i + 1) || CASE i % 3 WHEN 0 THEN ' Anna' WHEN 1 THEN ' Bo' ELSE ' Cruz' END, "
                    "'https://img.example/' || (i + 1) || '.jpg', "
                    "CASE WHEN i < " + std::to_string(kPhotos) +
                    " THEN 'data:image/jpeg;base64,' || hex(randomblob(30000)) || '|src:https://img.example/' || "
                    "(i + 1) || '.jpg' END, "
                    "CASE WHEN i % 10 = 0 THEN 'suspended' ELSE 'active' END, 'active', 'Standard', '2027-01-01', "
                    "i % 10 <> 0, 'x', 'x' FROM n") &&
      run_club_sql(conn, "INSERT INTO devices(device_uuid, name, ip_address, username, is_active, created_at, updated_at) "
                "VALUES ('d1', 'Door 1', '127.0.0.1', 'admin', 1, 'x', 'x'), "
                "('d2', 'Door 2', '127.0.0.1', 'admin', 1, 'x', 'x'), "
                "('d3', 'Door 3', '127.0.0.1', 'admin', 1, 'x', 'x'), "
                "('d4', 'Door 4', '127.0.0.1', 'admin', 1, 'x', 'x')") &&
      run_club_sql(conn, "INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, "
                "face_enrolled, fingerprint_enrolled, access_enabled, created_at, updated_at) "
                "SELECT d.id, m.palvex_user_id, m.palvex_user_id, "
                "CASE WHEN m.palvex_user_id % 50 = 0 THEN 'error' ELSE 'synced' END, "
                "m.palvex_user_id % 4 <> 0, NULL, m.access_allowed, 'x', 'x' FROM devices d, members m") &&
      // Check-ins spread over the days (06:00 to 21:59), each with a
      // check-out 30 to 119 minutes later.
      run_club_sql(conn,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kPairs - 1) +
              "), v AS (SELECT i, 1 + (i * 7919) % " + std::to_string(kMembers) + " AS member, ?1 - (" +
              std::to_string(kDays - 1) + " - i * " + std::to_string(kDays) + " / " + std::to_string(kPairs) +
              ") * 86400 + (6 + (i * 37) % 16) * 3600 + ((i * 13) % 60) * 60 AS t FROM n) "
              "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, hikvision_employee_no, event_type, "
              "verification_type, access_result, device_event_time, received_at, cloud_sync_status, "
              "raw_event_reference, created_at) "
              "SELECT 'in-' || i, member, 1 + i % 4, member, 'check_in', 'face', 'allowed', " +
              stamp + "t, 'unixepoch'), " + stamp + "t + 1, 'unixepoch'), 'synced', 'raw-in-' || i, 'x' FROM v "
              "UNION ALL SELECT 'out-' || i, member, 1 + i % 4, member, 'check_out', 'face', 'allowed', " +
              stamp + "t + (30 + i % 90) * 60, 'unixepoch'), " + stamp +
              "t + (30 + i % 90) * 60 + 1, 'unixepoch'), 'synced', 'raw-out-' || i, 'x' FROM v",
          midnight) &&
      run_club_sql(conn,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kDenials - 1) +
              "), v AS (SELECT i, ?1 - (" + std::to_string(kDays - 1) + " - i * " + std::to_string(kDays) + " / " +
              std::to_string(kDenials) + ") * 86400 + (6 + (i * 11) % 16) * 3600 + (i % 60) * 60 AS t FROM n) "
              "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, event_type, verification_type, "
              "access_result, denial_reason, device_event_time, received_at, cloud_sync_status, raw_event_reference, "
              "created_at) SELECT 'denied-' || i, CASE WHEN i % 2 = 0 THEN 1 + (i * 31) % " +
              std::to_string(kMembers) + " END, 1 + i % 4, 'denied', 'card', 'denied', 'Unknown person', " + stamp +
              "t, 'unixepoch'), " + stamp + "t + 1, 'unixepoch'), 'synced', 'raw-denied-' || i, 'x' FROM v",
          midnight) &&
      // Member 1 also came every day of the two years before.
      run_club_sql(conn,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 729), "
          "v AS (SELECT i, ?1 - (" + std::to_string(kDays) + " + i) * 86400 + 7 * 3600 AS t FROM n) "
          "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, event_type, verification_type, "
          "access_result, device_event_time, received_at, cloud_sync_status, created_at) "
          "SELECT 'daily-in-' || i, 1, 1, 'check_in', 'face', 'allowed', " + stamp + "t, 'unixepoch'), " + stamp +
          "t, 'unixepoch'), 'synced', 'x' FROM v UNION ALL "
          "SELECT 'daily-out-' || i, 1, 1, 'check_out', 'face', 'allowed', " + stamp + "t + 5400, 'unixepoch'), " +
          stamp + "t + 5400, 'unixepoch'), 'synced', 'x' FROM v",
          midnight) &&
      run_club_sql(conn,
          "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json, "
          "processed, cloud_sync_status, created_at) "
          "SELECT a.device_id, 'raw-' || a.id, a.raw_event_reference, 'access', a.device_event_time, "
          "json_object('ipAddress', '127.0.0.1', 'dateTime', a.device_event_time, 'eventType', 'AccessControllerEvent', "
          "'AccessControllerEvent', json_object('majorEventType', 5, 'subEventType', 75, 'employeeNoString', "
          "a.hikvision_employee_no, 'name', m.name, 'serialNo', a.id, 'currentVerifyMode', 'face')), "
          "1, 'synced', 'x' FROM attendance_events a LEFT JOIN members m ON m.palvex_user_id = a.palvex_user_id "
          "WHERE a.raw_event_reference IS NOT NULL");
  if (!ok) return false;
  for (const std::string& sql : indexes) {
    if (!run_club_sql(conn, sql)) return false;
  }
  return tx->commit().ok();
}

}  // namespace palvex::bench
