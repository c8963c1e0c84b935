/*
 * Runs the WebDriver program as a child process and speaks HTTP to it on a loopback port. The
 * constructor picks a port, forks the driver, polls until it answers, opens a session and notes
 * the driver's child processes for later cleanup. A non-empty session id marks a usable session,
 * and the later calls build their URL from it. Failures are reported through a shared error
 * string, not by exceptions from the HTTP client.
 */
#include "webdriver_session.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace palvex::testing {

namespace {

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// A port the system just handed out on loopback; the driver binds it next.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The zeroed address has port 0, which lets the system choose a free port; getsockname then
  // reads back which one it was. The result stays 0 if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // The port has to be released here, or the driver could not bind it.
  close(fd);
  return port;
}

}  // namespace

bool WebDriverSession::driver_installed() { return access(kDriver, X_OK) == 0; }

WebDriverSession::WebDriverSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  port_ = free_loopback_port();
  driver_pid_ = fork();
  if (driver_pid_ == 0) {
    // This runs in the child, so the test's own environment stays as it was.
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::string port_arg = "--port=" + std::to_string(port_);
    execl(kDriver, kDriver, port_arg.c_str(), "--host=127.0.0.1", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  httplib::Client client("127.0.0.1", port_);
  bool up = false;
  // Up to 200 tries with 50 ms between them, so about 10 s plus the time the requests take. Any
  // HTTP answer counts as up, whatever its status.
  for (int i = 0; i < 200 && !up; ++i) {
    up = static_cast<bool>(client.Get("/status"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    error_ = "the driver did not start";
    return;
  }
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", args}}}}}}}};
  client.set_read_timeout(120, 0);
  auto reply = client.Post("/session", caps.dump(), "application/json");
  if (!reply) {
    error_ = "no answer to the new session";
    return;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test below
  // rejects.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  // The driver starts the desk as its child.
  std::string children_file =
      "/proc/" + std::to_string(driver_pid_) + "/task/" + std::to_string(driver_pid_) + "/children";
  // Read before the reply is judged, so children are noted for cleanup even when the session was
  // not opened.
  if (FILE* children = std::fopen(children_file.c_str(), "r")) {
    int pid;
    while (std::fscanf(children, "%d", &pid) == 1) desk_pids_.push_back(pid);
    std::fclose(children);
  }
  if (body.is_object() && body["value"].is_object() && body["value"]["sessionId"].is_string()) {
    session_id_ = body["value"]["sessionId"];
  } else {
    error_ = "the session was not opened: " + reply->body;
  }
}

WebDriverSession::~WebDriverSession() {
  // The order matters: ending the session needs a driver that still answers. The last reap_desks
  // covers a session that never opened, for which end() returns early.
  end();
  if (driver_pid_ > 0) {
    kill(driver_pid_, SIGTERM);
    int status = 0;
    waitpid(driver_pid_, &status, 0);
  }
  reap_desks();
}

void WebDriverSession::end() {
  if (session_id_.empty()) return;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  (void)client.Delete("/session/" + session_id_);
  // Clearing the id makes a second end() do nothing and turns ok() false.
  session_id_.clear();
  reap_desks();
}

void WebDriverSession::reap_desks() {
  // Running, not a zombie waiting for its parent.
  auto alive = [](pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return false;
    char line[512] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one to search for. In "812 (a) b) S 1" the state letter S is two characters after it.
    const char* close = std::strrchr(line, ')');
    return n > 0 && close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
  };
  // Each pid gets up to 100 waits of 50 ms, about 5 s, to end by itself, then SIGTERM and another
  // 5 s, then SIGKILL.
  for (pid_t pid : desk_pids_) {
    // A desk ends by itself when its session closes; give it the time to.
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pid)) kill(pid, SIGTERM);
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pid)) kill(pid, SIGKILL);
    // The driver's child: reaped here when the driver is gone, else by it.
    int status = 0;
    (void)waitpid(pid, &status, WNOHANG);
  }
  desk_pids_.clear();
}

nlohmann::json WebDriverSession::call(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  std::string url = "/session/" + session_id_ + path;
  // Any method other than "GET" is sent as a POST with the JSON body.
  httplib::Result reply = method == "GET" ? client.Get(url) : client.Post(url, body.dump(), "application/json");
  if (!reply) {
    error_ = "no answer to " + method + " " + path;
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("value")) {
    error_ = "unreadable answer to " + path + ": " + reply->body;
    return nullptr;
  }
  // An error status still returns the reply's value, so a caller that needs the reason has to read
  // error() as well.
  if (reply->status != 200) error_ = reply->body;
  return parsed["value"];
}

nlohmann::json WebDriverSession::execute_async(const std::string& script) {
  return call("POST", "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}});
}

std::string WebDriverSession::title() {
  nlohmann::json value = call("GET", "/title");
  // A null or other non-string value, as after a failed call, becomes an empty title.
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace palvex::testing
