// The tests' one DER writer, for the structures they build byte by byte: an element is
// its tag, its length in the shortest definite form, and its content.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "bytes.h"

namespace test {

inline brelvantix::Bytes der(uint8_t tag, brelvantix::ByteView content) {
  brelvantix::Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    brelvantix::Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The parts back to back.
inline brelvantix::Bytes cat(std::initializer_list<brelvantix::ByteView> parts) {
  brelvantix::Bytes out;
  for (brelvantix::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace test
