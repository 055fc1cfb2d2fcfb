#include "byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace brelvantix {
namespace {

using test::from_hex;

const Bytes kData = from_hex("0102030405060708090a0b0c");

TEST(ByteReader, Getters) {
  struct Case {
    const char* name;
    uint64_t (*read)(ByteReader&);
    uint64_t value;
    size_t width;
  };
  const Case kCases[] = {
      {"u8", [](ByteReader& r) -> uint64_t { return r.u8(); }, 0x01, 1},
      {"u16le", [](ByteReader& r) -> uint64_t { return r.u16le(); }, 0x0201, 2},
      {"u16be", [](ByteReader& r) -> uint64_t { return r.u16be(); }, 0x0102, 2},
      {"u32le", [](ByteReader& r) -> uint64_t { return r.u32le(); }, 0x04030201, 4},
      {"u32be", [](ByteReader& r) -> uint64_t { return r.u32be(); }, 0x01020304, 4},
      {"le(0)", [](ByteReader& r) { return r.le(0); }, 0, 0},
      {"be(0)", [](ByteReader& r) { return r.be(0); }, 0, 0},
      {"le(3)", [](ByteReader& r) { return r.le(3); }, 0x030201, 3},
      {"be(3)", [](ByteReader& r) { return r.be(3); }, 0x010203, 3},
      {"le(8)", [](ByteReader& r) { return r.le(8); }, 0x0807060504030201, 8},
      {"be(8)", [](ByteReader& r) { return r.be(8); }, 0x0102030405060708, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteReader r(kData);
    EXPECT_EQ(c.read(r), c.value);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.offset(), c.width);
    EXPECT_EQ(r.remaining(), kData.size() - c.width);
    // The next read starts right after the field.
    EXPECT_EQ(r.u8(), kData[c.width]);
  }
}

TEST(ByteReader, HighBytesAreUnsigned) {
  const Bytes ff = from_hex("ffffffffffffffff");
  ByteReader r(ff);
  EXPECT_EQ(r.u8(), 0xffu);
  EXPECT_EQ(r.u16be(), 0xffffu);
  EXPECT_EQ(r.u32le(), 0xffffffffu);
  EXPECT_EQ(r.le(1), 0xffu);
  EXPECT_TRUE(r.ok());
  const Bytes high = from_hex("80000000000000ff");
  ByteReader l(high), b(high);
  EXPECT_EQ(l.le(8), 0xff00000000000080u);
  EXPECT_EQ(b.be(8), 0x80000000000000ffu);
}

TEST(ByteReader, BytesAreViews) {
  ByteReader r(kData);
  r.skip(2);
  ByteView got = r.bytes(3);
  EXPECT_EQ(got.data(), kData.data() + 2);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(r.offset(), 5u);
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes(7).size(), 7u);  // exactly what is left
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.bytes(0).empty());  // nothing left is still fine for nothing
  EXPECT_TRUE(r.ok());
}

TEST(ByteReader, ShortReadsFailAndStayFailed) {
  struct Case {
    const char* name;
    size_t before;  // bytes read successfully first
    void (*read)(ByteReader&);
  };
  const Case kCases[] = {
      {"u8 at the end", 12, [](ByteReader& r) { (void)r.u8(); }},
      {"u16le with 1 left", 11, [](ByteReader& r) { (void)r.u16le(); }},
      {"u16be with 1 left", 11, [](ByteReader& r) { (void)r.u16be(); }},
      {"u32le with 3 left", 9, [](ByteReader& r) { (void)r.u32le(); }},
      {"u32be with 3 left", 9, [](ByteReader& r) { (void)r.u32be(); }},
      {"le(8) with 7 left", 5, [](ByteReader& r) { (void)r.le(8); }},
      {"be(8) with 7 left", 5, [](ByteReader& r) { (void)r.be(8); }},
      {"bytes one too many", 0, [](ByteReader& r) { (void)r.bytes(13); }},
      {"skip one too many", 4, [](ByteReader& r) { r.skip(9); }},
      {"sub one too many", 4, [](ByteReader& r) { (void)r.sub(9); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteReader r(kData);
    r.skip(c.before);
    ASSERT_TRUE(r.ok());
    c.read(r);
    EXPECT_FALSE(r.ok());
    // Failed for good: nothing left, at the end, and every later read yields 0 or nothing,
    // even one that would have fitted before.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.offset(), kData.size());
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u32be(), 0u);
    EXPECT_EQ(r.le(8), 0u);
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_TRUE(r.bytes(1).empty());
    ByteReader child = r.sub(0);
    EXPECT_FALSE(child.ok());
    EXPECT_FALSE(r.ok());
  }
}

TEST(ByteReader, ShortFieldYieldsZeroNotAPartialValue) {
  const Bytes three = from_hex("ffffff");
  ByteReader r(three);
  EXPECT_EQ(r.u32le(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, HugeLengthsDoNotWrap) {
  struct Case {
    const char* name;
    size_t before;
    size_t n;
  };
  const Case kCases[] = {
      {"SIZE_MAX at 0", 0, SIZE_MAX},
      {"SIZE_MAX at 5", 5, SIZE_MAX},
      {"SIZE_MAX - 4 at 5", 5, SIZE_MAX - 4},  // pos + n would wrap to 0
      {"SIZE_MAX - 3 at 5", 5, SIZE_MAX - 3},  // pos + n would wrap to 1
      {"SIZE_MAX - 11 at 12", 12, SIZE_MAX - 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int how = 0; how < 3; ++how) {
      ByteReader r(kData);
      r.skip(c.before);
      ASSERT_TRUE(r.ok());
      if (how == 0) {
        EXPECT_TRUE(r.bytes(c.n).empty());
      } else if (how == 1) {
        r.skip(c.n);
      } else {
        EXPECT_EQ(r.sub(c.n).remaining(), 0u);
      }
      EXPECT_FALSE(r.ok()) << how;
      EXPECT_EQ(r.remaining(), 0u) << how;
    }
  }
}

TEST(ByteReader, SubReadersAreFenced) {
  ByteReader r(kData);
  r.skip(2);
  ByteReader child = r.sub(4);  // bytes 03 04 05 06
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.offset(), 6u);  // the parent moved past the child's bytes
  EXPECT_EQ(child.remaining(), 4u);
  EXPECT_EQ(child.offset(), 2u);  // counted from the parent's start
  EXPECT_EQ(child.u16be(), 0x0304u);
  EXPECT_EQ(child.offset(), 4u);
  // The child cannot see the parent's next bytes.
  EXPECT_EQ(child.u32be(), 0u);
  EXPECT_FALSE(child.ok());
  EXPECT_EQ(child.offset(), 6u);  // its own end
  // Its failure is its own.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 0x07u);

  // A grandchild counts from the outermost start too, and the exact fit is fine.
  ByteReader outer(kData);
  outer.skip(1);
  ByteReader middle = outer.sub(10);
  middle.skip(3);
  ByteReader inner = middle.sub(7);
  EXPECT_TRUE(middle.ok());
  EXPECT_EQ(middle.remaining(), 0u);
  EXPECT_EQ(inner.offset(), 4u);
  EXPECT_EQ(inner.u8(), 0x05u);
  EXPECT_EQ(inner.offset(), 5u);
  EXPECT_EQ(outer.remaining(), 1u);
}

TEST(ByteReader, CopiesAreIndependent) {
  ByteReader r(kData);
  r.skip(3);
  ByteReader copy = r;
  EXPECT_EQ(copy.u32be(), 0x04050607u);
  EXPECT_EQ(r.offset(), 3u);  // the original did not move
  copy.skip(100);
  EXPECT_FALSE(copy.ok());
  EXPECT_TRUE(r.ok());
  r = ByteReader(kData);
  EXPECT_EQ(r.offset(), 0u);
}

TEST(ByteReader, EmptyInput) {
  ByteReader r{ByteView{}};
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_TRUE(r.sub(0).ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReaderDeathTest, WidthAboveEightIsABug) {
  const Bytes nine(9, 0);
  EXPECT_DEATH(
      {
        ByteReader r(nine);
        (void)r.be(9);
      },
      "n <= 8");
  EXPECT_DEATH(
      {
        ByteReader r(nine);
        (void)r.le(9);
      },
      "n <= 8");
}

}  // namespace
}  // namespace brelvantix
