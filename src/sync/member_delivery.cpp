/*
 * Brings one terminal's copy of a member up to date and writes down how that went.
 * deliver_member_to_device loads both records under the database lock, talks to the terminal
 * without it, then takes the lock again to upsert the pair's device_members row and adjust the
 * terminal's status. Later downloads rank their pushes against that row.
 */
#include "sync/member_delivery.h"

#include <optional>
#include <string>

#include "db/store.h"
#include "hikvision/client.h"
#include "hikvision/next_scan.h"
#include "hikvision/person.h"
#include "hikvision/pin_store.h"
#include "hikvision/push_lock.h"
#include "hikvision/saved_connection.h"
#include "hikvision/screen_name.h"
#include "logging/logging.h"
#include "sync/device_status.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

// A missing count stays unknown instead of becoming "no": the upsert's COALESCE then keeps the
// stored flag. A count of 0 gives false, which does replace it.
std::optional<bool> positive(const std::optional<int64_t>& count) {
  if (!count) return std::nullopt;
  return *count > 0;
}

// Keeps what the terminal now holds: the access flag and the validity end
// it was given, against which the next download judges a member's change.
Status record_success(db::Connection& conn, int64_t device_id, int64_t palvex_user_id, const std::string& employee_no,
                      bool access, const std::string& valid_end_time,
                      const std::optional<hikvision::DeviceUserInfo>& read_back, const std::string& now) {
  std::optional<bool> face;
  std::optional<bool> fingerprint;
  if (read_back) {
    face = positive(read_back->face_count);
    fingerprint = positive(read_back->fingerprint_count);
  }
  // The numbers in VALUES do not follow the column order: ?7 is the time and ?8 the validity end,
  // matching the argument list. created_at is left out of the update part, so it keeps the time
  // the row was first inserted.
  return conn.execute(
      "INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, face_enrolled, "
      "fingerprint_enrolled, access_enabled, valid_end_time, last_synced_at, last_error, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'synced', ?4, ?5, ?6, ?8, ?7, NULL, ?7, ?7) "
      "ON CONFLICT(device_id, palvex_user_id) DO UPDATE SET hikvision_employee_no = excluded.hikvision_employee_no, "
      "sync_status = 'synced', "
      "face_enrolled = COALESCE(excluded.face_enrolled, device_members.face_enrolled), "
      "fingerprint_enrolled = COALESCE(excluded.fingerprint_enrolled, device_members.fingerprint_enrolled), "
      "access_enabled = excluded.access_enabled, valid_end_time = excluded.valid_end_time, "
      "last_synced_at = excluded.last_synced_at, last_error = NULL, updated_at = excluded.updated_at",
      device_id, palvex_user_id, employee_no, face, fingerprint, access, now, valid_end_time);
}

// An existing row keeps its access_enabled, valid_end_time and last_synced_at. If the row says
// access 1 and a push withdrawing it fails, it still says 1, so the next download ranks the
// withdrawal as 2 again.
Status record_failure(db::Connection& conn, int64_t device_id, int64_t palvex_user_id, const std::string& employee_no,
                      bool access, const std::string& message, const std::string& now) {
  return conn.execute(
      "INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, access_enabled, "
      "last_error, created_at, updated_at) VALUES (?1, ?2, ?3, 'error', ?4, ?5, ?6, ?6) "
      "ON CONFLICT(device_id, palvex_user_id) DO UPDATE SET sync_status = 'error', last_error = excluded.last_error, "
      "updated_at = excluded.updated_at",
      device_id, palvex_user_id, employee_no, access, message, now);
}

}  // namespace

Status deliver_member_to_device(const SharedState& state, int64_t palvex_user_id, int64_t device_id) {
  // Loading under the pair's lock makes the pushed record reflect every
  // change made before a concurrent push of the same pair finished.
  hikvision::PersonPushLock push_lock(device_id, palvex_user_id);

  std::optional<db::MemberRecord> member;
  std::optional<db::DeviceRecord> device;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(member, db::load_member_record(*conn, palvex_user_id));
    PV_ASSIGN_OR_RETURN(device, db::load_device_record(*conn, device_id));
  }
  // Up to the push, an early return leaves device_members untouched; the caller alone learns of
  // it.
  if (!member) return new_app_error("That member is not in the local cache.");
  if (!device) return new_app_error("That device could not be found.");
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection,
                      hikvision::stored_device_connection(state->data_key, *device, hikvision::database_pin_store(state)));

  const bool access = hikvision::member_access_flag(*member);
  const std::string name =
      hikvision::screen_name(member->name.value_or(""), hikvision::read_next_prompt_word(*state, palvex_user_id));
  const std::string employee_no = std::to_string(palvex_user_id);

  const Status pushed = hikvision::push_member_to_device(connection, employee_no, name, access, member->valid_until);
  // The read-back only supplies the enrolment flags. If it fails, the push still counts as a
  // success.
  std::optional<hikvision::DeviceUserInfo> read_back;
  if (pushed.ok()) {
    Result<hikvision::DeviceUserInfo> info = hikvision::read_device_user(connection, employee_no);
    if (info.ok()) read_back = std::move(info).value();
  }

  const std::string now = util::now_rfc3339();
  // Declared after push_lock and so released before it: a waiting delivery of the same pair starts
  // only once this outcome is written.
  auto conn = state->db_conn.lock();
  if (pushed.ok()) {
    PV_RETURN_IF_ERROR(record_success(*conn, device_id, palvex_user_id, employee_no, access,
                                      hikvision::validity_end_time(member->valid_until), read_back, now));
    PV_RETURN_IF_ERROR(mark_device_online(*conn, device_id));
    logging::info(logging::kTargetSync, "member synced to device",
                  {{"palvex_user_id", palvex_user_id}, {"device_id", device_id}});
    return ok_status();
  }
  const AppError& error = pushed.error();
  // Any other error leaves the connection status as it stands, marking the terminal neither online
  // nor offline.
  const bool unreachable = hikvision::is_offline_error(error);
  // If this write fails, its error is returned in place of the push's.
  PV_RETURN_IF_ERROR(record_failure(*conn, device_id, palvex_user_id, employee_no, access, error.message, now));
  if (unreachable) PV_RETURN_IF_ERROR(mark_device_offline(*conn, device_id));
  logging::error(logging::kTargetSync, "member device sync failed",
                 {{"device_id", device_id}, {"detail", error.detail}, {"unreachable", unreachable}});
  return error;
}

}  // namespace palvex::sync
