// The one way this tool starts threads: 2 MiB stacks, and a thread the system refuses
// to start ends the process with "failed to spawn thread". Also the one way its worker
// threads share out a list of tasks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brelvantix {

// Every thread of ours runs on a stack of this size; none of them recurses deeply.
inline constexpr size_t kThreadStackSize = size_t{2} << 20;

// A thread body of any callable type, move-only ones included (a channel end, say).
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

template <typename F>
class ThreadBodyOf final : public ThreadBody {
 public:
  explicit ThreadBodyOf(F body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  F body_;
};

// Starts `body` on a new thread, joinable unless `detached`; aborts the process when
// the system refuses. The body is destroyed on its thread when it returns.
pthread_t start_thread(std::unique_ptr<ThreadBody> body, bool detached);

// Threads started here are joined, in start order, when the scope ends (or at
// join_all). Declare the scope after everything its threads use, so it ends first.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  template <typename F>
  void spawn(F body) {
    threads_.push_back(start_thread(std::make_unique<ThreadBodyOf<F>>(std::move(body)), false));
  }
  void join_all();

 private:
  std::vector<pthread_t> threads_;
};

// A thread nobody joins: it lives until the process ends. For a watcher that waits
// for the whole run.
template <typename F>
void spawn_detached(F body) {
  start_thread(std::make_unique<ThreadBodyOf<F>>(std::move(body)), true);
}

// Hands out the indices below `count`, each exactly once, to whichever thread asks next:
// how our workers share a list of tasks (jobs, chunks, decryptions). Lower indices go
// out first. Share one counter between the workers; it neither moves nor copies.
class WorkCounter {
 public:
  explicit WorkCounter(uint64_t count) : count_(count) {}
  WorkCounter(const WorkCounter&) = delete;
  WorkCounter& operator=(const WorkCounter&) = delete;

  uint64_t count() const { return count_; }

  // The next unclaimed index; nothing once all are claimed, and on every call after.
  std::optional<uint64_t> claim() {
    // Relaxed: the counter passes no data. What a task reads was there before its
    // threads started, and what it writes is read after they are joined.
    const uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return std::nullopt;
    return index;
  }

  // How many indices nobody has claimed yet. Other threads may claim meanwhile, so it
  // is a hint for deciding whether to claim, never a promise that a claim succeeds.
  uint64_t unclaimed() const {
    const uint64_t next = next_.load(std::memory_order_relaxed);
    return next >= count_ ? 0 : count_ - next;
  }

 private:
  std::atomic<uint64_t> next_{0};
  const uint64_t count_;
};

}  // namespace brelvantix
