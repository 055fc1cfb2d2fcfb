// The DER reader: the one reader under all of our ASN.1, over ByteReader. An element is
// read only when its whole content lies inside the bytes the reader was given, so a
// caller that passes the content of an enclosing element keeps a child from running
// past it. Two ways of reading share one tag-and-length reader in der.cpp:
// - by position: read_der_header, expect_der_tag and skip_der_element take a byte string
//   and a position in it. The certificates, the key files and the JKS key protection
//   are read this way (key_material, keystore, jks).
// - in order: DerCursor reads a run of elements front to back. PKCS#12 and the crypto
//   layer's key structures are read this way, PKCS#12 with labelled fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

// Reads a run of DER elements front to back: the fields of a constructed element's
// content, or the elements at the start of a byte string (what follows them is the
// caller's business). A read that fails leaves the cursor where it was. Views point
// into the bytes given; keep them alive.
//
// A structure that names itself in messages reads its fields with a label, such as
// "PKCS#12 MacData", and checks its framing first, so that a broken element anywhere in
// it is reported before any field is judged:
//   "malformed {label}: missing field"
//   "malformed {label}: expected DER tag 0x30, found 0x04"
//   "malformed {label}: not a positive INTEGER", "{label} too large"
class DerCursor {
 public:
  explicit DerCursor(ByteView bytes) : reader_(bytes) {}

  bool at_end() const { return reader_.remaining() == 0; }
  // The tag byte of the next element; nothing at the end.
  std::optional<uint8_t> peek_tag() const;

  // Whether what is left is whole elements back to back: read_der_header's message for
  // the first element that is not. The cursor does not move.
  Status check_framing() const;

  // The next element, whatever its tag. Messages as read_der_element's.
  Result<DerElement> next();
  // The next element, which must carry `tag` (expect_der_element's message, with the
  // element's offset from the start of the bytes given).
  Result<DerElement> next(uint8_t tag);

  // The next field of a labelled structure, whatever its tag; "missing field" at the end.
  Result<DerElement> field(std::string_view label);
  // The next field, which must carry `tag`.
  Result<DerElement> field(uint8_t tag, std::string_view label);
  // The next field, an INTEGER from 0 to 2^32-1; leading zero bytes are allowed.
  // Negative or empty: "not a positive INTEGER".
  Result<uint32_t> u32_field(std::string_view label);

 private:
  ByteReader reader_;
};

// The labelled tag check of DerCursor::field, for an element read earlier:
// "malformed {label}: expected DER tag 0x30, found 0x04" when it carries another tag.
Status check_der_tag(const DerElement& element, uint8_t tag, std::string_view label);

}  // namespace brelvantix
