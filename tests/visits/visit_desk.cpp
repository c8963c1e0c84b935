/*
 * Runs commands as a signed-in user and writes rows straight into the SQLite tables those commands
 * read. Building a desk creates the user, signs in and keeps the token, which call() adds to the
 * arguments; data() goes through call() and unwraps the reply. The insert helpers each lock the
 * desk's connection, run one INSERT with bound values and record a failure without stopping the
 * test. Rows that refer to others need those first: a visit's device id comes from add_device.
 */
#include "visits/visit_desk.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace palvex::testing {
namespace {

// Every test of this program sees one fixed local zone.
const bool kZoneFixed = [] {
  // In a POSIX TZ value the sign is reversed: "UTC-2" is two hours ahead of UTC, matching the
  // +02:00 in the test times. tzset must follow, so that the C library takes up the new value.
  setenv("TZ", "UTC-2", 1);
  tzset();
  return true;
}();

}  // namespace

// The user has to exist before the sign-in. An empty token means the sign-in failed, and the check
// is an EXPECT because ASSERT_* cannot be used in a constructor.
VisitDesk::VisitDesk() {
  (void)kZoneFixed;
  desk_.add_user("palvex", "first-password");
  token_ = desk_.sign_in("palvex", "first-password");
  EXPECT_FALSE(token_.empty());
}

// `args` is a copy, so the caller's object stays as it was. It must be a JSON object or null, and
// a session_token already in it is replaced.
nlohmann::ordered_json VisitDesk::call(const std::string& name, nlohmann::json args) {
  args["session_token"] = token_;
  return desk_.envelope(name, args.dump());
}

nlohmann::ordered_json VisitDesk::data(const std::string& name, nlohmann::json args) {
  nlohmann::ordered_json reply = call(name, std::move(args));
  // The check does not end the test, so after a failure the caller still receives whatever the
  // reply holds as data.
  EXPECT_EQ(reply["ok"], true) << name << ": " << reply.dump();
  return reply["data"];
}

// The returned row id differs from palvex_user_id, which is the number that visits refer to.
int64_t VisitDesk::add_member(int64_t palvex_user_id, const std::optional<std::string>& name,
                              const std::string& account_status, bool access_allowed, bool deleted) {
  auto conn = desk_.state()->db_conn.lock();
  Status inserted = conn->execute(
      "INSERT INTO members(palvex_user_id, name, account_status, access_allowed, deleted, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      palvex_user_id, name, account_status, access_allowed, deleted);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
  return conn->last_insert_rowid();
}

// The uuid is made from the name, so terminals with the same name would share it.
int64_t VisitDesk::add_device(const std::string& name, bool active) {
  auto conn = desk_.state()->db_conn.lock();
  Status inserted = conn->execute(
      "INSERT INTO devices(device_uuid, name, ip_address, http_port, username, is_active, created_at, updated_at) "
      "VALUES (?1, ?2, '127.0.0.1', 9, 'admin', ?3, 'x', 'x')",
      "uuid-" + name, name, active);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
  return conn->last_insert_rowid();
}

// Face and fingerprint stay optional down to the insert, which keeps "not given" apart from 0.
void VisitDesk::add_device_member(int64_t device_id, int64_t palvex_user_id, const std::string& sync_status,
                                  std::optional<int64_t> face, std::optional<int64_t> fingerprint) {
  auto conn = desk_.state()->db_conn.lock();
  Status inserted = conn->execute(
      "INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, face_enrolled, "
      "fingerprint_enrolled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'x', 'x')",
      device_id, palvex_user_id, std::to_string(palvex_user_id), sync_status, face, fingerprint);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
}

int64_t VisitDesk::add_visit(const VisitFields& fields) {
  auto conn = desk_.state()->db_conn.lock();
  // The counter gives each visit of a desk its own uuid: visit-1, visit-2 and so on.
  const std::string uuid = "visit-" + std::to_string(next_++);
  // Values are bound by position, so a new column needs the same place in the column list, the
  // placeholders and the arguments. A visit without received_at takes its event time, which lets
  // tests control the order of lists sorted by receipt.
  Status inserted = conn->execute(
      "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, event_type, verification_type, "
      "access_result, denial_reason, session_ends_at, device_event_time, received_at, raw_event_reference, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'x')",
      uuid, fields.palvex_user_id, fields.device_id, fields.event_type, fields.verification_type,
      fields.access_result, fields.denial_reason, fields.session_ends_at, fields.time,
      fields.received_at.value_or(fields.time), fields.raw_reference);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
  return conn->last_insert_rowid();
}

// A visit points to a raw event by putting this source_reference in its raw_reference. The payload
// is stored unchecked, so tests can put in broken JSON.
int64_t VisitDesk::add_raw_event(const std::string& source_reference, const std::optional<std::string>& payload,
                                 const std::string& event_time, bool processed, std::optional<int64_t> device_id) {
  auto conn = desk_.state()->db_conn.lock();
  Status inserted = conn->execute(
      "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json, "
      "processed, created_at) VALUES (?1, ?2, ?3, 'access', ?4, ?5, ?6, 'x')",
      device_id, "raw-" + source_reference, source_reference, event_time, payload, processed);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
  return conn->last_insert_rowid();
}

}  // namespace palvex::testing
