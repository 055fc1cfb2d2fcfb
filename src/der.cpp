#include "der.h"

#include <fmt/core.h>

namespace brelvantix {
namespace {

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

}  // namespace brelvantix
