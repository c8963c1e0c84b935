/*
 * Checks how rows of devices, members and app_users become records. Tests insert rows that leave
 * columns out, so the values they expect there come from the defaults of the schema. The device
 * and member loaders answer a missing row with an empty optional, whereas the app user query
 * answers it with an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/store.h"
#include "db_fixture.h"

namespace palvex::db {
namespace {

class Records : public testing::MigratedDatabase {
 protected:
  // The password argument is pasted in as SQL, so a text brings its own quotes, as in "'sealed'",
  // and "NULL" gives a real NULL.
  void add_device(int id, const std::string& encrypted_password_sql, int is_active) {
    exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, encrypted_password, is_active, "
         "serial_number, created_at, updated_at) VALUES (" +
         std::to_string(id) + ", 'uuid-" + std::to_string(id) + "', 'Front door', '127.0.0.1', 'admin', " +
         encrypted_password_sql + ", " + std::to_string(is_active) + ", NULL, 'x', 'x')");
  }

  // The row has to exist already: a failed bind or step is recorded as a test failure here, and
  // only prepare and conversion errors reach the caller through the Result.
  Result<Device> device(int id) {
    auto stmt = conn_.prepare("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE id = ?1");
    if (!stmt.ok()) return stmt.error();
    EXPECT_TRUE(stmt->bind_all(id).ok());
    EXPECT_TRUE(stmt->step().value_or(false));
    return device_from_row(*stmt);
  }
};

TEST_F(Records, DeviceRecordLoadsOrIsNone) {
  add_device(1, "'sealed'", 1);
  auto record = load_device_record(conn_, 1);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->has_value());
  // The first star opens the Result, the second the optional inside it; both were asserted above.
  const DeviceRecord& d = **record;
  EXPECT_EQ(d.id, 1);
  EXPECT_EQ(d.protocol, "http");
  EXPECT_EQ(d.ip_address, "127.0.0.1");
  EXPECT_EQ(d.http_port, 80);
  EXPECT_EQ(d.https_port, 443);
  EXPECT_EQ(d.username, "admin");
  EXPECT_EQ(d.encrypted_password.value_or(""), "sealed");
  EXPECT_EQ(d.direction, "both");
  EXPECT_FALSE(d.serial_number);

  auto missing = load_device_record(conn_, 99);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Records, DeviceFromRowFlags) {
  // Only is_active = 1 counts as active, so 2 does not. The password counts as unset both when it
  // is empty and when it is NULL.
  const struct {
    std::string encrypted_password_sql;
    int is_active;
    bool password_set;
    bool active;
  } cases[] = {
      {"'sealed'", 1, true, true},
      {"''", 1, false, true},
      {"NULL", 0, false, false},
      {"'sealed'", 2, true, false},
  };
  // Rows of earlier rounds stay in the table, so every case needs a new id, which also keeps its
  // device_uuid distinct.
  int id = 0;
  for (const auto& c : cases) {
    add_device(++id, c.encrypted_password_sql, c.is_active);
    auto d = device(id);
    ASSERT_TRUE(d.ok()) << d.error().detail;
    EXPECT_EQ(d->password_set, c.password_set) << c.encrypted_password_sql;
    EXPECT_EQ(d->is_active, c.active) << c.is_active;
    EXPECT_EQ(d->connection_status, "unknown");
    EXPECT_EQ(d->device_type, "face_terminal");
    EXPECT_EQ(d->manufacturer, "Hikvision");
  }
}

TEST_F(Records, WrongColumnTypeIsADatabaseError) {
  add_device(1, "'sealed'", 1);
  // SQLite keeps a text that is no number as text even in an integer column, so the update
  // succeeds and the wrong type only shows on reading. Both ways of loading a device must report
  // it instead of taking it for 0.
  exec("UPDATE devices SET http_port = 'eighty' WHERE id = 1");
  EXPECT_FALSE(device(1).ok());
  EXPECT_FALSE(load_device_record(conn_, 1).ok());
}

TEST_F(Records, MemberRecordFlagsAreExactlyOne) {
  // Member 2 holds access_allowed = 2, which must read as false: access takes exactly 1, not just
  // any number other than 0.
  exec("INSERT INTO members(palvex_user_id, name, access_allowed, deleted, valid_until, created_at, updated_at) "
       "VALUES (1, 'Ada', 1, 0, '2026-12-31', 'x', 'x'), (2, NULL, 2, 1, NULL, 'x', 'x')");
  auto ada = load_member_record(conn_, 1);
  ASSERT_TRUE(ada.ok());
  ASSERT_TRUE(ada->has_value());
  EXPECT_EQ((*ada)->name.value_or(""), "Ada");
  EXPECT_TRUE((*ada)->access_allowed);
  EXPECT_FALSE((*ada)->deleted);
  EXPECT_EQ((*ada)->valid_until.value_or(""), "2026-12-31");
  EXPECT_FALSE((*ada)->valid_from);

  auto other = load_member_record(conn_, 2);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->has_value());
  EXPECT_FALSE((*other)->name);
  EXPECT_FALSE((*other)->access_allowed);
  EXPECT_TRUE((*other)->deleted);

  // The loader succeeds here, so a caller has to look into the optional as well as at ok().
  auto missing = load_member_record(conn_, 3);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Records, AppUserRowAndNoRow) {
  // role, status and must_change_password are left out, so the values checked below are the
  // table's defaults.
  exec("INSERT INTO app_users(username, password_hash, created_at, updated_at) VALUES ('palvex', 'hash', 'x', 'x')");
  constexpr std::string_view kSql =
      "SELECT id, username, password_hash, role, status, must_change_password FROM app_users WHERE username = ?1";
  auto user = query_app_user(conn_, kSql, "palvex");
  ASSERT_TRUE(user.ok()) << user.error().detail;
  EXPECT_EQ(user->username, "palvex");
  EXPECT_EQ(user->password_hash, "hash");
  EXPECT_EQ(user->role, "admin");
  EXPECT_EQ(user->status, "active");
  EXPECT_TRUE(user->must_change_password);

  // An unknown name gives the no-rows error, which is_no_rows lets a caller tell from a database
  // failure.
  auto missing = query_app_user(conn_, kSql, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_no_rows(missing.error()));
}

}  // namespace
}  // namespace palvex::db
