#include "password.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "bytes.h"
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

namespace {

constexpr size_t kReadChunk = 8192;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The first line of a file, line feed included, read in chunks so that a huge
// file is never read past its first line.
Result<Bytes> read_first_line(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errno_error();
  Bytes line;
  uint8_t chunk[kReadChunk];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) return line;
    const uint8_t* begin = chunk;
    const uint8_t* end = chunk + got;
    const uint8_t* newline = std::find(begin, end, uint8_t{'\n'});
    if (newline != end) {
      line.insert(line.end(), begin, newline + 1);
      return line;
    }
    line.insert(line.end(), begin, end);
  }
}

// Standard input is read through one process-wide buffer, so bytes after a line
// stay there for the next reader.
struct StdinReader {
  std::mutex mutex;
  Bytes buffer;
  bool at_end = false;
};

StdinReader& stdin_reader() {
  static StdinReader reader;
  return reader;
}

// One line (up to and including the line feed, or to the end of input).
Result<Bytes> read_stdin_line() {
  StdinReader& reader = stdin_reader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  size_t scanned = 0;
  for (;;) {
    auto newline = std::find(reader.buffer.begin() + static_cast<ptrdiff_t>(scanned),
                             reader.buffer.end(), uint8_t{'\n'});
    if (newline != reader.buffer.end() || reader.at_end) {
      auto end = newline == reader.buffer.end() ? newline : newline + 1;
      Bytes line(reader.buffer.begin(), end);
      reader.buffer.erase(reader.buffer.begin(), end);
      return line;
    }
    scanned = reader.buffer.size();
    uint8_t chunk[kReadChunk];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) {  // a closed standard input is an empty one
        reader.at_end = true;
        continue;
      }
      return errno_error();
    }
    if (got == 0) reader.at_end = true;
    const uint8_t* begin = chunk;
    reader.buffer.insert(reader.buffer.end(), begin, begin + got);
  }
}

}  // namespace

Result<std::string> resolve_password(std::string_view source, std::string_view option) {
  if (source.starts_with("pass:")) return std::string(source.substr(5));
  if (source.starts_with("env:")) {
    const std::string name(source.substr(4));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr ||
        !is_valid_utf8(text_bytes(value))) {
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
