#include "result.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace brelvantix {

namespace {

std::atomic<FatalCleanup> g_fatal_cleanup{nullptr};
std::atomic<FatalBeforeAbort> g_fatal_before_abort{nullptr};
// Set on the thread that runs the cleanup: a second failure inside it goes straight on.
thread_local bool t_in_fatal = false;

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, text, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    length -= static_cast<size_t>(put);
  }
}

}  // namespace

void set_fatal_cleanup(FatalCleanup cleanup, FatalBeforeAbort before_abort) {
  g_fatal_cleanup.store(cleanup);
  g_fatal_before_abort.store(before_abort);
}

void fatal_error(const char* text) {
  char note[5120] = "";  // room for a path of PATH_MAX bytes
  if (!t_in_fatal) {
    t_in_fatal = true;
    if (FatalCleanup cleanup = g_fatal_cleanup.load()) cleanup(note, sizeof note);
  }
  // One write of the whole line, straight to the descriptor: stdio may hold a lock or
  // need memory that is not there.
  char line[1024];
  const int length = std::snprintf(line, sizeof line, "brelvantix: internal error: %s\n", text);
  if (length > 0) {
    size_t n = std::min(static_cast<size_t>(length), sizeof line - 1);
    if (line[n - 1] != '\n') line[n - 1] = '\n';
    write_all(STDERR_FILENO, line, n);
  }
  write_all(STDERR_FILENO, note, std::strlen(note));
  if (FatalBeforeAbort before_abort = g_fatal_before_abort.load()) before_abort();
  std::abort();
}

void check_failed(const char* condition, const char* file, int line) {
  char text[768];
  std::snprintf(text, sizeof text, "CHECK(%s) failed at %s:%d", condition, file, line);
  fatal_error(text);
}

void os_error_text_into(int error_number, char* buffer, size_t size) {
  char text[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* message = ::strerror_r(error_number, text, sizeof text);
  std::snprintf(buffer, size, "%s (os error %d)", message, error_number);
}

std::string os_error_text(int error_number) {
  char buffer[320];
  os_error_text_into(error_number, buffer, sizeof buffer);
  return buffer;
}

Error errno_error(int error_number) { return Error{os_error_text(error_number)}; }

Error errno_error() { return errno_error(errno); }

}  // namespace brelvantix
