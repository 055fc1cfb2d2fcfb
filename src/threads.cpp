#include "threads.h"

#include <cstdio>

#include "result.h"

namespace brelvantix {

namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  body->run();
  return nullptr;
}

}  // namespace

pthread_t start_thread(std::unique_ptr<ThreadBody> body, bool detached) {
  pthread_attr_t attr;
  CHECK(::pthread_attr_init(&attr) == 0);
  CHECK(::pthread_attr_setstacksize(&attr, kThreadStackSize) == 0);
  if (detached) CHECK(::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attr, thread_entry, body.get());
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    // Running on with fewer threads than planned would break the joins' accounting.
    char reason[320];
    os_error_text_into(error, reason, sizeof reason);
    char text[400];
    std::snprintf(text, sizeof text, "failed to spawn thread: %s", reason);
    fatal_error(text);
  }
  body.release();  // the thread owns it now
  return thread;
}

void ThreadScope::join_all() {
  for (pthread_t thread : threads_) CHECK(::pthread_join(thread, nullptr) == 0);
  threads_.clear();
}

}  // namespace brelvantix
