// A raw HTTP server on loopback that answers every connection with exactly
// the bytes it is given and then closes, resets or holds the connection.
// It exists to produce replies no well-behaved server library sends: a body
// cut short, a reset mid-body, a reply that never ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palvex::fakes {

enum class AfterReply { Close, Reset, Hold };

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The bytes written after each request has been read, and what follows.
  void script(std::string reply_bytes, AfterReply after = AfterReply::Close);
  // The raw requests received so far (head and body).
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::string reply_;
  AfterReply after_ = AfterReply::Close;
  std::vector<std::string> requests_;
};

}  // namespace palvex::fakes
