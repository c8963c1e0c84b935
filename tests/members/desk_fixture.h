// A desk on a temporary database, migrated to the current schema, with a
// data key and helpers to add terminals and read back rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "db/connection.h"
#include "support/test_support.h"

namespace palvex::testing {

struct QueueRow {
  int64_t id = 0;
  std::string entity_id;
  std::string payload_json;
  std::string status;
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> next_retry_at;
};

class DeskFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs `body` with the database lock held.
  template <class F>
  auto with_db(F&& body) {
    auto conn = state->db_conn.lock();
    return body(*conn);
  }

  // A terminal row at 127.0.0.1:`port` (1 when none is listening).
  int64_t add_device(const std::string& name, bool active = true, int port = 1,
                     const std::string& ip_address = "127.0.0.1");
  // Seals `password` under the desk's data key as the terminal's password.
  void set_device_password(int64_t device_id, const std::string& password);
  // A cached member that may enter.
  void add_member(int64_t palvex_user_id, const std::string& name);
  void set_setting(const std::string& key, const std::string& value);
  void set_sync_state(const std::string& key, const std::string& value);
  std::optional<std::string> sync_state(const std::string& key);
  void set_token(const std::string& token);
  int64_t count(const std::string& sql);
  std::vector<QueueRow> queue_rows(const std::string& queue_type = "hikvision_member");

  TempDir dir;
  SharedState state;
};

}  // namespace palvex::testing
