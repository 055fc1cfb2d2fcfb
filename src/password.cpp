#include "password.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "bytes.h"
#include "interrupts.h"
#include "io.h"
#include "utf8.h"

namespace brelvantix {

std::string_view strip_line_ending(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string format_stdin_error(std::string_view option, std::string_view error) {
  return fmt::format("{}: stdin: {}", option, error);
}

Bytes password_to_utf16be(std::string_view password) {
  Bytes out;
  out.reserve(password.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  };
  decode_utf8(text_bytes(password), [&](char32_t cp) {
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      unit(0xD800 | (v >> 10));
      unit(0xDC00 | (v & 0x3FF));
    } else {
      unit(cp);
    }
  });
  return out;
}

namespace {

constexpr size_t kReadChunk = 8192;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Lines longer than this are refused: a password file without a line break (or
// /dev/zero) must not be read until memory runs out.
constexpr size_t kMaxLineLen = size_t{64} << 20;

// Bytes read from a descriptor and not yet handed out as lines.
struct LineBuffer {
  Bytes bytes;
  bool at_end = false;
};

// The next line of `fd`, up to and including its line feed, or up to the end of the
// input; what follows stays in `buffer` for the next call. Read in chunks, so a huge
// file is never read far past the line. A closed descriptor reads as an empty input.
Result<Bytes> read_line(int fd, LineBuffer& buffer) {
  size_t scanned = 0;
  for (;;) {
    auto newline = std::find(buffer.bytes.begin() + static_cast<ptrdiff_t>(scanned),
                             buffer.bytes.end(), uint8_t{'\n'});
    if (newline != buffer.bytes.end() || buffer.at_end) {
      auto end = newline == buffer.bytes.end() ? newline : newline + 1;
      Bytes line(buffer.bytes.begin(), end);
      buffer.bytes.erase(buffer.bytes.begin(), end);
      return line;
    }
    if (buffer.bytes.size() > kMaxLineLen) return Error{"larger than 64 MiB"};
    scanned = buffer.bytes.size();
    uint8_t chunk[kReadChunk];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) {
        buffer.at_end = true;
        continue;
      }
      return errno_error();
    }
    if (got == 0) buffer.at_end = true;
    buffer.bytes.insert(buffer.bytes.end(), chunk, chunk + got);
  }
}

Result<Bytes> read_first_line(const std::string& path) {
  // A password file may be a terminal (file:/dev/pts/3): it must not become the run's
  // controlling terminal, whose hang-up would end the run.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return errno_error();
  LineBuffer buffer;
  return read_line(file.get(), buffer);
}

// A terminal on standard input with its echo off while a password is typed at it: the
// line break still shows (ECHONL), the characters do not. No prompt is printed; the
// settings are put back exactly as they were, by this or, should the process end
// meanwhile (a signal, an abnormal end), by the end. Nothing changes on a pipe or a
// file, nor on a terminal whose echo is off already.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0 || (saved_.c_lflag & ECHO) == 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Known to every end before the echo goes off, under the lock the ends hold.
    EndHold hold = hold_the_end();
    set_terminal_to_restore(STDIN_FILENO, &saved_);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      set_terminal_to_restore(STDIN_FILENO, nullptr);
      return;
    }
    off_ = true;
  }
  ~EchoOff() {
    if (!off_) return;
    EndHold hold = hold_the_end();
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    set_terminal_to_restore(STDIN_FILENO, nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool off_ = false;
};

// Standard input, read through one process-wide buffer, so bytes after a line stay
// there for the next reader; and, while passwords are being read (PasswordsBeingRead),
// the terminal's echo that the first of them turned off.
struct StandardInput {
  std::mutex mutex;
  LineBuffer buffer;
  size_t readers = 0;               // PasswordsBeingRead alive
  std::optional<EchoOff> echo_off;  // kept off until the last of them ends
};

StandardInput& standard_input() {
  static StandardInput* const state = new StandardInput;
  return *state;
}

Result<Bytes> read_stdin_line() {
  StandardInput& in = standard_input();
  std::lock_guard<std::mutex> lock(in.mutex);
  if (in.readers == 0) {
    EchoOff hidden;
    return read_line(STDIN_FILENO, in.buffer);
  }
  if (!in.echo_off) in.echo_off.emplace();
  return read_line(STDIN_FILENO, in.buffer);
}

}  // namespace

PasswordsBeingRead::PasswordsBeingRead() {
  StandardInput& in = standard_input();
  std::lock_guard<std::mutex> lock(in.mutex);
  ++in.readers;
}

PasswordsBeingRead::~PasswordsBeingRead() {
  StandardInput& in = standard_input();
  std::lock_guard<std::mutex> lock(in.mutex);
  if (--in.readers == 0) in.echo_off.reset();
}

bool password_source_opens_file(std::string_view source) { return source.starts_with("file:"); }

Result<std::string> resolve_password(std::string_view source, std::string_view option) {
  if (source.starts_with("pass:")) return std::string(source.substr(5));
  if (source.starts_with("env:")) {
    const std::string name(source.substr(4));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr || !is_valid_utf8(text_bytes(value))) {
      return Error{fmt::format("{}: environment variable {} is not set", option, name)};
    }
    return std::string(value);
  }
  if (source.starts_with("file:")) {
    const std::string path(source.substr(5));
    auto line = read_first_line(path);
    if (!line.ok()) return Error{fmt::format("{}: {}: {}", option, path, line.error().message)};
    if (!is_valid_utf8(line.value()))
      return Error{fmt::format("{}: {}: {}", option, path, kNotUtf8)};
    return std::string(strip_line_ending(as_text(line.value())));
  }
  if (source == "stdin") {
    auto line = read_stdin_line();
    if (!line.ok()) return Error{format_stdin_error(option, line.error().message)};
    if (!is_valid_utf8(line.value())) return Error{format_stdin_error(option, kNotUtf8)};
    return std::string(strip_line_ending(as_text(line.value())));
  }
  return Error{
      fmt::format("{}: expected pass:<password>, env:<VAR>, file:<path> or stdin", option)};
}

}  // namespace brelvantix
