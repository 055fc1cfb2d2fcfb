// Small helpers shared by the libFuzzer targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto.h"
#include "io.h"

namespace brelvantix::fuzz {

inline ByteView view(const uint8_t* data, size_t size) { return ByteView(data, size); }

// A property the code promises did not hold: stop the fuzzer with a crash it records.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// An anonymous in-memory file holding `bytes`, so that code which reads through a file
// descriptor sees exactly the fuzzer's input.
inline Fd memory_file(ByteView bytes) {
  Fd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace brelvantix::fuzz
