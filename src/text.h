// Small text helpers shared by the readers of files and of the command line.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace brelvantix {

// Unicode white space (the White_Space property) off both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// `text` with A to Z lowered and every other byte as it is: for names and option values
// compared as bytes, never as text in some locale.
std::string ascii_lower(std::string_view text);

// A path cut before its last component, trailing separators and "." components
// ignored: "out/app.apk/" gives "out/" and "app.apk", "dir/." gives "" and "dir".
struct PathFileName {
  std::string_view parent;  // what comes before the name: empty or ending in '/'
  std::string_view name;
};

// Absent when there is no such component or it is "..": for "", "/", ".", "./.",
// "a/..". Both parts point into `path`.
std::optional<PathFileName> split_file_name(std::string_view path);

// An unsigned decimal number: an optional single '+', then one or more ASCII digits,
// fitting T; absent otherwise (a sign of '-', a blank, an empty text, an overflow).
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brelvantix
