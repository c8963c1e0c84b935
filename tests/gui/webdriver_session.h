// Drives the real desk program through WebKitWebDriver: starts the driver on
// a free loopback port, opens a session that starts the desk with
// --automation, and offers the few WebDriver calls the tests need.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace palvex::testing {

class WebDriverSession {
 public:
  // Starts WebKitWebDriver with `env` applied to its environment (the desk
  // inherits it; an empty value removes the variable) and opens a session running `program` with `args`.
  // ok() tells whether both worked; error() says why not.
  WebDriverSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);
  // Ends the session (which ends the desk) and the driver; a desk still
  // running after that is stopped.
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ok() const { return !session_id_.empty(); }
  const std::string& error() const { return error_; }

  // The WebDriver reply's "value" for a call on this session, or null with
  // error() set.
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = {});
  // Runs an async script; its last argument is the callback.
  nlohmann::json execute_async(const std::string& script);
  std::string title();
  // Ends the session now (the desk quits).
  void end();

  // Whether the driver program is installed.
  static bool driver_installed();

 private:
  // Ends what the driver started and did not end itself (a desk left
  // running would hold the test's output open).
  void reap_desks();

  pid_t driver_pid_ = -1;
  std::vector<pid_t> desk_pids_;
  int port_ = 0;
  std::string session_id_;
  std::string error_;
};

}  // namespace palvex::testing
