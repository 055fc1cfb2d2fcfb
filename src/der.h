// The DER reader: the one reader under all of our ASN.1. It returns a header at a
// position of a byte string only when the element's whole content lies inside that
// string; callers pass the content range of an enclosing element so that a child
// cannot run past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_reader.h"
#include "bytes.h"
#include "result.h"

namespace brelvantix {

struct DerHeader {
  size_t content_start = 0;  // position of the first content byte
  uint8_t tag = 0;           // identifier byte as stored
  size_t content_len = 0;    // at most 2^32 - 1

  size_t end() const { return content_start + content_len; }
  ByteView content(ByteView bytes) const { return bytes.subspan(content_start, content_len); }
};

// The header of the element whose tag byte is at `pos`. Messages: "truncated or
// malformed DER", "multi-byte DER tags are not supported", "unsupported DER length
// encoding".
Result<DerHeader> read_der_header(ByteView bytes, size_t pos);

// read_der_header, and the tag must be `tag`, else "expected DER tag 0x30, found
// 0x02 at offset 0" (the form of the message).
Result<DerHeader> expect_der_tag(ByteView bytes, size_t pos, uint8_t tag);

// The position just past the element at `pos`.
Result<size_t> skip_der_element(ByteView bytes, size_t pos);

// One DER element inside a byte string the caller holds; a view, it owns nothing.
struct DerElement {
  ByteView content;  // after the tag and length bytes
  ByteView encoded;  // tag and length bytes included
  uint8_t tag = 0;   // identifier byte as stored
};

// The element at the reader's position, which then moves past it; the element must lie
// inside what the reader can see. On failure the reader does not move. Messages as
// read_der_header's. Views point into the reader's bytes.
Result<DerElement> read_der_element(ByteReader& reader);

// read_der_element, and the tag must be `tag`, else "expected DER tag 0x30, found 0x02
// at offset 0" with the reader's offset(). On failure the reader does not move.
Result<DerElement> expect_der_element(ByteReader& reader, uint8_t tag);

}  // namespace brelvantix
