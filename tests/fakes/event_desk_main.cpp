// A desk that does nothing but listen for terminal events: opens the
// database given as its argument, listens on 127.0.0.1 with a free port,
// prints that port on a line of its own and serves until it is killed.
#include <cstdio>
#include <memory>

#include "app_state.h"
#include "db/database.h"
#include "hikvision/listen.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  using namespace palvex;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  auto state = std::make_shared<AppState>();
  Result<db::Connection> conn = db::open_database(argv[1]);
  if (!conn.ok() || !db::run_migrations(*conn).ok()) {
    std::fprintf(stderr, "database could not be opened\n");
    return 1;
  }
  *state->db_conn.lock() = std::move(conn).value();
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
