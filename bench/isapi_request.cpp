// Times one ISAPI request with its Digest exchange against the fake terminal
// on loopback (three new connections: the unauthenticated try and the
// answered one), and the Digest computation alone. Prints microseconds.
#include <cstdio>

#include "bench_timing.h"
#include "fakes/fake_terminal.h"
#include "hikvision/client.h"
#include "hikvision/digest.h"

int main() {
  using namespace palvex;
  const char* challenge = "Digest realm=\"DS-FAKE01\", qop=\"auth\", nonce=\"abc\", algorithm=SHA-256";
  palvex::bench::measure("compute_digest_header SHA-256", 20000, [&](int) {
    (void)hikvision::compute_digest_header("GET", "/ISAPI/System/deviceInfo", std::nullopt, challenge, "admin", "pw");
  });

  testing::FakeTerminal terminal;
  auto connection = hikvision::device_connection("http", "127.0.0.1", terminal.port(), "admin", "Terminal-Pass1");
  if (!connection.ok()) return 1;
  palvex::bench::measure("isapi_request with digest (loopback)", 500, [&](int) {
    auto reply = hikvision::isapi_request(*connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
    if (!reply.ok() || reply->status != 200) std::fprintf(stderr, "request failed\n");
  });
  terminal.set_auth({.mode = testing::FakeAuth::Mode::None});
  palvex::bench::measure("isapi_request without auth (loopback)", 500, [&](int) {
    (void)hikvision::isapi_request(*connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  });
  return 0;
}
