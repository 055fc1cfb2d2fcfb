#include "der.h"

#include <fmt/core.h>

namespace brelvantix {
namespace {

constexpr uint8_t kTagInteger = 0x02;

Error truncated() { return Error{"truncated or malformed DER"}; }

Error wrong_tag(uint8_t expected, uint8_t found, size_t offset) {
  return Error{
      fmt::format("expected DER tag {:#04x}, found {:#04x} at offset {}", expected, found, offset)};
}

// Reads the tag and length bytes; `r` then stands at the first content byte, whose
// offset is the header's content_start.
Result<DerHeader> read_header(ByteReader& r) {
  const uint8_t tag = r.u8();
  if (!r.ok()) return truncated();
  // The high-tag-number test comes first, so a lone such byte at the end names it.
  if ((tag & 0x1f) == 0x1f) return Error{"multi-byte DER tags are not supported"};
  const uint8_t first = r.u8();
  if (!r.ok()) return truncated();
  size_t length = first;
  if (first >= 0x80) {
    const size_t k = first & 0x7f;
    if (k == 0 || k > 4) return Error{"unsupported DER length encoding"};
    length = r.be(k);
    if (!r.ok()) return truncated();
  }
  if (length > r.remaining()) return truncated();
  return DerHeader{r.offset(), tag, length};
}

}  // namespace

Result<DerHeader> read_der_header(ByteView bytes, size_t pos) {
  ByteReader r(bytes);
  r.skip(pos);  // a position past the end fails the first read
  return read_header(r);
}

Result<DerHeader> expect_der_tag(ByteView bytes, size_t pos, uint8_t tag) {
  auto header = read_der_header(bytes, pos);
  if (!header.ok()) return header.error();
  if (header.value().tag != tag) return wrong_tag(tag, header.value().tag, pos);
  return header;
}

Result<size_t> skip_der_element(ByteView bytes, size_t pos) {
  ByteReader r(bytes);
  r.skip(pos);
  auto element = read_der_element(r);
  if (!element.ok()) return element.error();
  return r.offset();
}

Result<DerElement> read_der_element(ByteReader& reader) {
  ByteReader r = reader;
  auto header = read_header(r);
  if (!header.ok()) return header.error();
  const ByteView content = r.bytes(header.value().content_len);  // fits: checked above
  const ByteView encoded = reader.bytes(r.offset() - reader.offset());
  return DerElement{content, encoded, header.value().tag};
}

Result<DerElement> expect_der_element(ByteReader& reader, uint8_t tag) {
  ByteReader r = reader;
  auto element = read_der_element(r);
  if (!element.ok()) return element.error();
  if (element.value().tag != tag) return wrong_tag(tag, element.value().tag, reader.offset());
  reader = r;
  return element;
}

// ---- DerCursor ----

std::optional<uint8_t> DerCursor::peek_tag() const {
  if (at_end()) return std::nullopt;
  ByteReader r = reader_;
  return r.u8();
}

Status DerCursor::check_framing() const {
  ByteReader r = reader_;
  while (r.remaining() > 0) {
    auto element = read_der_element(r);
    if (!element.ok()) return element.error();
  }
  return Unit{};
}

Result<DerElement> DerCursor::next() { return read_der_element(reader_); }

Result<DerElement> DerCursor::next(uint8_t tag) { return expect_der_element(reader_, tag); }

Result<DerElement> DerCursor::field(std::string_view label) {
  if (at_end()) return Error{fmt::format("malformed {}: missing field", label)};
  return next();
}

Result<DerElement> DerCursor::field(uint8_t tag, std::string_view label) {
  DerCursor c = *this;
  auto element = c.field(label);
  if (!element.ok()) return element.error();
  if (Status s = check_der_tag(element.value(), tag, label); !s.ok()) return s.error();
  *this = c;
  return element;
}

Result<uint32_t> DerCursor::u32_field(std::string_view label) {
  DerCursor c = *this;
  auto element = c.field(kTagInteger, label);
  if (!element.ok()) return element.error();
  const ByteView content = element.value().content;
  if (content.empty() || content[0] >= 0x80)
    return Error{fmt::format("malformed {}: not a positive INTEGER", label)};
  uint64_t value = 0;
  for (uint8_t b : content) {
    value = value << 8 | b;
    if (value > 0xFFFFFFFFu) return Error{fmt::format("{} too large", label)};
  }
  *this = c;
  return static_cast<uint32_t>(value);
}

Status check_der_tag(const DerElement& element, uint8_t tag, std::string_view label) {
  if (element.tag == tag) return Unit{};
  return Error{fmt::format("malformed {}: expected DER tag {:#04x}, found {:#04x}", label, tag,
                           element.tag)};
}

}  // namespace brelvantix
