// The one cursor every binary format is read with: ZIP records (zip, align), JKS, and
// DER (the tag-and-length reader in der.cpp under both of der.h's ways of reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bytes.h"
#include "result.h"

namespace brelvantix {

// Reads a byte string front to back and checks every read against what is left. After
// a short read the reader is failed for good: nothing is left, and every later read
// yields 0 or an empty view. So a record is read field by field and checked once with
// ok(). A copy is an independent position over the same bytes: work on a copy and
// assign it back to commit. Views point into the bytes given; keep them alive.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  [[nodiscard]] bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }

  // Where the next byte lies, counted from the start of the bytes the outermost reader
  // was made with (a sub-reader goes on counting from where it was cut), so that a
  // message can say "at offset {}". A failed reader stands at its end.
  size_t offset() const { return base_ + pos_; }

  // The next n bytes, or an empty view and a failed reader when fewer are left.
  ByteView bytes(size_t n) {
    if (n > remaining()) return fail();  // never `pos + n > end`: it wraps
    ByteView out(data_.data() + pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n) { (void)bytes(n); }

  // A reader over the next n bytes that cannot read past them; this one moves past
  // them. Both are failed when fewer are left.
  ByteReader sub(size_t n) {
    const size_t start = offset();
    ByteReader child(bytes(n));
    child.base_ = ok_ ? start : offset();
    child.ok_ = ok_;
    return child;
  }

  uint8_t u8() { return static_cast<uint8_t>(fixed<1, false>()); }
  uint16_t u16le() { return static_cast<uint16_t>(fixed<2, false>()); }  // ZIP
  uint32_t u32le() { return static_cast<uint32_t>(fixed<4, false>()); }
  uint16_t u16be() { return static_cast<uint16_t>(fixed<2, true>()); }  // DER, JKS
  uint32_t u32be() { return static_cast<uint32_t>(fixed<4, true>()); }

  // An unsigned number of n <= 8 bytes, most significant byte first.
  uint64_t be(size_t n) {
    CHECK(n <= 8);
    uint64_t v = 0;
    for (uint8_t b : bytes(n)) v = v << 8 | b;
    return v;
  }
  // An unsigned number of n <= 8 bytes, least significant byte first.
  uint64_t le(size_t n) {
    CHECK(n <= 8);
    uint64_t v = 0;
    for (size_t i = 0; uint8_t b : bytes(n)) v |= uint64_t{b} << (8 * i++);
    return v;
  }

 private:
  // Spelled out byte by byte, which the compiler turns into one load; a loop it may
  // leave as a loop, and the central directory reads several fields per record.
  template <size_t N, bool kBigEndian>
  uint64_t fixed() {
    const ByteView b = bytes(N);
    if (b.size() < N) return 0;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      if constexpr (kBigEndian) {
        return ((uint64_t{b[I]} << (8 * (N - 1 - I))) | ...);
      } else {
        return ((uint64_t{b[I]} << (8 * I)) | ...);
      }
    }
    (std::make_index_sequence<N>{});
  }

  ByteView fail() {
    ok_ = false;
    pos_ = data_.size();
    return {};
  }

  ByteView data_;
  size_t pos_ = 0;   // within data_
  size_t base_ = 0;  // offset of data_[0] from the outermost reader's start
  bool ok_ = true;
};

}  // namespace brelvantix
