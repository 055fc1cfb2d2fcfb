// The threads this tool starts (the stack each one runs on) and the counter its workers
// claim tasks from.
#include "threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace brelvantix {
namespace {

TEST(Threads, ThreadScopeStacks) {
  size_t stack_size = 0;
  {
    ThreadScope scope;
    scope.spawn([&] {
      pthread_attr_t attr;
      ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
      ::pthread_attr_getstacksize(&attr, &stack_size);
      ::pthread_attr_destroy(&attr);
    });
  }
  EXPECT_EQ(stack_size, size_t{2} << 20);
}

TEST(Threads, WorkCounterHandsOutEachIndexOnceInOrder) {
  for (uint64_t count : {0, 1, 2, 5}) {
    SCOPED_TRACE(count);
    WorkCounter counter(count);
    EXPECT_EQ(counter.count(), count);
    for (uint64_t expected = 0; expected < count; ++expected) {
      EXPECT_EQ(counter.unclaimed(), count - expected);
      EXPECT_EQ(counter.claim(), std::optional<uint64_t>(expected));
    }
    // Once all are out, every later claim finds nothing, however often it is asked.
    for (int extra = 0; extra < 3; ++extra) {
      EXPECT_EQ(counter.unclaimed(), 0u);
      EXPECT_EQ(counter.claim(), std::nullopt);
    }
    EXPECT_EQ(counter.count(), count);
  }
}

TEST(Threads, WorkCounterSharedByThreads) {
  constexpr uint64_t kCount = 20000;
  for (size_t thread_count : {1, 2, 8}) {
    SCOPED_TRACE(thread_count);
    WorkCounter counter(kCount);
    std::vector<std::vector<uint64_t>> claimed(thread_count);
    {
      ThreadScope threads;
      for (std::vector<uint64_t>& own : claimed) {
        threads.spawn([&counter, &own] {
          while (const std::optional<uint64_t> index = counter.claim()) own.push_back(*index);
        });
      }
    }
    std::vector<uint64_t> all;
    for (const std::vector<uint64_t>& own : claimed) {
      EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << "each thread sees rising indices";
      all.insert(all.end(), own.begin(), own.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<uint64_t> expected(kCount);
    std::iota(expected.begin(), expected.end(), uint64_t{0});
    EXPECT_EQ(all, expected);
    EXPECT_EQ(counter.unclaimed(), 0u);
  }
}

}  // namespace
}  // namespace brelvantix
