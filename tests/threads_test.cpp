// The threads this tool starts: the stack each one runs on.
#include "threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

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

}  // namespace
}  // namespace brelvantix
