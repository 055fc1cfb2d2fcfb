// A password typed at a terminal: `--ks-pass stdin` (and `--key-pass stdin`) with a
// terminal on standard input read with echo off, so that only the line break shows, and
// the terminal left as it was, also when the run ends while it waits for the password (a
// signal sent, Ctrl-C typed, an abnormal end). The terminal is a pseudo-terminal: its
// slave is the tool's standard input and controlling terminal, as in a shell, and what
// it shows is read back from its master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "child_util.h"
#include "io.h"
#include "signing_util.h"
#include "test_util.h"

namespace {

using namespace child_test;
using namespace signing_test;
using test::Bytes;

class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128];
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
        ::ptsname_r(master_.get(), name, sizeof name) != 0) {
      return;
    }
    slave_path_ = name;
    // The test's own descriptor of it, never its controlling terminal: the settings are
    // read through it, and the terminal stays up when the tool's end closes the tool's.
    slave_ = brelvantix::Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  }

  bool ok() const { return slave_.valid(); }
  const std::string& slave_path() const { return slave_path_; }

  termios settings() const {
    termios now{};
    EXPECT_EQ(::tcgetattr(slave_.get(), &now), 0);
    return now;
  }
  bool echoes() const { return (settings().c_lflag & ECHO) != 0; }

  // Bytes typed that nobody has read yet.
  int unread() const {
    int count = 0;
    EXPECT_EQ(::ioctl(slave_.get(), FIONREAD, &count), 0);
    return count;
  }

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Types `line` and its line break, and returns once the tool (`pid`) has read it:
  // false when it ended first. The terminal takes what is typed in on its own time (a
  // kernel worker passes it on), so that bytes typed do not show as unread at once; its
  // line break, shown even with echo off (ECHONL), says it has taken them.
  bool type_line(pid_t pid, std::string_view line) const {
    const auto breaks = std::ranges::count(seen_, '\n');
    type(std::string(line) + "\n");
    while (std::ranges::count(seen_, '\n') == breaks && read_shown()) {
    }
    return watch_child(pid, [this] { return unread() == 0; });
  }

  // What the terminal has shown: read from the master up to a mark written through the
  // slave now, which comes after everything the terminal showed before.
  std::string shown() const {
    constexpr std::string_view kMark = "<mark>";
    EXPECT_EQ(::write(slave_.get(), kMark.data(), kMark.size()),
              static_cast<ssize_t>(kMark.size()));
    while (seen_.find(kMark) == std::string::npos && read_shown()) {
    }
    EXPECT_NE(seen_.find(kMark), std::string::npos) << "the mark never came back: " << seen_;
    std::string text = seen_.substr(0, seen_.find(kMark));
    seen_.clear();
    return text;
  }

  // Reads what the terminal shows next into `seen_`; false when nothing comes (bounded
  // only so that a broken terminal fails the test instead of hanging it).
  bool read_shown() const {
    pollfd ready{.fd = master_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    char chunk[256];
    const ssize_t got = ::read(master_.get(), chunk, sizeof chunk);
    if (got <= 0) return false;
    seen_.append(chunk, static_cast<size_t>(got));
    return true;
  }

 private:
  brelvantix::Fd master_;
  brelvantix::Fd slave_;
  std::string slave_path_;
  mutable std::string seen_;  // shown, read from the master, not yet handed out
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// Whether the tool waits at the terminal for a line: it reads standard input and
// everything typed before has been read.
bool waits_for_a_line(pid_t pid, const PseudoTerminal& terminal) {
  return watch_child(pid, [&] { return terminal.unread() == 0 && waiting_on_standard_input(pid); });
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
    if (!PseudoTerminal().ok()) GTEST_SKIP() << "no pseudo-terminal here";
    make_apk(source_, "--align --so 2 --so-size 2000000");
  }
  test::TempDir dir_;
  const std::string source_ = dir_.file("source.apk");
};

// Each password typed when the tool waits for it: none of it shows, each line break
// does, the APK is signed and the terminal is left as it was. The store password alone
// (a PKCS#12 store, loaded beside the job), and the store and the key password on two
// lines (a JKS store, loaded before it).
TEST_F(Terminal, PasswordsTypedAreNotShown) {
  struct Case {
    const char* name;
    std::vector<std::string> key;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"--ks-pass stdin",
       {"--ks", test::data_path("pkcs12/openssl-default.p12"), "--ks-pass", "stdin"},
       {"android"}},
      {"--ks-pass stdin --key-pass stdin",
       {"--ks", test::data_path("jks/keypass.jks"), "--ks-pass", "stdin", "--key-pass", "stdin"},
       {"storepass", "keypass"}},
  };
  const std::string apk = dir_.file("app.apk");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(apk, test::read_file(source_));
    const PseudoTerminal terminal;  // a fresh one for each run
    const termios before = terminal.settings();
    ChildOptions options;
    options.stdin_path = terminal.slave_path();
    options.session = ChildOptions::Session::AtTheTerminal;
    const pid_t pid = start_tool(concat_args(c.key, {apk}), options, dir_.file("err"));
    for (const std::string& line : c.lines) {
      ASSERT_TRUE(waits_for_a_line(pid, terminal)) << "the run ended before it read a password";
      EXPECT_FALSE(terminal.echoes()) << "echo is on while a password is typed";
      ASSERT_TRUE(terminal.type_line(pid, line)) << "the run ended before it read it";
    }
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_verifies(apk);
    const std::string shown = terminal.shown();
    for (const std::string& line : c.lines) {
      EXPECT_EQ(shown.find(line), std::string::npos) << "the terminal showed: " << shown;
    }
    EXPECT_EQ(std::ranges::count(shown, '\n'), static_cast<ptrdiff_t>(c.lines.size()))
        << "each line break shows: " << shown;
    EXPECT_TRUE(same_settings(terminal.settings(), before));
  }
}

// Two passwords typed one after the other (--ks-pass stdin --key-pass stdin): the echo
// stays off from the first read to the last, so that the second line is not shown when
// it is typed right after the first was read. The first echo turned back on is held: it
// used to come between the two reads, and a line typed then was shown; now it comes only
// once both were read. The terminal is left as it was.
TEST_F(Terminal, EchoStaysOffBetweenTwoPasswords) {
  const std::string apk = dir_.file("app.apk");
  test::write_file(apk, test::read_file(source_));
  const PseudoTerminal terminal;
  const termios before = terminal.settings();
  const HeldCall echo_on(dir_, "echo-on");
  ChildOptions options = with_faults(echo_on.faults());
  options.stdin_path = terminal.slave_path();
  options.session = ChildOptions::Session::AtTheTerminal;
  const pid_t pid = start_tool({"--ks", test::data_path("jks/keypass.jks"), "--ks-pass", "stdin",
                                "--key-pass", "stdin", apk},
                               options, dir_.file("err"));
  ASSERT_TRUE(waits_for_a_line(pid, terminal)) << "the run ended before it read a password";
  EXPECT_FALSE(terminal.echoes()) << "echo is on while the first password is typed";
  ASSERT_TRUE(terminal.type_line(pid, "storepass")) << "the run ended before it read it";
  // Next, the run either turns the echo on (and is held there) or waits for the second
  // line: whichever it does, the second line is typed then.
  ASSERT_TRUE(watch_child(pid, [&] {
    return echo_on.held() || (terminal.unread() == 0 && waiting_on_standard_input(pid));
  })) << "the run ended before it read the second password";
  EXPECT_FALSE(terminal.echoes()) << "echo is on between the two passwords";
  terminal.type("keypass\n");
  echo_on.let_go();
  const ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  expect_verifies(apk);
  const std::string shown = terminal.shown();
  EXPECT_EQ(shown.find("keypass"), std::string::npos) << "the terminal showed: " << shown;
  EXPECT_EQ(shown.find("storepass"), std::string::npos) << "the terminal showed: " << shown;
  EXPECT_TRUE(same_settings(terminal.settings(), before));
}

// A run that ends while it waits for the password leaves the terminal as it was, echo
// on: ended by a signal (through the watcher), by Ctrl-C typed at the terminal, by a
// signal found pending when the echo goes back on (the watcher held until the run's end,
// so the line typed after the signal is read first), or by an abnormal end of the job
// that runs meanwhile (a thread it cannot start). Nothing is written.
TEST_F(Terminal, EndWhileThePasswordIsTypedPutsTheTerminalBack) {
  enum class End { Signal, CtrlC, SignalThenLine, ThreadRefused };
  struct Case {
    const char* name;
    End end;
    int status;
  };
  const Case kCases[] = {
      {"SIGTERM", End::Signal, 128 + SIGTERM},
      {"Ctrl-C typed", End::CtrlC, 128 + SIGINT},
      {"SIGTERM, then the password typed before the watcher looks", End::SignalThenLine,
       128 + SIGTERM},
      {"a thread that cannot start", End::ThreadRefused, 134},
  };
  const std::string apk = dir_.file("app.apk");
  const Bytes original = test::read_file(source_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(apk, original);
    const PseudoTerminal terminal;  // a fresh one for each run
    const termios before = terminal.settings();
    // Threads: the watcher, the key's loader, then the job's second digest thread, which
    // is held until the password is awaited and then refused.
    const HeldCall hold(dir_, "spawn");
    std::vector<std::string> faults;
    if (c.end == End::SignalThenLine) faults = {"BRELVANTIX_FAULT_LATE_WATCHER=1"};
    if (c.end == End::ThreadRefused) {
      faults = concat_args(hold.faults(), {"BRELVANTIX_FAULT_SPAWN_AFTER=2"});
    }
    ChildOptions options = faults.empty() ? ChildOptions{} : with_faults(faults);
    options.stdin_path = terminal.slave_path();
    options.session = ChildOptions::Session::AtTheTerminal;
    const pid_t pid = start_tool({"--ks", test::data_path("pkcs12/openssl-default.p12"),
                                  "--ks-pass", "stdin", "--threads", "2", apk},
                                 options, dir_.file("err"));
    if (c.end == End::ThreadRefused) {
      ASSERT_TRUE(hold.reached(pid)) << "the job's thread was never refused";
    }
    ASSERT_TRUE(waits_for_a_line(pid, terminal)) << "the run ended before it read a password";
    EXPECT_FALSE(terminal.echoes()) << "echo is on while a password is typed";
    switch (c.end) {
      case End::Signal:
        ::kill(pid, SIGTERM);
        break;
      case End::CtrlC:
        terminal.type("\x03");
        break;
      case End::SignalThenLine:
        ::kill(pid, SIGTERM);
        terminal.type("android\n");
        break;
      case End::ThreadRefused:
        hold.let_go();
        break;
    }
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.end == End::ThreadRefused) {
      EXPECT_NE(r.err.find("brelvantix: internal error: failed to spawn thread"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(terminal.echoes());
    EXPECT_TRUE(same_settings(terminal.settings(), before));
    EXPECT_EQ(terminal.shown().find("android"), std::string::npos);
    EXPECT_TRUE(test::read_file(apk) == original) << "the APK was written";
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

}  // namespace
