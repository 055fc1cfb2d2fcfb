// The descriptor limit: the free numbers the count finds are the ones the kernel hands
// out, the soft limit is raised as far as the hard one, and through the binary, a run
// that needs more descriptors than the soft limit raises it, one that needs more than the
// hard limit is refused before it writes anything, and one signs at exactly the count it
// names.
#include "descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_util.h"
#include "signing_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace signing_test;
using namespace child_test;
using test::Bytes;

// The limit under which `more` descriptors can be opened now, as the kernel itself
// hands them out: opened, the highest number noted, closed again.
size_t kernel_limit_for(size_t more) {
  std::vector<int> opened;
  int highest = -1;
  for (size_t i = 0; i < more; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
    highest = std::max(highest, fd);
  }
  for (int fd : opened) ::close(fd);
  return opened.size() == more ? static_cast<size_t>(highest + 1) : 0;
}

TEST(DescriptorLimit, FreeNumbersAreTheOnesTheKernelHandsOut) {
  // A hole below an open descriptor, as one closed early leaves.
  const int hole = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int above = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(hole, 0);
  ASSERT_GE(above, 0);
  ::close(hole);
  for (size_t more : {1, 2, 5, 40}) {
    SCOPED_TRACE(more);
    brelvantix::FreeDescriptors free;
    EXPECT_EQ(free.limit_for(more), kernel_limit_for(more));
  }
  // One opened after the numbers were looked at, and kept, is no longer free; nor is one
  // that lies past what was looked at.
  brelvantix::FreeDescriptors free;
  EXPECT_EQ(free.limit_for(2), kernel_limit_for(2));
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int later = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(later, 0);
  free.keep(kept);
  free.keep(later);
  for (size_t more : {1, 3, 9}) {
    SCOPED_TRACE(more);
    EXPECT_EQ(free.limit_for(more), kernel_limit_for(more));
  }
  EXPECT_EQ(free.limit_for(0), 0u);
  for (int fd : {kept, later, above}) ::close(fd);
}

// In a child, whose limits the test may change: room up to the soft limit changes
// nothing, room beyond it raises the soft limit to the hard one, and room beyond the
// hard limit is refused with the limits as they were.
TEST(DescriptorLimit, SoftLimitRaisedAsFarAsTheHardOne) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit {
      64, 256
    };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    auto soft_is = [](size_t soft) {
      const brelvantix::DescriptorLimit now = brelvantix::descriptor_limit();
      return now.soft == soft && now.hard == 256;
    };
    if (!brelvantix::make_room_for_descriptors(64) || !soft_is(64)) ::_exit(11);
    if (brelvantix::make_room_for_descriptors(257) || !soft_is(64)) ::_exit(12);
    if (!brelvantix::make_room_for_descriptors(65) || !soft_is(256)) ::_exit(13);
    if (!brelvantix::make_room_for_descriptors(256) || !soft_is(256)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setrlimit, 11-14: the step that failed";
}

TEST(DescriptorLimit, RefusalText) {
  EXPECT_EQ(brelvantix::too_few_descriptors(1137, 1024),
            "the run needs 1137 file descriptors, more than the limit of 1024 (ulimit -n)");
}

// The descriptor count a refusal names, from its one line; absent when `err` is not that
// line about `limit`.
std::optional<size_t> named_count(const std::string& err, size_t limit) {
  static const std::regex kLine(
      R"(brelvantix: error: the run needs (\d+) file descriptors, more than the limit of (\d+) \(ulimit -n\)\n)");
  std::smatch m;
  if (!std::regex_match(err, m, kLine) || std::stoull(m[2]) != limit) return std::nullopt;
  return std::stoull(m[1]);
}

// A sanitizer's runtime opens descriptors of its own now and then (UBSan looks at a
// pointer's memory through a pipe), which no count of the tool's foresees.
constexpr size_t kSanitizerPipe = test::kSanitized ? 2 : 0;

ChildOptions limited(size_t soft, std::optional<size_t> hard = std::nullopt) {
  ChildOptions options;
  options.open_files_limit = soft;
  options.open_files_hard = hard;
  return options;
}

class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
    source_ = dir_.file("source.apk");
    make_apk(source_, "--align --resources 1 --so 0 --assets 0");
    source_bytes_ = test::read_file(source_);
  }

  // `count` inputs in in/, and --out-dir entries in od/ that are links to existing
  // files in `directories` different directories under t/, in turn (the plan holds one
  // descriptor per directory); with no directories, od/ is empty and the entries are new
  // files in it.
  void make_fleet(size_t count, size_t directories) {
    for (const std::string d : {"in", "od", "t"}) {
      fs::remove_all(dir_.file(d));
      fs::create_directory(dir_.file(d));
    }
    inputs_.clear();
    outputs_.clear();
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "a" + std::to_string(10000 + i) + ".apk";
      inputs_.push_back(dir_.file("in/" + name));
      fs::copy_file(source_, inputs_.back());
      if (directories == 0) {
        outputs_.push_back(dir_.file("od/" + name));
        continue;
      }
      const std::string target = "t/d" + std::to_string(i % directories);
      fs::create_directories(dir_.file(target));
      outputs_.push_back(dir_.file(target + "/" + name));
      test::write_file(outputs_.back(), kBefore);
      fs::create_symlink("../" + target + "/" + name, dir_.file("od/" + name));
    }
  }

  std::vector<std::string> fleet_args() const {
    return concat_args(key_args(kRsa2048),
                       concat_args({"-j", "8", "--out-dir", dir_.file("od")}, inputs_));
  }

  void expect_fleet_signed() const {
    for (const std::string& output : outputs_) {
      const Bytes bytes = test::read_file(output);
      ASSERT_FALSE(read_signed_layout(bytes).pair_ids.empty()) << output;
    }
    expect_verifies(outputs_.front());
    expect_verifies(outputs_.back());
    EXPECT_EQ(temps_left(), 0u);
  }

  void expect_fleet_untouched() const {
    for (const std::string& output : outputs_) {
      if (!fs::exists(output)) continue;  // a new file: none was made
      ASSERT_EQ(test::read_text(output), kBefore) << output;
    }
    for (const std::string& input : inputs_) ASSERT_EQ(test::read_file(input), source_bytes_);
    EXPECT_EQ(temps_left(), 0u);
    if (outputs_.front().starts_with(dir_.file("od/"))) {
      EXPECT_TRUE(fs::is_empty(dir_.file("od"))) << "nothing is made where nothing was";
    }
  }

  size_t temps_left() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename().string().find(".brelvantix-tmp") != std::string::npos) ++n;
    }
    return n;
  }

  static constexpr const char* kBefore = "the destination as it was before the run";
  test::TempDir dir_;
  std::string source_;
  Bytes source_bytes_;
  std::vector<std::string> inputs_, outputs_;
};

// 1,100 destinations through links into as many directories hold 1,100 descriptors: more
// than the common soft limit of 1024. Where the hard limit is higher the run raises the
// soft one and signs them all; where it is not, the run is refused before it writes
// anything, naming what it needs, and signs under exactly that limit. With fewer
// directories, a plan that fits under the limit but leaves its jobs too few is refused
// too, where nearly every APK used to fail with "Too many open files".
TEST_F(Descriptors, ThousandsOfDirectories) {
  struct Case {
    const char* name;
    size_t directories;
    size_t soft, hard;
    bool signs;
  };
  const Case kCases[] = {
      {"soft limit 1024, hard 4096", 1100, 1024, 4096, true},
      {"hard limit 1024", 1100, 1024, 1024, false},
      {"1,010 directories, hard limit 1024", 1010, 1024, 1024, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    make_fleet(1100, c.directories);
    ChildResult r = run_tool_child(fleet_args(), limited(c.soft, c.hard), dir_.file("err"));
    if (c.signs) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_fleet_signed();
      continue;
    }
    EXPECT_EQ(r.status, 1);
    const std::optional<size_t> needed = named_count(r.err, c.hard);
    ASSERT_TRUE(needed) << r.err;
    EXPECT_GT(*needed, c.hard);
    expect_fleet_untouched();
    // One less than it names is still too few; what it names is enough.
    r = run_tool_child(fleet_args(), limited(*needed - 1), dir_.file("err"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(named_count(r.err, *needed - 1), needed) << r.err;
    expect_fleet_untouched();
    r = run_tool_child(fleet_args(), limited(*needed + kSanitizerPipe), dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_fleet_signed();
  }
}

// Thousands of destinations in one directory share its one descriptor.
TEST_F(Descriptors, OneDirectoryForThousandsOfDestinations) {
  make_fleet(1100, 0);
  ChildResult r = run_tool_child(fleet_args(), limited(1024), dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  expect_fleet_signed();
}

// Each kind of run signs under the smallest limit it can, and one below that it is
// refused with the line naming that limit: the count is neither short of what the run
// holds (it would then fail there with a file it could not open) nor above it.
TEST_F(Descriptors, SignsAtTheCountItNames) {
  if (test::kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own at the limit";
  }
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  const std::string link = dir_.file("link.apk"), od = dir_.file("od"), t = dir_.file("t");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string signed_file;
  };
  // Eight misaligned inputs, which the default check realigns in place only once it has
  // read them: counted as realigned from the start, else some of them failed with a file
  // they could not open.
  std::vector<std::string> misaligned;
  for (int i = 0; i < 8; ++i) misaligned.push_back(dir_.file("m" + std::to_string(i) + ".apk"));
  const std::string misaligned_source = dir_.file("misaligned-source.apk");
  make_apk(misaligned_source, "--resources 1 --so 2 --so-size 20000 --misalign 1");
  const Bytes misaligned_bytes = test::read_file(misaligned_source);
  const Case kCases[] = {
      {"in place", {a}, a},
      {"in place through a link", {link}, a},
      {"in place, realigned", {"--zipalign", "always", a}, a},
      {"eight in place, each found misaligned, -j 8", concat_args({"-j", "8"}, misaligned),
       misaligned.back()},
      {"--out to a new file", {"--out", dir_.file("new.apk"), a}, dir_.file("new.apk")},
      {"--out over a file", {"--out", dir_.file("old.apk"), a}, dir_.file("old.apk")},
      {"--out-dir through a link", {"--out-dir", od, a}, t + "/a.apk"},
      {"two jobs, --jobs 2", {"-j", "2", a, b}, b},
  };
  // Far more than any of them needs.
  constexpr size_t kAmple = 48;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reset = [&] {
      for (const std::string& d : {od, t}) {
        fs::remove_all(d);
        fs::create_directory(d);
      }
      for (const std::string& f : {a, b}) test::write_file(f, source_bytes_);
      for (const std::string& m : misaligned) test::write_file(m, misaligned_bytes);
      fs::remove(link);
      fs::create_symlink("a.apk", link);
      fs::remove(dir_.file("new.apk"));
      test::write_file(dir_.file("old.apk"), kBefore);
      test::write_file(t + "/a.apk", kBefore);
      fs::create_symlink("../t/a.apk", od + "/a.apk");
    };
    const std::vector<std::string> args = concat_args(key_args(kRsa2048), c.args);
    size_t least = kAmple + 1;
    ChildResult below;
    for (size_t limit = kAmple; limit > 0; --limit) {
      reset();
      ChildResult r = run_tool_child(args, limited(limit), dir_.file("err"));
      if (r.status != 0) {
        below = r;
        break;
      }
      least = limit;
    }
    ASSERT_LE(least, kAmple) << below.err;
    EXPECT_EQ(named_count(below.err, least - 1), least) << below.err;
    reset();
    ChildResult r = run_tool_child(args, limited(least), dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_verifies(c.signed_file);
  }
}

// An input the plan found nothing at takes a descriptor in its job all the same: the look
// at its path, which fails. Counted, that look fails with the input's own error at the
// count the run names, even while the other job holds all it was counted (a realignment
// in place, held in the flush of its directory); counted as nothing, it found no
// descriptor left and failed with "Too many open files".
TEST_F(Descriptors, InputFoundMissingHasItsLookCounted) {
  if (test::kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own at the limit";
  }
  const std::string a = dir_.file("a.apk"), missing = dir_.file("missing.apk");
  make_apk(a, "--resources 1 --so 2 --so-size 20000 --misalign 1");
  const Bytes misaligned = test::read_file(a);
  // --threads: the core count is never read while the jobs run, which would count one more.
  const std::vector<std::string> args =
      concat_args(key_args(kRsa2048), {"-j", "2", "--threads", "1", a, missing});
  constexpr size_t kAmple = 48;
  size_t least = kAmple + 1;
  ChildResult below;
  for (size_t limit = kAmple; limit > 0; --limit) {
    test::write_file(a, misaligned);
    ChildResult r = run_tool_child(args, limited(limit), dir_.file("err"));
    if (named_count(r.err, limit)) {
      below = r;
      break;
    }
    least = limit;
  }
  ASSERT_LE(least, kAmple) << below.err;
  EXPECT_EQ(named_count(below.err, least - 1), least) << below.err;
  test::write_file(a, misaligned);
  // The missing input's look is made while a's job holds its most: after its exchange,
  // in the flush of its directory.
  const HeldCall peak(dir_, "fsync");
  const HeldCall before_look(dir_, "before-look:missing.apk", HeldCall::Order::Second);
  const HeldCall after_look(dir_, "look:missing.apk", HeldCall::Order::Third);
  ChildOptions options = with_faults(
      concat_args(peak.faults(), concat_args(before_look.faults(), after_look.faults())));
  options.open_files_limit = least;
  const pid_t pid = start_tool(args, options, dir_.file("err"));
  ASSERT_TRUE(before_look.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
  ASSERT_TRUE(peak.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
  before_look.let_go();
  ASSERT_TRUE(after_look.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
  peak.let_go();
  after_look.let_go();
  ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "brelvantix: error: " + missing +
                       ": No such file or directory (os error 2)\n"
                       "brelvantix: error: 1 of 2 APK(s) failed\n");
  expect_verifies(a);
}

}  // namespace
