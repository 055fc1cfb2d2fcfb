#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace brelvantix {
namespace {

TEST(Text, AsciiLower) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case kCases[] = {
      {"", ""},
      {"PKCS12", "pkcs12"},
      {"jks", "jks"},
      {"MANIFEST.MF", "manifest.mf"},
      {"@AZ[`az{", "@az[`az{"},                    // the neighbours of A-Z stay
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // É is two bytes and no ASCII letter
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xC1\xDA\xFF", "\xC1\xDA\xFF"},  // high bytes, as a Latin-1 locale would lower them
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii_lower(c.text), c.lowered);
  }
}

}  // namespace
}  // namespace brelvantix
