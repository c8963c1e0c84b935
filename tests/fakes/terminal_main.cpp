// A fake terminal to run the desk against by hand or from benchmarks:
//   palvex-fake-terminal [--port N] [--user NAME] [--password TEXT] [--no-auth] [--events N]
//                        [--recent-events N]
// Listens on 127.0.0.1 until interrupted. It keeps person records, an event
// log and an alert stream with heartbeats. The log starts with the --events
// scans on a fixed day long past, then the --recent-events scans of
// yesterday (local), for views that show the last days only.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_alert_stream.h"
#include "fakes/fake_terminal.h"
#include "fakes/fake_terminal_events.h"
#include "fakes/fake_terminal_persons.h"
#include "util/time.h"

int main(int argc, char** argv) {
  palvex::testing::FakeTerminal::Options options;
  palvex::testing::FakeAuth auth;
  long events = 0;
  long recent_events = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--user" && has_value) {
      auth.username = argv[++i];
    } else if (arg == "--password" && has_value) {
      auth.password = argv[++i];
    } else if (arg == "--events" && has_value) {
      events = std::atol(argv[++i]);
    } else if (arg == "--recent-events" && has_value) {
      recent_events = std::atol(argv[++i]);
    } else if (arg == "--no-auth") {
      auth.mode = palvex::testing::FakeAuth::Mode::None;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--user NAME] [--password TEXT] [--no-auth] [--events N] [--recent-events N]\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  palvex::testing::FakeTerminal terminal(options);
  terminal.set_auth(auth);
  palvex::testing::FakePersonStore persons(terminal);
  palvex::testing::FakeAcsEventLog event_log(terminal);
  if (events > 0) event_log.add_scans(1, events);
  if (recent_events > 0) {
    const auto yesterday = palvex::util::date_key_of_day(palvex::util::local_day_number(palvex::util::unix_now()) - 1);
    const int64_t first = std::max(events, 0L) + 1;
    event_log.add_scans(first, first + recent_events - 1, "17", yesterday.value_or(palvex::testing::kScanDay));
  }
  palvex::testing::FakeAlertStream alert_stream(terminal, {std::chrono::milliseconds(5000), 8192});
  std::printf("fake terminal listening on 127.0.0.1:%u (user %s)\n", terminal.port(), auth.username.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  terminal.stop();
  return 0;
}
