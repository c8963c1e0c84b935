/*
 * Starts detached threads whose wrapper records the name, runs the body and turns an exception
 * into a call of one process-wide reporter. The reporter is a plain global without a lock, so it
 * has to be set before the threads that read it.
 */
#include "util/thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

namespace palvex::util {

namespace {
thread_local std::string t_thread_name;
ThreadFailureReport g_failure_report;

void report_failure(const std::string& thread, const std::string& error) {
  if (g_failure_report) g_failure_report(thread, error);
}
}

bool spawn_named_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)]() {
      t_thread_name = name;
      // Linux takes at most 15 bytes plus the terminating zero and refuses a longer name instead
      // of cutting it.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        report_failure(name, e.what());
      } catch (...) {
        report_failure(name, "");
      }
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void set_thread_failure_report(ThreadFailureReport report) { g_failure_report = std::move(report); }

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace palvex::util
