// Errors as values: every fallible operation returns its value or a message.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brelvantix {

// The one way the process ends abnormally (a broken invariant, a thread that cannot
// start, an allocation that fails, an uncaught exception): runs the cleanup set with
// set_fatal_cleanup, prints "brelvantix: internal error: {text}" and aborts. Nothing
// on the way allocates, so it also serves when memory has run out.
[[noreturn]] void fatal_error(const char* text);

// What fatal_error runs before it prints: put back an in-place write, remove temporary
// files. It may leave one more line in `note` (empty otherwise), which is printed after
// the internal error's own. Set once, at start-up; it runs at most once, and not again
// should it fail itself. `before_abort`, when given, runs after the lines are printed
// and may end the process another way instead (never returning).
using FatalCleanup = void (*)(char* note, size_t size);
using FatalBeforeAbort = void (*)();
void set_fatal_cleanup(FatalCleanup cleanup, FatalBeforeAbort before_abort = nullptr);

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

// A broken internal invariant: never bad input. Stays on in release builds.
#define CHECK(c) ((c) ? static_cast<void>(0) : ::brelvantix::check_failed(#c, __FILE__, __LINE__))

struct Error {
  std::string message;  // lower case, no trailing period, no "error:" prefix

  // "what: message": each layer adds what it knows, once.
  Error context(std::string_view what) const { return Error{std::string(what) + ": " + message}; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    CHECK(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;

// The system's text for an errno value followed by " (os error N)", the form in which
// every I/O error reaches the user.
std::string os_error_text(int error_number);
// The same text into `buffer` (cut to fit, always terminated), where nothing may allocate.
void os_error_text_into(int error_number, char* buffer, size_t size);

// An Error holding os_error_text(errno) (or of the given number).
Error errno_error();
Error errno_error(int error_number);

}  // namespace brelvantix
