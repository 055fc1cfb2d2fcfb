#include "der.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::from_hex;
using test::to_hex;

// ---- By position ----

TEST(Der, ReadDerHeader) {
  struct Case {
    const char* name;
    std::string hex;
    size_t pos;
    const char* error;  // nullptr: success with the fields below
    uint8_t tag = 0;
    size_t content_start = 0;
    size_t content_len = 0;
  };
  const Case kCases[] = {
      {"05 00 at the end", "3000 0500", 2, nullptr, 0x05, 4, 0},
      {"short form", "3003 020100", 0, nullptr, 0x30, 2, 3},
      {"non-minimal long form", "308105 0102030405", 0, nullptr, 0x30, 3, 5},
      {"four length bytes", "308400000005 0102030405", 0, nullptr, 0x30, 6, 5},
      {"context tag", "a000", 0, nullptr, 0xa0, 2, 0},
      {"indefinite length", "3080 0000", 0, "unsupported DER length encoding"},
      {"five length bytes", "30850000000001 00", 0, "unsupported DER length encoding"},
      {"length byte missing", "308201", 0, "truncated or malformed DER"},
      {"content short by one", "3005 01020304", 0, "truncated or malformed DER"},
      {"lone 1f", "1f", 0, "multi-byte DER tags are not supported"},
      {"lone 3f", "003f", 1, "multi-byte DER tags are not supported"},
      {"lone bf", "bf", 0, "multi-byte DER tags are not supported"},
      {"lone 30", "30", 0, "truncated or malformed DER"},
      {"position at the end", "3000", 2, "truncated or malformed DER"},
      {"position past the end", "3000", 7, "truncated or malformed DER"},
      {"empty", "", 0, "truncated or malformed DER"},
      {"position far past the end", "3000", SIZE_MAX, "truncated or malformed DER"},
      {"high tag with more bytes", "1f8100", 0, "multi-byte DER tags are not supported"},
      {"context high tag", "9f0100", 0, "multi-byte DER tags are not supported"},
      {"high tag before a bad length", "1f80", 0, "multi-byte DER tags are not supported"},
      {"bad length before a short input", "3088", 0, "unsupported DER length encoding"},
      {"three of four length bytes", "3084000000", 0, "truncated or malformed DER"},
      {"long-form content short by one", "308105 01020304", 0, "truncated or malformed DER"},
      {"largest four-byte length", "3084ffffffff 00", 0, "truncated or malformed DER"},
      {"element ends at the end", "0000 3082000100", 2, nullptr, 0x30, 6, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto header = read_der_header(from_hex(c.hex), c.pos);
    if (c.error == nullptr) {
      ASSERT_TRUE(header.ok()) << header.error().message;
      EXPECT_EQ(header.value().tag, c.tag);
      EXPECT_EQ(header.value().content_start, c.content_start);
      EXPECT_EQ(header.value().content_len, c.content_len);
      EXPECT_EQ(skip_der_element(from_hex(c.hex), c.pos).value(), c.content_start + c.content_len);
    } else {
      ASSERT_FALSE(header.ok());
      EXPECT_EQ(header.error().message, c.error);
      auto skipped = skip_der_element(from_hex(c.hex), c.pos);
      ASSERT_FALSE(skipped.ok());
      EXPECT_EQ(skipped.error().message, c.error);
    }
  }
}

TEST(Der, ExpectDerTag) {
  const Bytes der = from_hex("0201 05 3000");
  auto wrong = expect_der_tag(der, 0, 0x30);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "expected DER tag 0x30, found 0x02 at offset 0");
  auto wrong_later = expect_der_tag(der, 3, 0x04);
  ASSERT_FALSE(wrong_later.ok());
  EXPECT_EQ(wrong_later.error().message, "expected DER tag 0x04, found 0x30 at offset 3");
  auto zero = expect_der_tag(from_hex("0500"), 0, 0x00);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "expected DER tag 0x00, found 0x05 at offset 0");
  auto right = expect_der_tag(der, 3, 0x30);
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(right.value().content_start, 5u);
  EXPECT_EQ(right.value().content_len, 0u);
  // The reader's own message passes through unchanged.
  auto truncated = expect_der_tag(from_hex("3005"), 0, 0x30);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message, "truncated or malformed DER");
}

TEST(Der, ReadDerElement) {
  struct Case {
    const char* name;
    std::string hex;
    size_t pos;
    const char* error;  // nullptr: success with the fields below
    uint8_t tag = 0;
    std::string content_hex = "";
    size_t encoded_len = 0;
  };
  const Case kCases[] = {
      {"short form", "3003 020100 ff", 0, nullptr, 0x30, "020100", 5},
      {"empty content at the end", "3000 0500", 2, nullptr, 0x05, "", 2},
      {"long form", "ff 308105 0102030405", 1, nullptr, 0x30, "0102030405", 8},
      {"position at the end", "3000", 2, "truncated or malformed DER"},
      {"lone 30", "30", 0, "truncated or malformed DER"},
      {"lone 1f", "1f", 0, "multi-byte DER tags are not supported"},
      {"indefinite length", "3080 0000", 0, "unsupported DER length encoding"},
      {"five length bytes", "30850000000001 00", 0, "unsupported DER length encoding"},
      {"length byte missing", "308201", 0, "truncated or malformed DER"},
      {"content short by one", "3005 01020304", 0, "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    ByteReader r(bytes);
    r.skip(c.pos);
    ASSERT_TRUE(r.ok());
    auto element = read_der_element(r);
    if (c.error == nullptr) {
      ASSERT_TRUE(element.ok()) << element.error().message;
      EXPECT_EQ(element.value().tag, c.tag);
      EXPECT_EQ(to_hex(element.value().content), c.content_hex);
      EXPECT_EQ(element.value().encoded.data(), bytes.data() + c.pos);  // views, not copies
      EXPECT_EQ(element.value().encoded.size(), c.encoded_len);
      EXPECT_EQ(r.offset(), c.pos + c.encoded_len);  // moved past the element
      // The same element as the positional reader sees it.
      auto header = read_der_header(bytes, c.pos);
      ASSERT_TRUE(header.ok());
      EXPECT_EQ(header.value().content(bytes).data(), element.value().content.data());
      EXPECT_EQ(header.value().end(), r.offset());
    } else {
      ASSERT_FALSE(element.ok());
      EXPECT_EQ(element.error().message, c.error);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.offset(), c.pos);  // a failed read does not move
    }
  }

  // A fenced reader: an element running past the fence fails although the bytes are there.
  const Bytes nested = from_hex("3006 0403 414243 00");
  ByteReader outer(nested);
  outer.skip(2);
  ByteReader fence = outer.sub(4);
  auto cut = read_der_element(fence);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "truncated or malformed DER");
  ByteReader wider = ByteReader(nested);
  wider.skip(2);
  ASSERT_TRUE(read_der_element(wider).ok());
}

TEST(Der, ExpectDerElement) {
  const Bytes der = from_hex("0201 05 3000");
  struct Case {
    const char* name;
    size_t pos;
    uint8_t tag;
    const char* error;  // nullptr: success
  };
  const Case kCases[] = {
      {"right tag", 0, 0x02, nullptr},
      {"right tag later", 3, 0x30, nullptr},
      {"wrong tag", 0, 0x30, "expected DER tag 0x30, found 0x02 at offset 0"},
      {"wrong tag later", 3, 0x04, "expected DER tag 0x04, found 0x30 at offset 3"},
      {"tag 0x00 expected", 3, 0x00, "expected DER tag 0x00, found 0x30 at offset 3"},
      {"at the end", 5, 0x30, "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ByteReader r(der);
    r.skip(c.pos);
    auto element = expect_der_element(r, c.tag);
    if (c.error == nullptr) {
      ASSERT_TRUE(element.ok()) << element.error().message;
      EXPECT_EQ(element.value().tag, c.tag);
      EXPECT_GT(r.offset(), c.pos);
    } else {
      ASSERT_FALSE(element.ok());
      EXPECT_EQ(element.error().message, c.error);
      EXPECT_EQ(r.offset(), c.pos);  // a wrong tag does not move the reader either
    }
  }
  // The offset in the message counts from the start of the outermost reader's bytes.
  const Bytes outer = from_hex("3004 ff 0201 05");
  ByteReader r(outer);
  r.skip(2);
  ByteReader inner = r.sub(4);
  inner.skip(1);
  auto wrong = expect_der_element(inner, 0x04);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "expected DER tag 0x04, found 0x02 at offset 3");
}

// ---- In order: DerCursor ----

TEST(Der, CursorReadsInOrder) {
  const Bytes bytes = from_hex("0201 05 3000 0400");
  DerCursor c(bytes);
  EXPECT_EQ(c.peek_tag(), uint8_t{0x02});
  auto integer = c.next(0x02);
  ASSERT_TRUE(integer.ok()) << integer.error().message;
  EXPECT_EQ(to_hex(integer.value().content), "05");
  EXPECT_EQ(integer.value().encoded.data(), bytes.data());  // views, not copies
  // A wrong tag names the element's offset in the bytes given and does not move.
  auto wrong = c.next(0x04);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "expected DER tag 0x04, found 0x30 at offset 3");
  EXPECT_EQ(c.peek_tag(), uint8_t{0x30});
  auto any = c.next();
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any.value().tag, 0x30);
  EXPECT_FALSE(c.at_end());
  ASSERT_TRUE(c.next(0x04).ok());
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(c.peek_tag(), std::nullopt);
  auto past = c.next();
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message, "truncated or malformed DER");

  // Without a framing check a broken element fails only the read that reaches it, and
  // the cursor stays before it.
  const Bytes broken = from_hex("0201 05 3005 00");
  DerCursor lazy(broken);
  ASSERT_TRUE(lazy.next(0x02).ok());
  auto cut = lazy.next();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "truncated or malformed DER");
  EXPECT_EQ(lazy.peek_tag(), uint8_t{0x30});
}

TEST(Der, CursorCheckFraming) {
  struct Case {
    const char* name;
    std::string hex;
    const char* error;  // nullptr: whole elements
  };
  const Case kCases[] = {
      {"nothing", "", nullptr},
      {"two elements", "3000 0401 41", nullptr},
      {"nested content is not looked at", "3003 3005 00", nullptr},
      {"last element cut short", "3000 0402 41", "truncated or malformed DER"},
      {"lone tag at the end", "3000 30", "truncated or malformed DER"},
      {"high tag", "3000 1f00", "multi-byte DER tags are not supported"},
      {"indefinite length", "3080 0000", "unsupported DER length encoding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    DerCursor cursor(bytes);
    Status framing = cursor.check_framing();
    if (c.error == nullptr) {
      EXPECT_TRUE(framing.ok()) << framing.error().message;
    } else {
      ASSERT_FALSE(framing.ok());
      EXPECT_EQ(framing.error().message, c.error);
    }
    // The check does not move the cursor.
    EXPECT_EQ(cursor.peek_tag(), bytes.empty() ? std::nullopt : std::optional<uint8_t>(bytes[0]));
  }
}

TEST(Der, CursorLabelledFields) {
  enum class Read { Any, Sequence, U32 };
  struct Case {
    const char* name;
    std::string hex;
    Read read;
    const char* error;  // nullptr: success
  };
  const Case kCases[] = {
      {"any tag", "0400", Read::Any, nullptr},
      {"sequence", "3000", Read::Sequence, nullptr},
      {"u32", "0203 00ffff", Read::U32, nullptr},
      {"any tag at the end", "", Read::Any, "malformed Thing: missing field"},
      {"sequence at the end", "", Read::Sequence, "malformed Thing: missing field"},
      {"u32 at the end", "", Read::U32, "malformed Thing: missing field"},
      {"wrong tag", "0400", Read::Sequence, "malformed Thing: expected DER tag 0x30, found 0x04"},
      {"u32 of a SEQUENCE", "3000", Read::U32,
       "malformed Thing: expected DER tag 0x02, found 0x30"},
      {"negative", "0201 ff", Read::U32, "malformed Thing: not a positive INTEGER"},
      {"above 2^32-1", "0205 0100000000", Read::U32, "Thing too large"},
      // The reader's own message passes through unchanged.
      {"broken element", "3005 00", Read::Sequence, "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    DerCursor cursor(bytes);
    Status read = Unit{};
    switch (c.read) {
      case Read::Any:
        if (auto e = cursor.field("Thing"); !e.ok()) read = e.error();
        break;
      case Read::Sequence:
        if (auto e = cursor.field(0x30, "Thing"); !e.ok()) read = e.error();
        break;
      case Read::U32:
        if (auto e = cursor.u32_field("Thing"); !e.ok()) read = e.error();
        break;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << read.error().message;
      EXPECT_TRUE(cursor.at_end());
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(cursor.at_end(), bytes.empty());  // a failed read does not move
    }
  }
}

TEST(Der, CheckDerTag) {
  const Bytes bytes = from_hex("a100");
  auto element = DerCursor(bytes).next();
  ASSERT_TRUE(element.ok());
  EXPECT_TRUE(check_der_tag(element.value(), 0xa1, "Thing").ok());
  Status wrong = check_der_tag(element.value(), 0xa0, "Thing");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "malformed Thing: expected DER tag 0xa0, found 0xa1");
}

}  // namespace
}  // namespace brelvantix
