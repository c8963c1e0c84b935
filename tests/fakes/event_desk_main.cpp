// A desk that does nothing but listen for terminal events: opens the
// database given as its argument (with the event inbox beside it), records
// what the inbox holds, listens on 127.0.0.1 with a free port, prints that
// port on a line of its own and serves until it is killed. With
// "--long-work" another thread keeps the main database busy the way a full
// member download does: one long write transaction after another. With
// "--member-downloads URL" that thread runs real full member downloads from
// the member service at URL, one after another.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "secure_storage/secrets_table.h"
#include "hikvision/event_recorder.h"
#include "hikvision/listen.h"
#include "support/test_support.h"
#include "sync/member_download.h"

namespace {

using namespace palvex;

[[noreturn]] void keep_database_busy(SharedState state) {
  for (int64_t round = 0;; ++round) {
    {
      auto conn = state->db_conn.lock();
      Result<db::Transaction> tx = db::Transaction::begin(*conn);
      for (int i = 0; i < 5000; ++i) {
        (void)conn->execute(
            "INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at)"
            " VALUES (?1, ?2, 1, '2026-03-14', '2026-03-14')"
            " ON CONFLICT(palvex_user_id) DO UPDATE SET name = excluded.name",
            int64_t{50'000'000} + i, "Member " + std::to_string(round));
      }
      if (tx.ok()) (void)tx->commit();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

[[noreturn]] void download_members_again_and_again(SharedState state, const std::string& base_url) {
  {
    auto conn = state->db_conn.lock();
    (void)db::write_setting(*conn, "palvex_base_url", base_url);
    (void)secure_storage::save_secret(*conn, state->data_key, "palvex_token", "desk-token");
  }
  for (;;) {
    {
      auto conn = state->db_conn.lock();
      (void)db::write_sync_state(*conn, "force_full_member_sync", "1");
    }
    (void)sync::run_member_sync(state);
  }
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  const bool long_work = argc == 3 && std::strcmp(argv[2], "--long-work") == 0;
  const bool downloads = argc == 4 && std::strcmp(argv[2], "--member-downloads") == 0;
  if (argc != 2 && !long_work && !downloads) {
    std::fprintf(stderr, "usage: %s DATABASE [--long-work | --member-downloads URL]\n", argv[0]);
    return 2;
  }
  auto state = std::make_shared<AppState>();
  Result<db::Connection> conn = db::open_database(argv[1]);
  if (!conn.ok() || !db::run_migrations(*conn).ok()) {
    std::fprintf(stderr, "database could not be opened\n");
    return 1;
  }
  *state->db_conn.lock() = std::move(conn).value();
  Result<std::shared_ptr<db::EventInbox>> inbox =
      db::EventInbox::open(std::filesystem::path(argv[1]).parent_path() / db::kEventInboxFileName);
  if (!inbox.ok()) {
    std::fprintf(stderr, "inbox could not be opened: %s\n", inbox.error().detail.c_str());
    return 1;
  }
  state->event_inbox = std::move(inbox).value();
  std::thread([state] { hikvision::run_event_recorder(state); }).detach();
  if (long_work) std::thread([state] { keep_database_busy(state); }).detach();
  if (downloads) std::thread([state, url = std::string(argv[3])] { download_members_again_and_again(state, url); }).detach();
  Result<hikvision::EventListener> listener = hikvision::EventListener::bind("127.0.0.1", 0);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().detail.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  listener->serve(state);
  return 0;
}
