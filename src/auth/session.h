// One signed-in administrator, kept in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace palvex::auth {

struct Session {
  std::string token;  // random UUID v4, lower-case hyphenated; also the table key
  int64_t user_id = 0;
  std::string username;
  std::string role;
  bool must_change_password = false;
  std::chrono::steady_clock::time_point last_activity{};  // never written to replies
};

}  // namespace palvex::auth
