#include "result.h"

#include <cstring>

namespace brelvantix {

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "brelvantix: internal error: CHECK(%s) failed at %s:%d\n", condition, file,
               line);
  std::fflush(stderr);
  std::abort();
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Error errno_error(int error_number) { return Error{os_error_text(error_number)}; }

Error errno_error() { return errno_error(errno); }

}  // namespace brelvantix
