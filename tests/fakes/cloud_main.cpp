// The fake attendance cloud as a program for manual runs and benchmarks:
//   palvex-fake-cloud [--port N] [--fault ENDPOINT=FAULT]... [--unhealthy]
// ENDPOINT: health, attendance, device-events, members, heartbeat, today.
// FAULT: unauthorized, server-error, hang, no-results.
// Listens on 127.0.0.1 only; ends on SIGINT or SIGTERM and prints a summary.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "fakes/fake_cloud.h"

namespace {

// A handler may write a volatile sig_atomic_t without a data race against the main loop, so the
// handler does no more than that and the printing stays in main.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Returns the exit status, so that main can print the help and leave in one statement.
int usage() {
  std::fprintf(stderr,
               "usage: palvex-fake-cloud [--port N] [--fault ENDPOINT=FAULT]... [--unhealthy]\n"
               "  ENDPOINT: health attendance device-events members heartbeat today\n"
               "  FAULT: unauthorized server-error hang no-results\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using palvex::fakes::CloudEndpoint;
  using palvex::fakes::CloudFault;
  // Names are matched exactly, including case; a name missing from these tables ends in the usage
  // text and not in a default.
  const std::map<std::string, CloudEndpoint> endpoints = {
      {"health", CloudEndpoint::Health},           {"attendance", CloudEndpoint::Attendance},
      {"device-events", CloudEndpoint::DeviceEvents}, {"members", CloudEndpoint::Members},
      {"heartbeat", CloudEndpoint::Heartbeat}, {"today", CloudEndpoint::Today}};
  const std::map<std::string, CloudFault> faults = {{"unauthorized", CloudFault::Unauthorized},
                                                    {"server-error", CloudFault::ServerError},
                                                    {"hang", CloudFault::Hang},
                                                    {"no-results", CloudFault::SuccessWithoutResults}};
  int port = 0;
  bool unhealthy = false;
  // Faults are collected first because the cloud needs its port at construction, and --port may
  // come after --fault on the command line.
  std::map<CloudEndpoint, CloudFault> scripted;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The bound check keeps argv[++i] inside the array. A trailing --port without a value falls
    // through to the last branch and prints the usage.
    if (arg == "--port" && i + 1 < argc) {
      // Text that does not start with a number gives 0, the same value as leaving the option out.
      port = std::atoi(argv[++i]);
    } else if (arg == "--unhealthy") {
      unhealthy = true;
    } else if (arg == "--fault" && i + 1 < argc) {
      const std::string option = argv[++i];
      // Splits at the first '=': "members=hang" gives the endpoint "members" and the fault "hang".
      // Without this check, npos + 1 would wrap to 0 and the whole option would be looked up as a
      // fault.
      const size_t eq = option.find('=');
      if (eq == std::string::npos) return usage();
      const auto endpoint = endpoints.find(option.substr(0, eq));
      const auto fault = faults.find(option.substr(eq + 1));
      if (endpoint == endpoints.end() || fault == faults.end()) return usage();
      // One fault is kept per endpoint, so when an endpoint is repeated the last one given wins.
      scripted[endpoint->second] = fault->second;
    } else {
      return usage();
    }
  }

  palvex::fakes::FakeCloud cloud(port);
  for (const auto& [endpoint, fault] : scripted) cloud.set_fault(endpoint, fault);
  if (unhealthy) cloud.set_health_reply({{"success", false}});
  // A partner key service with one key, for the settings view's flows.
  cloud.set_path_reply("POST", "/api/v1/wellness/keys", 200,
                       R"({"created_at":"2026-12-26T09:00:00+00:00","id":7,"name":"Partner app",)"
                       R"("prefix":"pwk_7f3a2c","token":"pwk_7f3a2c9e41b8d05a6f"})");
  // The listing describes the same key as the creation reply, by id and prefix, but leaves out the
  // full token. Both replies are fixed text, so creating a key does not change the list.
  cloud.set_path_reply("GET", "/api/v1/wellness/keys", 200,
                       R"({"data":[{"created_at":"2026-12-26T09:00:00+00:00","id":7,"last_used_at":null,)"
                       R"("name":"Partner app","prefix":"pwk_7f3a2c","status":"active"}]})");
  // Installed before the address is printed, so a script that waits for that line can already stop
  // the program and still get the summary.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("fake attendance cloud listening on %s\n", cloud.base_url().c_str());
  // Output to a pipe is block buffered; without the flush a waiting script would not see the
  // address while the program sleeps.
  std::fflush(stdout);
  while (g_stop == 0) pause();
  // Reached once a handler has set the flag and pause has returned. The second figure is the
  // number of entries in created_counts, not the sum of their values.
  std::printf("requests: %zu, visits created: %zu\n", cloud.requests().size(), cloud.created_counts().size());
  return 0;
}
