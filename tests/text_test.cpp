#include "text.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Text, SplitFileName) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: no name at all
    const char* name;
  };
  const Case kCases[] = {
      {"a.apk", "", "a.apk"},
      {"out/a.apk", "out/", "a.apk"},
      {"/abs/dir/a.apk", "/abs/dir/", "a.apk"},
      {"out/a.apk/", "out/", "a.apk"},
      {"dir//", "", "dir"},
      {"dir/.", "", "dir"},
      {"dir/./", "", "dir"},
      {"dir/././/", "", "dir"},
      {"./a.apk", "./", "a.apk"},
      {"../a.apk", "../", "a.apk"},
      {"a//b", "a//", "b"},
      {"a/./b", "a/./", "b"},
      {"/a", "/", "a"},
      {"//a/", "//", "a"},
      {"...", "", "..."},
      {".hidden", "", ".hidden"},
      {"a/.hidden/.", "a/", ".hidden"},
      {"", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"//", nullptr, nullptr},
      {"/.", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"./", nullptr, nullptr},
      {"./.", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {"../", nullptr, nullptr},
      {"a/..", nullptr, nullptr},
      {"a/../", nullptr, nullptr},
      {"a/../.", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const std::optional<PathFileName> split = split_file_name(path);
    if (c.parent == nullptr) {
      EXPECT_FALSE(split.has_value()) << split->parent << " " << split->name;
      continue;
    }
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->parent, c.parent);
    EXPECT_EQ(split->name, c.name);
    // Both are views into the path: the parent from its start, the name right after it.
    EXPECT_EQ(split->parent.data(), path.data());
    EXPECT_EQ(split->name.data(), path.data() + split->parent.size());
  }
}

}  // namespace
}  // namespace brelvantix
