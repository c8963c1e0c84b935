/*
 * Builds a desk for one test: an AppState with a fixed data key and a migrated SQLite database in
 * a temporary folder, with helpers that write rows and read them back. SetUp has to run before the
 * helpers, since it creates the state and puts the connection behind its lock. Each helper that
 * touches the database takes that lock itself and holds it until it returns, so a test must let go
 * of its own lock before it calls one.
 */
#include "members/desk_fixture.h"

#include "db/database.h"
#include "db/store.h"
#include "secure_storage/sealed_secret.h"
#include "secure_storage/secrets_table.h"

namespace palvex::testing {

void DeskFixture::SetUp() {
  state = std::make_shared<AppState>();
  // The pattern 1, 8, 15 and so on, kept to one byte, gives the same key in every run.
  for (size_t i = 0; i < state->data_key.size(); ++i) state->data_key[i] = static_cast<uint8_t>(i * 7 + 1);
  state->data_dir = dir.path();
  state->db_path = dir.path() / "palvex-system.db";
  auto conn = db::open_database(state->db_path);
  ASSERT_TRUE(conn.ok()) << conn.error().detail;
  // The schema is brought up to date before the connection moves into the state, so nothing that
  // uses the state meets an old schema.
  ASSERT_TRUE(db::run_migrations(*conn).ok());
  *state->db_conn.lock() = std::move(*conn);
}

int64_t DeskFixture::add_device(const std::string& name, bool active, int port, const std::string& ip_address) {
  auto conn = state->db_conn.lock();
  auto inserted = conn->execute(
      "INSERT INTO devices(device_uuid, name, ip_address, http_port, username, is_active, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'admin', ?5, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      "uuid-" + name, name, ip_address, static_cast<int64_t>(port), active ? int64_t{1} : int64_t{0});
  // ASSERT can only be used where a function returns void, so a failed insert marks the test as
  // failed and goes on. The id returned is then not that of a new row.
  EXPECT_TRUE(inserted.ok()) << (inserted.ok() ? "" : inserted.error().detail);
  return conn->last_insert_rowid();
}

void DeskFixture::set_device_password(int64_t device_id, const std::string& password) {
  auto sealed = secure_storage::encrypt_secret(state->data_key, password);
  ASSERT_TRUE(sealed.ok());
  auto conn = state->db_conn.lock();
  // An UPDATE that matches no row succeeds too, so device_id has to be one that add_device
  // returned.
  ASSERT_TRUE(conn->execute("UPDATE devices SET encrypted_password = ?1 WHERE id = ?2", *sealed, device_id).ok());
}

void DeskFixture::add_member(int64_t palvex_user_id, const std::string& name) {
  auto conn = state->db_conn.lock();
  auto inserted = conn->execute(
      "INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at) "
      "VALUES (?1, ?2, 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      palvex_user_id, name);
  ASSERT_TRUE(inserted.ok());
}

void DeskFixture::set_setting(const std::string& key, const std::string& value) {
  auto conn = state->db_conn.lock();
  ASSERT_TRUE(db::write_setting(*conn, key, value).ok());
}

void DeskFixture::set_sync_state(const std::string& key, const std::string& value) {
  auto conn = state->db_conn.lock();
  ASSERT_TRUE(db::write_sync_state(*conn, key, value).ok());
}

std::optional<std::string> DeskFixture::sync_state(const std::string& key) {
  auto conn = state->db_conn.lock();
  auto value = db::read_sync_state(*conn, key);
  EXPECT_TRUE(value.ok());
  // A key without a row gives nullopt and is no failure; a failed read gives nullopt as well but
  // fails the test.
  return value.ok() ? *value : std::nullopt;
}

void DeskFixture::set_token(const std::string& token) {
  auto conn = state->db_conn.lock();
  // The token is stored under the desk's data key, so code that reads it back needs this same
  // state.
  ASSERT_TRUE(secure_storage::save_secret(*conn, state->data_key, "palvex_token", token).ok());
}

int64_t DeskFixture::count(const std::string& sql) {
  auto conn = state->db_conn.lock();
  auto value = conn->query_int64(sql);
  EXPECT_TRUE(value.ok()) << sql;
  // A COUNT is never negative, so a failed query cannot pass for an empty table.
  return value.ok() ? *value : -1;
}

std::vector<QueueRow> DeskFixture::queue_rows(const std::string& queue_type) {
  auto conn = state->db_conn.lock();
  auto stmt = conn->prepare(
      "SELECT id, entity_id, payload_json, status, attempts, last_error, next_retry_at FROM sync_queue "
      "WHERE queue_type = ?1 ORDER BY id");
  EXPECT_TRUE(stmt.ok());
  std::vector<QueueRow> rows;
  if (!stmt.ok() || !stmt->bind_all(queue_type).ok()) return rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row.ok() || !*has_row) break;
    // The indexes follow the SELECT list, and the values follow the field order of QueueRow, so a
    // new column has to be added in all three places. The last two columns may be NULL and are
    // read as optional.
    rows.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                    stmt->column_int64(4), stmt->column_optional_text(5), stmt->column_optional_text(6)});
  }
  return rows;
}

}  // namespace palvex::testing
