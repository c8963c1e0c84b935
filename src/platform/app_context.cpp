#include "platform/app_context.h"

#include <pthread.h>

#include <cstring>

#include "platform/bridge.h"

namespace palvex::platform {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

void* build_context(void* out) {
  *static_cast<AppContext*>(out) = app_context();
  return nullptr;
}

}  // namespace

AppContext app_context() {
  AppContext context;
  // The page talks only to its own origin and the command bridge, whose
  // origins are the IPC host under the loopback domain.
  context.content_security_policy =
      "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost";
  return context;
}

std::string served_page_policy(const std::string& policy) {
  // One hash for every page: the bridge script is the same everywhere.
  return policy + "; script-src 'self' " + bridge_script_hash_source();
}

Result<AppContext> build_app_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  AppContext context;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) return new_app_error("The application context could not be built.", std::strerror(rc));
  pthread_join(thread, nullptr);
  return context;
}

}  // namespace palvex::platform
