// Times what the hot paths pay for logging (a queued line, a dropped line
// when the queue is full) and for sealing, opening and hashing secrets.
// Prints microseconds per call.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "logging/init_logging.h"
#include "logging/log_line.h"
#include "logging/log_writer.h"
#include "logging/logging.h"
#include "secure_storage/password_hash.h"
#include "secure_storage/sealed_secret.h"
#include "bench_timing.h"
#include "support/test_support.h"

int main() {
  using namespace palvex;
  testing::TempDir dir;
  auto guard = logging::init_logging(dir.path() / "logs");
  palvex::bench::measure("log info with two fields", 100000, [](int i) {
    logging::info(logging::kTargetHikvisionClient, "hikvision request", {{"method", "GET"}, {"seq", i}});
  });
  palvex::bench::measure("log debug (filtered out)", 100000, [](int i) { logging::debug(logging::kTargetDb, "probe", {{"i", i}}); });

  // A writer that never drains: every push past the capacity is a drop.
  auto stalled = std::make_shared<logging::LogWriter>(dir.path() / "stalled", 1000);
  for (int i = 0; i < 1000; ++i) stalled->push("line\n");
  palvex::bench::measure("push into a full queue (dropped)", 100000, [&](int) { stalled->push("line\n"); });
  palvex::bench::measure("format one line", 100000, [](int) {
    (void)logging::full_line(std::chrono::system_clock::now(), logging::Level::Info,
                             logging::line_body("palvex_system_lib::db", "local database is current", {{"version", 7}}));
  });

  DataKey key{};
  key.fill(5);
  const std::string sealed = secure_storage::encrypt_secret(key, "a terminal password").value();
  palvex::bench::measure("encrypt_secret", 20000, [&](int) { (void)secure_storage::encrypt_secret(key, "a terminal password"); });
  palvex::bench::measure("decrypt_secret", 20000, [&](int) { (void)secure_storage::decrypt_secret(key, sealed); });
  palvex::bench::measure("hash_password", 10, [](int) { (void)secure_storage::hash_password("correct horse battery"); });
  return 0;
}
