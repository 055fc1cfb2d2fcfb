// The UTF-8 checks and the lossy decoder under names, paths and arguments.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace brelvantix {
namespace {

TEST(Utf8, ValidText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case kCases[] = {
      {"", true},
      {"plain.apk", true},
      {"\xc3\xa9t\xc3\xa9.apk", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // lone continuation
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\xe2\x82", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(test::to_hex(test::bytes_of(c.text)));
    EXPECT_EQ(is_valid_utf8_text(c.text), c.valid);
  }
}

TEST(Utf8, LossyUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
  };
  for (const Case& c : kCases)
    EXPECT_EQ(lossy_utf8(test::bytes_of(c.in)), c.out) << test::to_hex(test::bytes_of(c.in));
}

}  // namespace
}  // namespace brelvantix
