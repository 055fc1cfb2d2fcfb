#include "keys.h"

#include <fmt/core.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

namespace brelvantix {

// ---- The DER reader ----

Result<DerHeader> read_der_header(ByteView bytes, size_t pos) {
  const size_t n = bytes.size();
  if (pos >= n) return Error{"truncated or malformed DER"};
  const uint8_t tag = bytes[pos];
  // The high-tag-number test comes first, so a lone such byte at the end names it.
  if ((tag & 0x1f) == 0x1f) return Error{"multi-byte DER tags are not supported"};
  if (pos + 1 >= n) return Error{"truncated or malformed DER"};
  const uint8_t first = bytes[pos + 1];
  size_t length = first;
  size_t content_start = pos + 2;
  if (first >= 0x80) {
    const size_t k = first & 0x7f;
    if (k == 0 || k > 4) return Error{"unsupported DER length encoding"};
    if (k > n - pos - 2) return Error{"truncated or malformed DER"};
    length = 0;
    for (size_t i = 0; i < k; ++i) length = (length << 8) | bytes[pos + 2 + i];
    content_start += k;
  }
  if (length > n - content_start) return Error{"truncated or malformed DER"};
  return DerHeader{content_start, tag, length};
}

Result<DerHeader> expect_der_tag(ByteView bytes, size_t pos, uint8_t tag) {
  auto header = read_der_header(bytes, pos);
  if (!header.ok()) return header.error();
  if (header.value().tag != tag) {
    return Error{fmt::format("expected DER tag {:#04x}, found {:#04x} at offset {}", tag,
                             header.value().tag, pos)};
  }
  return header;
}

Result<size_t> skip_der_element(ByteView bytes, size_t pos) {
  auto header = read_der_header(bytes, pos);
  if (!header.ok()) return header.error();
  return header.value().end();
}

// ---- UTF-8 ----

bool is_valid_utf8(ByteView bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((b & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = bytes[i + k];
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

namespace {

// Decodes the code point starting at `i` of valid UTF-8 and advances `i`.
uint32_t next_code_point(std::string_view text, size_t& i) {
  const uint8_t b = static_cast<uint8_t>(text[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  return text.substr(start, end - start);
}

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

// ---- The PEM parser ----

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

// ---- Aliases ----

std::string unicode_lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_len, text.data(), static_cast<int32_t>(text.size()),
                       0xfffd, nullptr, &status);
  std::u16string utf16(static_cast<size_t>(utf16_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_len, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
  CHECK(U_SUCCESS(status));
  // The root locale: the language-neutral full mapping (final sigma included).
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, utf16.data(), utf16_len, "", &status);
  std::u16string lower(static_cast<size_t>(lower_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, utf16.data(), utf16_len, "", &status);
  CHECK(U_SUCCESS(status));
  status = U_ZERO_ERROR;
  int32_t utf8_len = 0;
  u_strToUTF8(nullptr, 0, &utf8_len, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(utf8_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_len, nullptr, lower.data(), lower_len, &status);
  CHECK(U_SUCCESS(status));
  return out;
}

// ---- PKCS#12 bags ----

bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias) {
  if (!alias) return true;
  if (!bag.friendly_name) return false;
  return unicode_lower_case(*bag.friendly_name) == unicode_lower_case(*alias);
}

namespace {
bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
}  // namespace

const KeyBagResult* find_decrypted_bag(const std::vector<KeyBagResult>& results, ByteView der) {
  for (const KeyBagResult& r : results) {
    if (equal_bytes(r.der, der)) return &r;
  }
  return nullptr;
}

std::optional<size_t> find_cert_bag_by_key_id(const std::vector<CertBag>& bags,
                                              ByteView key_id) {
  for (size_t i = 0; i < bags.size(); ++i) {
    if (bags[i].local_key_id && equal_bytes(*bags[i].local_key_id, key_id)) return i;
  }
  return std::nullopt;
}

std::pair<KeyEntryKind, Bytes> decrypted_bag_to_entry(const KeyBagResult& result) {
  if (result.result.ok()) return {KeyEntryKind::Plain, result.result.value()};
  const std::string& message = result.result.error().message;
  return {KeyEntryKind::Failed, Bytes(message.begin(), message.end())};
}

// ---- Key-entry selection ----

namespace {
std::string alias_list(const std::vector<KeyEntry>& entries) {
  std::string out;
  for (const KeyEntry& e : entries) {
    if (!out.empty()) out += ", ";
    out += e.alias;
  }
  return out;
}
}  // namespace

Result<KeyMaterial> select_key_entry(std::vector<KeyEntry> entries,
                                     const std::optional<std::string>& alias,
                                     const std::string& key_password,
                                     const UnprotectKey& unprotect_key, const std::string& path) {
  size_t index = 0;
  if (!alias) {
    if (entries.empty()) return Error{fmt::format("{}: keystore contains no key entries", path)};
    if (entries.size() > 1) {
      return Error{
          fmt::format("{}: keystore has {} key entries, --ks-key-alias is required (available: {})",
                      path, entries.size(), alias_list(entries))};
    }
  } else {
    const std::string wanted = unicode_lower_case(*alias);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const KeyEntry& e) { return e.alias == wanted; });
    if (it == entries.end()) {
      return Error{fmt::format("{}: key alias {} not found (available: {})", path, *alias,
                               alias_list(entries))};
    }
    index = static_cast<size_t>(it - entries.begin());
  }
  KeyEntry& entry = entries[index];
  Bytes key;
  switch (entry.kind) {
    case KeyEntryKind::Plain:
      key = std::move(entry.payload);
      break;
    case KeyEntryKind::Failed:
      return Error{fmt::format("{}: alias {}: {}", path, entry.alias,
                               std::string_view(reinterpret_cast<const char*>(entry.payload.data()),
                                                entry.payload.size()))};
    case KeyEntryKind::Protected: {
      auto unprotected = unprotect_key(entry.protected_key, key_password);
      if (!unprotected.ok()) {
        return Error{fmt::format("{}: alias {}: {}", path, entry.alias,
                                 unprotected.error().message)};
      }
      key = std::move(unprotected).value();
      break;
    }
  }
  if (entry.chain.empty()) {
    return Error{fmt::format("{}: alias {} has no certificate chain", path, entry.alias)};
  }
  std::vector<KeyBlock> blocks;
  blocks.push_back(KeyBlock{std::string("PRIVATE KEY"), std::move(key)});
  auto material = build_key_material(std::move(blocks), std::move(entry.chain));
  if (!material.ok()) {
    return Error{fmt::format("{}: alias {}: {}", path, entry.alias, material.error().message)};
  }
  return material;
}

}  // namespace brelvantix
