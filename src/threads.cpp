#include "threads.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "result.h"

namespace brelvantix {

namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

pthread_t start_thread(std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  CHECK(::pthread_attr_init(&attr) == 0);
  CHECK(::pthread_attr_setstacksize(&attr, kThreadStackSize) == 0);
  if (detached) CHECK(::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attr, thread_entry, heap_body);
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    // Running on with fewer threads than planned would break the joins' accounting.
    delete heap_body;
    std::fprintf(stderr, "brelvantix: internal error: failed to spawn thread: %s\n",
                 os_error_text(error).c_str());
    std::fflush(stderr);
    std::abort();
  }
  return thread;
}

}  // namespace

void ThreadScope::spawn(std::function<void()> body) {
  threads_.push_back(start_thread(std::move(body), false));
}

void ThreadScope::join_all() {
  for (pthread_t thread : threads_) CHECK(::pthread_join(thread, nullptr) == 0);
  threads_.clear();
}

void spawn_detached(std::function<void()> body) { start_thread(std::move(body), true); }

}  // namespace brelvantix
