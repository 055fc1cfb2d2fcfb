// The fatal path: every abnormal end (a broken invariant, an uncaught exception on any
// thread, an allocation that fails) prints one line and leaves no temporary file, and
// one inside an in-place tail write of its own thread puts the tail back first.
#include "interrupts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "test_util.h"
#include "threads.h"

namespace brelvantix {
namespace {

// Registers `path` as the tool registers a temporary output: its directory held open
// (here for the rest of the process), its name known before the file is made, and then
// the file it became, unless `created` is false.
void register_file(const std::string& path, bool created = true) {
  const std::filesystem::path file(path);
  const int directory = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EndHold hold = hold_the_end();
  register_temp_file(directory, file.filename());
  if (!created) return;
  test::write_file(path, "half an APK");
  temp_file_created(directory, file.filename(), *test::file_at(path));
}

TEST(FatalPathDeathTest, EveryAbnormalEndCleansUp) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* line;  // the message after "brelvantix: internal error: "
    bool under_sanitizers;
  };
  const Case kCases[] = {
      {"a broken invariant", [] { CHECK(1 + 1 == 3); }, "CHECK\\(1 \\+ 1 == 3\\) failed at ", true},
      {"an exception nobody catches, on another thread",
       [] {
         ThreadScope scope;
         scope.spawn([] { throw std::runtime_error("boom"); });
       },
       "uncaught exception: boom", true},
      // The sanitizers' allocators report a huge request themselves.
      {"an allocation that fails",
       [] {
         void* volatile memory = ::operator new (size_t{1} << 62);
         static_cast<void>(memory);
       },
       "out of memory", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (test::kSanitized && !c.under_sanitizers) continue;
    test::TempDir dir;
    const std::string temp = dir.file(".app.apk.brelvantix-tmp");
    const std::string other = dir.file("somebody-else's");
    const std::string not_made = dir.file(".not-made.brelvantix-tmp");
    EXPECT_DEATH(
        {
          install_fatal_path();
          register_file(temp);
          // Registered, but another file took the name since: it is not ours to remove.
          register_file(other);
          std::filesystem::rename(other, other + ".moved");
          test::write_file(other, "somebody's file");
          // Registered before its creation, which never came: what stands there is not ours.
          register_file(not_made, false);
          test::write_file(not_made, "somebody's file");
          c.end();
        },
        std::string("brelvantix: internal error: ") + c.line);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(test::read_text(other), "somebody's file");
    EXPECT_EQ(test::read_text(not_made), "somebody's file");
  }
}

// The thread that fails has taken the end hold in the middle of an in-place tail write:
// the tail it registered goes back before the process ends, and nothing deadlocks.
TEST(FatalPathDeathTest, OwnTailWriteIsPutBack) {
  test::TempDir dir;
  const std::string input = dir.file("app.apk");
  const std::string original = "entries|old central directory and EOCD";
  test::write_file(input, original);
  auto fail_half_way = [&input, &original] {
    install_fatal_path();
    const int fd = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    const test::Bytes kept = test::bytes_of(original.substr(8));
    const TailBackup backup{fd, 8, kept, original.size()};
    EndHold hold = hold_the_end();
    set_in_place_tail(&backup);
    const std::string tail = "padding, block, new central directory, longer";
    if (::pwrite(fd, tail.data(), tail.size(), 8) != static_cast<ssize_t>(tail.size())) {
      std::_Exit(3);
    }
    const bool tail_finished = false;
    CHECK(tail_finished);
  };
  EXPECT_DEATH(fail_half_way(), "brelvantix: internal error: CHECK\\(tail_finished\\)");
  EXPECT_EQ(test::read_text(input), original);
}

// An abnormal end that comes after the watcher took a signal, on the thread that has taken
// the end hold: it puts back what it must and prints its line, then leaves the end to
// the watcher, which removes the temporary files and ends the process by the signal it
// took. The signal decided the end first; the shell sees it.
TEST(FatalPathDeathTest, AfterASignalWasTakenTheSignalEndsTheProcess) {
  test::TempDir dir;
  const std::string temp = dir.file(".app.apk.brelvantix-tmp");
  auto fail_after_a_signal = [&temp] {
    install_fatal_path();
    ASSERT_TRUE(start_interrupt_watcher().ok());
    register_file(temp);
    EndHold hold = hold_the_end();  // a commit under way
    ::kill(::getpid(), SIGTERM);
    // Taken once it is no longer pending: the watcher takes it only after it decided
    // the end by it, and then waits for this lock.
    for (;;) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGTERM) == 0) break;
      ::usleep(1000);
    }
    const bool commit_finished = false;
    CHECK(commit_finished);
  };
  EXPECT_EXIT(fail_after_a_signal(), ::testing::KilledBySignal(SIGTERM),
              "brelvantix: internal error: CHECK\\(commit_finished\\)");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// A write of this thread into a pipe nobody reads raises SIGPIPE at this thread alone,
// where it stays pending, blocked: no interrupt. The end hold, which ends the process
// by a watched signal it finds pending, takes it and drops it, and the run goes on.
TEST(EndHoldDeathTest, OwnWriteIntoAClosedPipeIsNoInterrupt) {
  auto write_then_lock = [] {
    if (!start_interrupt_watcher().ok()) std::_Exit(3);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(3);
    ::close(ends[0]);
    if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(3);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) std::_Exit(4);
    { EndHold hold = hold_the_end(); }
    std::_Exit(end_run(0));
  };
  EXPECT_EXIT(write_then_lock(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelvantix
