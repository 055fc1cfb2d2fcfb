#include "pem.h"

#include <fmt/core.h>

#include <string_view>

#include "text.h"
#include "utf8.h"

namespace brelvantix {

namespace {

// The character whose code point is `byte`, in the quoted, escaped form of a message.
std::string quoted_char(uint8_t byte) {
  if (byte == '\'') return "'\\''";
  if (byte == '\\') return "'\\\\'";
  if (byte == 0) return "'\\0'";
  if (byte == '\t') return "'\\t'";
  if (byte == '\r') return "'\\r'";
  if (byte == '\n') return "'\\n'";
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", static_cast<char>(byte));
  if (byte >= 0xa1 && byte != 0xad) {
    // Printable Latin-1 characters stand for themselves, written as UTF-8.
    std::string out = "'";
    out += static_cast<char>(0xc0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3f));
    return out + "'";
  }
  return fmt::format("'\\u{{{:x}}}'", byte);
}

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Lenient on purpose: padding, blanks and the bit count are not judged; the standard
// and URL-safe alphabets are accepted together.
Result<Bytes> decode_base64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int pending = 0;
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    const int v = base64_value(c);
    if (v < 0) return Error{fmt::format("invalid base64 character {}", quoted_char(c))};
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> pending));
    }
    accumulator &= (1u << pending) - 1;
  }
  return out;
}

}  // namespace

Result<std::vector<PemBlock>> parse_pem(ByteView bytes) {
  if (!is_valid_utf8(bytes)) return Error{"PEM file is not valid UTF-8"};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<PemBlock> blocks;
  std::optional<std::string> open_label;
  std::string buffer;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, newline - pos);
      pos = newline + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.size() >= 11 && line.starts_with("-----BEGIN ")) {
      std::string_view label = line.substr(11);
      while (!label.empty() && label.back() == '-') label.remove_suffix(1);
      open_label = std::string(trim_white_space(label));
      buffer.clear();
    } else if (line.size() >= 9 && line.starts_with("-----END ")) {
      if (!open_label) return Error{"PEM END without BEGIN"};
      auto data = decode_base64(buffer);
      if (!data.ok()) return data.error();
      blocks.push_back(PemBlock{std::move(*open_label), std::move(data).value()});
      open_label.reset();
      buffer.clear();
    } else if (open_label && !line.empty() && line.find(':') == std::string_view::npos) {
      buffer += line;
    }
  }
  return blocks;
}

}  // namespace brelvantix
