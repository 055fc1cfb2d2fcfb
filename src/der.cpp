#include "der.h"

#include <fmt/core.h>

namespace brelvantix {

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

}  // namespace brelvantix
