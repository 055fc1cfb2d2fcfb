// The one way this tool starts threads: 2 MiB stacks, and a thread the system refuses
// to start ends the process with "failed to spawn thread".
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace brelvantix {

// Every thread of ours runs on a stack of this size; none of them recurses deeply.
inline constexpr size_t kThreadStackSize = size_t{2} << 20;

// Threads started here are joined, in start order, when the scope ends (or at
// join_all). Declare the scope after everything its threads use, so it ends first.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  void spawn(std::function<void()> body);
  void join_all();

 private:
  std::vector<pthread_t> threads_;
};

// A thread nobody joins: it lives until the process ends. For a watcher that waits
// for the whole run.
void spawn_detached(std::function<void()> body);

}  // namespace brelvantix
