// The small functions through which the rest of the system reads and writes
// the local database: settings and sync-state key-value stores, the work
// queue upsert, row loaders and one-value queries. Every function takes the
// open connection; the caller holds AppState::db_conn for the whole unit of
// work. None of them starts a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// ---- Settings and sync state ------------------------------------------------

// The stored text of a setting; a missing row or NULL reads as "".
Result<std::string> read_setting(Connection& conn, std::string_view key);

// The setting as a signed 64-bit integer: optional "+"/"-" and ASCII digits
// only, no blanks, in range. Anything else, a missing row or a failed read
// gives `fallback`. Never fails; callers clamp to their own ranges.
int64_t read_int_setting(Connection& conn, std::string_view key, int64_t fallback);

// True only for the exact texts "true" and "1"; a failed read gives false.
bool read_bool_setting(Connection& conn, std::string_view key);

// Inserts or replaces the setting, stamping updated_at with now.
Status write_setting(Connection& conn, std::string_view key, std::string_view value);

// A sync-state value; none when the key has no row.
Result<std::optional<std::string>> read_sync_state(Connection& conn, std::string_view key);

// Inserts or replaces the sync-state value, stamping updated_at with now.
Status write_sync_state(Connection& conn, std::string_view key, std::string_view value);

// The same for a key of one terminal row, written only while that row (by
// id, or by device_uuid) exists: a poll or a command that finishes after the
// terminal was removed must not leave a key behind, which a later row with
// the same id would take for its own. Writing nothing is not an error.
Status write_device_sync_state(Connection& conn, int64_t device_id, std::string_view key, std::string_view value);
Status write_device_sync_state_by_uuid(Connection& conn, std::string_view device_uuid, std::string_view key,
                                       std::string_view value);

// ---- Statements ---------------------------------------------------------------

// Runs one statement that returns no rows, binding `args` as ?1, ?2, ...;
// gives the number of changed rows. A parameter count that differs from the
// statement's, or a statement that yields a row, is a database error.
template <class... Args>
Result<int64_t> execute_sql(Connection& conn, std::string_view sql, const Args&... args);

// True when `error` is the database's "no rows" error of a one-row query,
// which callers that expect an optional value read as "none".
bool is_no_rows(const AppError& error);

// ---- Work queue ---------------------------------------------------------------

inline constexpr std::string_view kQueueHikvisionMember = "hikvision_member";
inline constexpr std::string_view kQueueCloudAttendance = "cloud_attendance";

// One row of sync_queue. An item is open while its status is 'pending' or
// 'error'; at most one open item exists per (queue_type, entity_id).
struct SyncQueueItem {
  int64_t id = 0;
  std::string uuid;
  std::string queue_type;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> payload_json;
  std::string status;
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> next_retry_at;
  std::string created_at;
  std::string updated_at;
};

// The select list that sync_queue_item_from_row reads, in its order.
inline constexpr std::string_view kSyncQueueColumns =
    "id, uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, last_error, "
    "next_retry_at, created_at, updated_at";

// Reads the current row of a statement selecting kSyncQueueColumns.
Result<SyncQueueItem> sync_queue_item_from_row(const Statement& row);

// Queues work: an open item of the same queue_type and entity_id is reset to
// 'pending' with the new payload, attempts 0 and no error or retry time
// (keeping its uuid, entity_type and created_at); otherwise a new item with a
// fresh version-4 uuid is inserted. A 'done' item is never reused.
Status enqueue_sync_item(Connection& conn, std::string_view queue_type, std::string_view entity_type,
                         std::string_view entity_id, std::string_view payload_json);

// ---- Row loaders --------------------------------------------------------------

// One terminal as the terminal code needs it.
struct DeviceRecord {
  int64_t id = 0;
  std::string protocol;
  std::string ip_address;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string username;
  std::optional<std::string> encrypted_password;  // a sealed secret
  std::string direction;
  std::optional<std::string> serial_number;
  std::string device_uuid;
};

// The terminal with this id; none when there is no such row.
Result<std::optional<DeviceRecord>> load_device_record(Connection& conn, int64_t device_id);

// One cached member as access decisions need it.
struct MemberRecord {
  int64_t palvex_user_id = 0;
  std::optional<std::string> name;
  bool access_allowed = false;  // column holds exactly 1
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  bool deleted = false;  // column holds exactly 1
  std::optional<std::string> account_status;
  std::optional<std::string> membership_status;
};

// The cached member with this palvex_user_id; none when there is no row.
Result<std::optional<MemberRecord>> load_member_record(Connection& conn, int64_t palvex_user_id);

// One terminal as the command layer shows it. The sealed password never
// leaves device_from_row; only whether one is set.
struct Device {
  int64_t id = 0;
  std::string device_uuid;
  std::string name;
  std::string device_type;
  std::string manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::optional<std::string> mac_address;
  std::optional<std::string> firmware;
  std::string ip_address;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string protocol;
  std::string username;
  bool password_set = false;  // encrypted_password not NULL and not empty
  std::optional<std::string> location_name;
  std::string direction;
  bool is_active = false;  // column holds exactly 1
  std::optional<std::string> last_seen_at;
  std::string connection_status;
};

// The select list (from devices) that device_from_row reads, in its order.
inline constexpr std::string_view kDeviceColumns =
    "id, device_uuid, name, device_type, manufacturer, model, serial_number, mac_address, firmware, "
    "ip_address, http_port, https_port, protocol, username, encrypted_password, location_name, "
    "direction, is_active, last_seen_at, connection_status";

// Reads the current row of a statement selecting kDeviceColumns.
Result<Device> device_from_row(const Statement& row);

// One administrator account for sign-in.
struct AppUserRow {
  int64_t id = 0;
  std::string username;
  std::string password_hash;
  std::string role;
  std::string status;
  bool must_change_password = false;  // column holds exactly 1
};

// Runs `sql` (selecting id, username, password_hash, role, status,
// must_change_password) with one parameter and reads its first row; no row
// is the no-rows database error (see is_no_rows).
template <class P>
Result<AppUserRow> query_app_user(Connection& conn, std::string_view sql, const P& param);

// The event_type ('check_in' or 'check_out') of the member's latest allowed
// check-in or check-out on that day ("%Y-%m-%d"); none when there is none.
Result<std::optional<std::string>> last_direction_today(Connection& conn, int64_t palvex_user_id,
                                                        std::string_view date_key);

// ---- One-value queries --------------------------------------------------------
// Each runs `sql` and reads column 0 of its first row; no row is the
// no-rows database error (see is_no_rows).

// Column 0 as optional text (NULL gives none), with one parameter.
template <class P>
Result<std::optional<std::string>> query_optional_text(Connection& conn, std::string_view sql, const P& param);
// Column 0 as text, with one parameter.
template <class P>
Result<std::string> query_text(Connection& conn, std::string_view sql, const P& param);
// Column 0 as a signed 64-bit integer, with one parameter.
template <class P>
Result<int64_t> query_integer(Connection& conn, std::string_view sql, const P& param);
// Column 0 as a signed 64-bit integer, without parameters (counts, maxima).
Result<int64_t> query_scalar_integer(Connection& conn, std::string_view sql);

// ---- Member picture -----------------------------------------------------------

// The picture to show: the data URL part (before "|src:") of the cached
// value when it is one, else the non-empty profile_image, else none.
std::optional<std::string> profile_image_for_display(const std::optional<std::string>& profile_image_cached,
                                                     const std::optional<std::string>& profile_image);

}  // namespace palvex::db

#include "db/store_templates.h"
