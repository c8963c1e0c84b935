#include "platform/app_context.h"

#include <pthread.h>

#include <cstring>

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
  // The page talks only to its own origin; commands travel over the script
  // message handler, which needs no origin of its own.
  context.content_security_policy =
      "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc:";
  return context;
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
