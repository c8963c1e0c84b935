/*
 * Keeps an in-memory list of access events, serves it page by page to AcsEvent searches, and can
 * post a notification to a listener over a plain socket. Tests fill the list from their side while
 * the route's handler reads it, so both go through one mutex in the shared state. Each search is
 * recorded and numbered first, then checked against the scripted failures, and only then answered
 * from the log. The order of insertion alone decides which entry counts as newest.
 */
#include "fakes/fake_terminal_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace palvex::testing {

using nlohmann::json;

nlohmann::json acs_event_entry(int64_t serial, const std::string& employee_no, const std::string& time) {
  return {{"major", 5},         {"minor", 75},       {"time", time},
          {"serialNo", serial}, {"employeeNoString", employee_no}, {"name", "Member " + employee_no},
          {"currentVerifyMode", "face"}, {"picData", "binary-face-bytes"}};
}

FakeAcsEventLog::FakeAcsEventLog(FakeTerminal& terminal) {
  // The route may outlive this object; it keeps the log alive.
  terminal.on("POST", "/ISAPI/AccessControl/AcsEvent",
              [shared = shared_](const FakeRequest& request) {
                // Reading a field of the wrong type, such as a maxResults sent as text, throws
                // inside answer; the client gets an error reply instead.
                try {
                  return answer(*shared, request);
                } catch (const json::exception&) {
                  return FakeReply::status_code(6, "badJsonContent");
                }
              });
}

std::string scan_time(int64_t serial, const std::string& day) {
  // The remainder stays below 1080 minutes, so a scan never runs past its day: serial 75 gives
  // 07:15, 1079 gives 23:59 and 1080 is back at 06:00.
  const int64_t minutes = serial % (18 * 60);
  char time[40];
  std::snprintf(time, sizeof time, "T%02d:%02d:00+02:00", static_cast<int>(6 + minutes / 60),
                static_cast<int>(minutes % 60));
  return day + time;
}

void FakeAcsEventLog::add_scans(int64_t first, int64_t last, const std::string& employee_no, const std::string& day) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (int64_t serial = first; serial <= last; ++serial)
    shared_->oldest_first.push_back(acs_event_entry(serial, employee_no, scan_time(serial, day)));
}

void FakeAcsEventLog::clear() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->oldest_first.clear();
}

void FakeAcsEventLog::add_entry(nlohmann::json entry) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->oldest_first.push_back(std::move(entry));
}

void FakeAcsEventLog::fail_search(int number, FakeReply reply) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->failures.emplace_back(number, std::move(reply));
}

// Returns a copy made under the lock, so a test can examine it while more searches arrive.
std::vector<nlohmann::json> FakeAcsEventLog::searches() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->searches;
}

int64_t FakeAcsEventLog::newest_serial() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->oldest_first.empty()) return 0;
  // Reads the entry added last, not the highest serial; an entry without serialNo counts as 0.
  return shared_->oldest_first.back().value("serialNo", int64_t{0});
}

FakeReply FakeAcsEventLog::answer(Shared& shared, const FakeRequest& request) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  // With exceptions turned off, a body that is not JSON becomes a discarded value, which fails the
  // is_object check below.
  json document = json::parse(request.body, nullptr, false);
  // Recorded before any check, so malformed searches also use up a number. The first search is
  // number 1, as fail_search expects.
  shared.searches.push_back(document);
  const int number = static_cast<int>(shared.searches.size());
  // If a number was scripted more than once, the reply added first wins.
  for (const auto& [failing, reply] : shared.failures)
    if (failing == number) return reply;

  const json cond = document.is_object() ? document.value("AcsEventCond", json::object()) : json::object();
  if (!cond.is_object() || !cond.contains("searchResultPosition"))
    return FakeReply::status_code(6, "badJsonContent");
  const int64_t position = cond.value("searchResultPosition", int64_t{0});
  // A page holds at most 30 entries, however many the client asks for.
  const int64_t max_results = std::min<int64_t>(cond.value("maxResults", int64_t{30}), 30);
  const bool newest_first = cond.value("timeReverseOrder", false);
  const auto total = static_cast<int64_t>(shared.oldest_first.size());

  json list = json::array();
  for (int64_t i = position; i < position + max_results && i < total; ++i) {
    // In reverse order positions count from the newest entry: with 45 entries, position 0 is index
    // 44. An entry added between two searches therefore shifts the later pages by one.
    const auto index = static_cast<std::size_t>(newest_first ? total - 1 - i : i);
    list.push_back(shared.oldest_first[index]);
  }
  const auto returned = static_cast<int64_t>(list.size());
  std::string status = "OK";
  // An empty log and a position past the end both give NO MATCH, and InfoList is then left out.
  // With 45 entries, position 0 returns 30 and MORE, while position 30 returns the last 15 and OK.
  if (returned == 0) status = "NO MATCH";
  else if (position + returned < total) status = "MORE";
  json reply = {{"AcsEvent",
                 {{"searchID", cond.value("searchID", "")},
                  {"responseStatusStrg", status},
                  {"numOfMatches", returned},
                  {"totalMatches", total}}}};
  if (returned > 0) reply["AcsEvent"]["InfoList"] = list;
  return FakeReply::json(reply.dump());
}

std::optional<std::string> post_event_to_listener(uint16_t port, const std::string& notification) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // The five seconds apply to each blocking send or receive, not to the whole exchange.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request = "POST /palvex/event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(notification.size()) + "\r\n\r\n" + notification;
  // One send may take only part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  // Reads until the listener closes; an error or timeout also ends the loop, and whatever has
  // arrived by then is used.
  while (true) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // The body starts after the four bytes of the blank line. A reply without a complete head counts
  // as no reply.
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  return reply.substr(head_end + 4);
}

}  // namespace palvex::testing
