// A value that one thread sets once and any number of threads wait for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace brelvantix {

// A value that goes from empty to set exactly once. Waiting blocks until it is set.
template <typename T>
class OnceCell {
 public:
  // Sets the value if the cell is empty; a value offered to a set cell is discarded.
  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // The value if set, else nullptr; never blocks. The value never changes once set.
  const T* get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }
  const T& wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace brelvantix
