#include "util/thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "logging/logging.h"

namespace palvex::util {

namespace {
thread_local std::string t_thread_name;
}

bool spawn_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)]() {
      t_thread_name = name;
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        logging::error(logging::kTargetLib, "thread ended by an unexpected failure",
                       {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        logging::error(logging::kTargetLib, "thread ended by an unexpected failure", {{"thread", name}});
      }
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace palvex::util
