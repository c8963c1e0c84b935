// Times one ISAPI request with its Digest exchange against the fake terminal
// on loopback (three new connections: the unauthenticated try and the
// answered one), and the Digest computation alone. Prints microseconds.
#include <chrono>
#include <cstdio>

#include "fakes/fake_terminal.h"
#include "hikvision/client.h"
#include "hikvision/digest.h"

namespace {

template <class F>
void measure(const char* name, int rounds, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%-40s %10.2f us/call (%d calls)\n", name, elapsed.count() / rounds, rounds);
}

}  // namespace

int main() {
  using namespace palvex;
  const char* challenge = "Digest realm=\"DS-FAKE01\", qop=\"auth\", nonce=\"abc\", algorithm=SHA-256";
  measure("compute_digest_header SHA-256", 20000, [&] {
    (void)hikvision::compute_digest_header("GET", "/ISAPI/System/deviceInfo", std::nullopt, challenge, "admin", "pw");
  });

  testing::FakeTerminal terminal;
  auto connection = hikvision::device_connection("http", "127.0.0.1", terminal.port(), "admin", "Terminal-Pass1");
  if (!connection.ok()) return 1;
  measure("isapi_request with digest (loopback)", 500, [&] {
    auto reply = hikvision::isapi_request(*connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
    if (!reply.ok() || reply->status != 200) std::fprintf(stderr, "request failed\n");
  });
  terminal.set_auth({.mode = testing::FakeAuth::Mode::None});
  measure("isapi_request without auth (loopback)", 500, [&] {
    (void)hikvision::isapi_request(*connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  });
  return 0;
}
