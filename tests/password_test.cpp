#include "password.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "test_util.h"

namespace brelvantix {
namespace {

using test::to_hex;

// ---- Sources ----

TEST(Password, StripLineEnding) {
  EXPECT_EQ(strip_line_ending("pw\r\n"), "pw");
  EXPECT_EQ(strip_line_ending("pw\n"), "pw");
  EXPECT_EQ(strip_line_ending("pw\r\r\n"), "pw");
  EXPECT_EQ(strip_line_ending("pw\n\r\n\r"), "pw");
  EXPECT_EQ(strip_line_ending("\r\n\n"), "");
  EXPECT_EQ(strip_line_ending(" p w \t\n"), " p w \t");
  EXPECT_EQ(strip_line_ending("a\nb"), "a\nb");
}

TEST(Password, ResolvePassword) {
  test::TempDir dir;
  test::write_file(dir.file("crlf"), "first line\r\nsecond\n");
  test::write_file(dir.file("no-newline"), "whole content  ");
  test::write_file(dir.file("empty"), "");
  test::write_file(dir.file("bad-first"), "pa\xffss\nok\n");
  test::write_file(dir.file("bad-later"), "good\n\xff\n");
  test::write_file(dir.file("long"), std::string(20000, 'x') + "\nrest");
  ::setenv("BRELVANTIX_TEST_PW", "from env\n", 1);
  ::setenv("BRELVANTIX_TEST_BAD", "\xff", 1);
  ::unsetenv("BRELVANTIX_TEST_UNSET");
  const std::string expected_form =
      "--ks-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin";
  struct Case {
    std::string source;
    std::string result;
    bool ok;
  };
  const Case kCases[] = {
      {"pass:secret", "secret", true},
      {"pass:", "", true},
      {"pass:a:b:c", "a:b:c", true},
      {"Pass:secret", expected_form, false},
      {"stdin ", expected_form, false},
      {"", expected_form, false},
      {"env:BRELVANTIX_TEST_PW", "from env\n", true},
      {"env:BRELVANTIX_TEST_UNSET",
       "--ks-pass: environment variable BRELVANTIX_TEST_UNSET is not set", false},
      {"env:BRELVANTIX_TEST_BAD", "--ks-pass: environment variable BRELVANTIX_TEST_BAD is not set",
       false},
      {"env:", "--ks-pass: environment variable  is not set", false},
      {"file:" + dir.file("crlf"), "first line", true},
      {"file:" + dir.file("no-newline"), "whole content  ", true},
      {"file:" + dir.file("empty"), "", true},
      {"file:" + dir.file("bad-later"), "good", true},
      {"file:" + dir.file("long"), std::string(20000, 'x'), true},
      {"file:" + dir.file("bad-first"),
       "--ks-pass: " + dir.file("bad-first") + ": stream did not contain valid UTF-8", false},
      {"file:" + dir.file("missing"),
       "--ks-pass: " + dir.file("missing") + ": No such file or directory (os error 2)", false},
      {"file:" + dir.path(), "--ks-pass: " + dir.path() + ": Is a directory (os error 21)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    auto password = resolve_password(c.source, "--ks-pass");
    if (c.ok) {
      ASSERT_TRUE(password.ok()) << password.error().message;
      EXPECT_EQ(password.value(), c.result);
    } else {
      ASSERT_FALSE(password.ok());
      EXPECT_EQ(password.error().message, c.result);
    }
  }
  auto key_pass = resolve_password("nope", "--key-pass");
  ASSERT_FALSE(key_pass.ok());
  EXPECT_EQ(key_pass.error().message,
            "--key-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin");
  EXPECT_EQ(format_stdin_error("--key-pass", "Bad file descriptor (os error 9)"),
            "--key-pass: stdin: Bad file descriptor (os error 9)");
}

// Runs `body` in a child process whose standard input holds `input` (or is closed),
// and returns what the child wrote to its result pipe.
std::string in_child_with_stdin(const std::optional<std::string>& input,
                                const std::function<std::string()>& body) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    if (input) {
      ::dup2(in_pipe[0], STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
    ::close(in_pipe[0]);
    std::string result = body();
    ssize_t written = ::write(out_pipe[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (input) {
    // Two writes, so the reader sees the lines arrive in pieces.
    size_t half = input->size() / 2;
    if (::write(in_pipe[1], input->data(), half) < 0 ||
        ::write(in_pipe[1], input->data() + half, input->size() - half) < 0) {
      std::abort();
    }
  }
  ::close(in_pipe[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, got);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

std::string describe(const Result<std::string>& r) {
  return r.ok() ? "[" + r.value() + "]" : "error: " + r.error().message;
}

TEST(Password, ResolvePasswordFromStdin) {
  auto two_sources = [] {
    std::string first = describe(resolve_password("stdin", "--ks-pass"));
    std::string second = describe(resolve_password("stdin", "--key-pass"));
    std::string third = describe(resolve_password("stdin", "--key-pass"));
    return first + " " + second + " " + third;
  };
  EXPECT_EQ(in_child_with_stdin("store pw\r\nkey pw\nthird", two_sources),
            "[store pw] [key pw] [third]");
  EXPECT_EQ(in_child_with_stdin("only\n", two_sources), "[only] [] []");
  EXPECT_EQ(in_child_with_stdin(std::nullopt, two_sources), "[] [] []");
  EXPECT_EQ(in_child_with_stdin("bad\xff\nnext\n", two_sources),
            "error: --ks-pass: stdin: stream did not contain valid UTF-8 [next] []");
  // A long line spans several reads.
  const std::string long_line(20000, 'p');
  EXPECT_EQ(in_child_with_stdin(long_line + "\nsecond\n", two_sources),
            "[" + long_line + "] [second] []");
}

// ---- The UTF-16BE form ----

TEST(Password, ToUtf16be) {
  struct Case {
    const char* password;
    const char* hex;
  };
  const Case kCases[] = {
      {"", ""},
      {"abc", "006100620063"},
      {"p\xc3\xa4ss", "007000e400730073"},         // ä: one unit
      {"\xe2\x82\xac", "20ac"},                    // €: three UTF-8 bytes, one unit
      {"pw\xf0\x9f\x94\x91", "00700077d83ddd11"},  // U+1F511: a surrogate pair
      {"\xf4\x8f\xbf\xbf", "dbffdfff"},            // U+10FFFF
      {"a\xff"
       "b",
       "0061fffd0062"},  // invalid UTF-8 counts as U+FFFD
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(to_hex(password_to_utf16be(c.password)), c.hex);
  }
}

}  // namespace
}  // namespace brelvantix
