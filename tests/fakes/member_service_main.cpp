// Runs the fake member service on loopback for manual runs: serves a full
// list of N generated members (default 100) until interrupted.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_member_service.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  // Blocked before the server thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  palvex::testing::FakeMemberService service;
  std::vector<nlohmann::json> members;
  for (long i = 1; i <= count; ++i) members.push_back(palvex::testing::fake_member(i, "Member " + std::to_string(i)));
  service.script_full_list(palvex::testing::MemberServiceReply::json(palvex::testing::fake_member_list(members)));
  std::cout << "palvex_base_url=" << service.base_url() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
