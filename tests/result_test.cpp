#include "result.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace brelvantix {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error{"not a digit"};
  return c - '0';
}

TEST(Result, ValueAndErrorWithContext) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().context("digit 1").message, "digit 1: not a digit");
}

TEST(Result, StringValueIsNotAnError) {
  Result<std::string> r(std::string("text"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "text");
}

TEST(Result, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errno_error(EACCES).message, "Permission denied (os error 13)");
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  auto bad = parse_digit('x');
  EXPECT_DEATH((void)bad.value(), "CHECK");
}

}  // namespace
}  // namespace brelvantix
