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
