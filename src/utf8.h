// UTF-8 as the tool meets it: names and passwords that may not be valid. Invalid
// sequences are replaced the way lossy decoders do it, so the same bytes always show
// the same text in messages and hash to the same password bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brelvantix {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Calls sink(code point) for each character of `in`. Each maximal prefix of a valid
// sequence that breaks off gives one U+FFFD, and decoding resumes at the byte that
// broke it. Returns whether `in` was valid UTF-8 throughout.
template <typename Sink>
bool decode_utf8(std::span<const uint8_t> in, Sink&& sink) {
  bool valid = true;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b0 = in[i];
    if (b0 < 0x80) {
      sink(char32_t{b0});
      ++i;
      continue;
    }
    // Each lead byte admits a narrower range for its first continuation byte, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      valid = false;
      sink(kReplacementCharacter);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      const uint8_t b = in[i + j];
      if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j <= need) {
      valid = false;
      sink(kReplacementCharacter);
      i += j;
    } else {
      sink(cp);
      i += need + 1;
    }
  }
  return valid;
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return decode_utf8(bytes, [](char32_t) {});
}

// The bytes as text, invalid sequences replaced by U+FFFD.
inline std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, [&out](char32_t cp) { append_utf8(out, cp); });
  return out;
}

// is_valid_utf8 over the bytes of `text`.
inline bool is_valid_utf8_text(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Bytes seen as text (no check that they are UTF-8).
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A text's bytes, for the byte-oriented readers and digests.
inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace brelvantix
