// What a crash leaves: a signed input whose success was reported is on the disk, as a
// machine that loses power right after the run finds it; a flush that fails is a write
// error, never a success; and a run that crashes itself leaves no core file, and no
// other process of the user can look into its memory, where the key lies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// An ext4 file system in an image file, mounted through a loop device. What the file
// system has sent to its disk is in the image file; a copy of the image taken at some
// moment is the disk of a machine that lost power at that moment, and mounting the copy
// replays the journal as that machine would at its next start.
class ScratchDisk {
 public:
  // Empty when the disk can be made here, else why not.
  static std::string unavailable() {
    if (::geteuid() != 0) return "mounting a file system needs root";
    for (const char* command : {"mkfs.ext4", "mount", "umount"}) {
      if (!test::have_command(command)) return std::string(command) + " is not installed";
    }
    return "";
  }

  explicit ScratchDisk(const test::TempDir& dir)
      : image_(dir.file("disk.img")), root_(dir.file("disk")), copy_root_(dir.file("after")) {
    fs::create_directory(root_);
    fs::create_directory(copy_root_);
    test::ProcessResult made = test::run_command(
        "truncate -s 96M " + quoted(image_) + " && mkfs.ext4 -q -F " + quoted(image_) +
        " && mount -o loop " + quoted(image_) + " " + quoted(root_));
    mounted_ = made.status == 0;
    error_ = made.err;
  }
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;
  ~ScratchDisk() {
    if (copy_mounted_) (void)test::run_command("umount " + quoted(copy_root_));
    if (mounted_) (void)test::run_command("umount " + quoted(root_));
  }

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

  // Everything written so far on the disk, and the page cache's dirty pages with it.
  void sync() const {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }

  // The disk as it is this moment, after a power loss: copied, mounted and replayed.
  // Returns where its files are, or nothing when that failed.
  std::optional<std::string> after_power_loss() {
    if (copy_mounted_) (void)test::run_command("umount " + quoted(copy_root_));
    copy_mounted_ = false;
    const std::string copy = image_ + ".after";
    test::ProcessResult taken =
        test::run_command("cp --sparse=always " + quoted(image_) + " " + quoted(copy) +
                          " && mount -o loop " + quoted(copy) + " " + quoted(copy_root_));
    if (taken.status != 0) {
      ADD_FAILURE() << "cannot mount the copy: " << taken.err;
      return std::nullopt;
    }
    copy_mounted_ = true;
    return copy_root_;
  }

 private:
  static std::string quoted(const std::string& path) { return test::shell_quote(path); }

  std::string image_;
  std::string root_;
  std::string copy_root_;
  bool mounted_ = false;
  bool copy_mounted_ = false;
  std::string error_;
};

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
  }
  test::TempDir dir_;
};

// A run in place that reports success has put the signed APK on the disk: a power loss
// right after it finds the signed file at the input's path. (A rewrite used to leave
// the old name pointing at data that never reached the disk: all zeros after the
// journal replay; a tail write, the old bytes followed by zeros.)
TEST_F(Crash, SignedInputSurvivesAPowerLoss) {
  if (const std::string why = ScratchDisk::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 4 --so-size 2000000 --misalign 1");
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align --so 4 --so-size 2000000");
  struct Case {
    const char* name;
    const std::string& source;
    std::optional<Key> signed_before;  // signed with this key before the run, then synced
    // In a directory its owner may write but not read (0733), signed by that owner: the
    // directory cannot be opened to be flushed.
    bool drop_directory;
  };
  const Case kCases[] = {
      {"in place with a rewrite", misaligned, std::nullopt, false},
      {"in place, the tail written", aligned, std::nullopt, false},
      {"in place, only the signing block written again", aligned, kEc256, false},
      {"in place with a rewrite, in a drop directory", misaligned, std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir disk_dir;
    ScratchDisk disk(disk_dir);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a loop device here: " << disk.error();
    std::string name = "app.apk";
    ChildOptions options;
    if (c.drop_directory) {
      constexpr uid_t kUser = 2001;
      ASSERT_EQ(::chmod(disk_dir.path().c_str(), 0755), 0);  // the way in
      fs::create_directory(disk.file("drop"));
      ASSERT_EQ(::chmod(disk.file("drop").c_str(), 0733), 0);
      name = "drop/app.apk";
      options.user = kUser;
      fs::copy_file(c.source, disk.file(name));
      ASSERT_EQ(::chown(disk.file(name).c_str(), kUser, kUser), 0);
    }
    const std::string apk = disk.file(name);
    if (!c.drop_directory) fs::copy_file(c.source, apk);
    if (c.signed_before) {
      ChildResult first =
          run_tool_child(concat_args(key_args(*c.signed_before), {apk}), {}, dir_.file("err"));
      ASSERT_EQ(first.status, 0) << first.err;
    }
    disk.sync();
    const Bytes before = test::read_file(apk);

    ChildResult r =
        run_tool_child(concat_args(key_args(kRsa2048), {apk}), options, dir_.file("err"));
    ASSERT_NE(r.status, 124) << "cannot switch users here";
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes signed_apk = test::read_file(apk);
    ASSERT_NE(signed_apk, before);

    std::optional<std::string> after = disk.after_power_loss();
    ASSERT_TRUE(after);
    const std::string found = *after + "/" + name;
    const Bytes on_disk = test::read_file(found);
    EXPECT_EQ(on_disk.size(), signed_apk.size());
    EXPECT_TRUE(on_disk == signed_apk)
        << (on_disk == before ? "the disk still holds the file as it was before the run"
                              : "the disk holds neither the old file nor the signed one");
    if (on_disk == signed_apk) expect_verifies(found);
  }
}

// A flush that fails is the APK's write error: the input is put back as it was (its
// tail restored, or the old file left at its name) and no temporary file stays. --out,
// which never touches the input, is not flushed, as cp does not flush.
TEST_F(Crash, FailedFlushesAreWriteErrors) {
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 4 --so-size 300000 --misalign 1");
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align --so 4 --so-size 300000");
  const std::string long_tail = dir_.file("long-tail.apk");
  make_apk_with_a_long_tail(long_tail, "--align --so 4 --so-size 300000");
  const std::string io_error = "write: Input/output error (os error 5)";
  struct Case {
    const char* name;
    const std::string& source;
    bool out;
    bool shorter_tail;  // re-signed with shortening_args
    std::vector<std::string> faults;
    std::string err;  // empty: a success
  };
  const Case kCases[] = {
      {"in place, the tail's flush fails",
       aligned,
       false,
       false,
       {"BRELVANTIX_FAULT_FDATASYNC=5"},
       io_error},
      // The file was already cut to its new length: what lay past it goes back too.
      {"in place, a shorter tail's flush fails",
       long_tail,
       false,
       true,
       {"BRELVANTIX_FAULT_FDATASYNC=5"},
       io_error},
      {"in place with a rewrite, the new file's flush fails",
       misaligned,
       false,
       false,
       {"BRELVANTIX_FAULT_FDATASYNC=5"},
       io_error},
      {"in place with a rewrite, the directory's flush fails",
       misaligned,
       false,
       false,
       {"BRELVANTIX_FAULT_FSYNC=5"},
       io_error},
      {"--out is not flushed",
       aligned,
       true,
       false,
       {"BRELVANTIX_FAULT_FDATASYNC=5", "BRELVANTIX_FAULT_FSYNC=5"},
       ""},
  };
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes original = test::read_file(c.source);
    test::write_file(input, original);
    fs::remove(destination);
    struct stat before {};
    ASSERT_EQ(::stat(input.c_str(), &before), 0);
    std::vector<std::string> args = key_args(kRsa2048);
    if (c.shorter_tail) args = shortening_args();
    if (c.out) args = concat_args(args, {"--out", destination});
    args.push_back(input);
    ChildResult r = run_tool_child(args, with_faults(c.faults), dir_.file("err"));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(destination);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure(input, c.err));
    EXPECT_EQ(test::read_file(input), original) << "the input is as it was";
    struct stat after {};
    ASSERT_EQ(::stat(input.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the input's own file is at its name";
  }
}

// The core files in `dir`, by the names the kernel gives them ("core", "core.PID").
std::vector<std::string> core_files_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "core" || name.rfind("core.", 0) == 0) found.push_back(name);
  }
  return found;
}

// An internal error aborts with its one line and status 134, but with core dumps on
// (ulimit -c unlimited) it writes no core file: the key is in the process's memory.
TEST_F(Crash, NoCoreFileHoldsTheKey) {
  struct rlimit core {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max != RLIM_INFINITY && ::geteuid() != 0) {
    GTEST_SKIP() << "core dumps cannot be switched on here";
  }
  const std::string big = dir_.file("big.apk");
  make_apk(big, "--align --so 6 --so-size 4000000 --resources 100");
  struct Case {
    const char* name;
    std::vector<std::string> key;
    std::vector<std::string> faults;
    std::vector<std::string> args;
    const char* message;
    bool fails_allocations;
  };
  const Case kCases[] = {
      {"an RSA key file, an allocation that fails",
       key_args(kRsa2048),
       {"BRELVANTIX_FAULT_ALLOC_FROM=1048576"},
       {"--zipalign", "always"},
       "out of memory",
       true},
      {"a PKCS#12 store with an EC key, a thread that cannot start",
       {"--ks", test::data_path("pkcs12/openssl-ec.p12"), "--ks-pass", "pass:android"},
       {"BRELVANTIX_FAULT_SPAWN_AFTER=3"},
       {},
       "failed to spawn thread: Resource temporarily unavailable (os error 11)",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fails_allocations && !kCanFailAllocations) continue;
    test::TempDir cwd;
    ChildOptions options = with_faults(c.faults);
    options.core_limit = RLIM_INFINITY;
    options.cwd = cwd.path();
    std::vector<std::string> args =
        concat_args(concat_args(c.key, c.args), {"--threads", "4", "--out", "o.apk", big});
    ChildResult r = run_tool_child(args, options, dir_.file("err"));
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    EXPECT_EQ(r.err, std::string("brelvantix: internal error: ") + c.message + "\n");
    EXPECT_FALSE(r.core_dumped) << "the kernel wrote a core dump";
    EXPECT_EQ(core_files_in(cwd.path()), std::vector<std::string>{});
    EXPECT_EQ(temp_files_in(cwd.path()), 0u);
  }
}

// Whether a process of user `uid` may attach to `pid` with ptrace, as a debugger would.
bool user_can_attach(uid_t uid, pid_t pid) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) ::_exit(errno == EPERM ? 1 : 2);
    ::waitpid(pid, nullptr, __WALL);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(helper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the helper could not try";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// While it waits for a keystore password, the run is not dumpable: its /proc files
// belong to root, and another process of the same user cannot attach to it.
TEST_F(Crash, NotDumpableWhileWaitingForAPassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look at another user's process";
  constexpr uid_t kUser = 2001;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  ASSERT_EQ(::chmod(apk.c_str(), 0666), 0);
  const std::string store = dir_.file("store.p12");
  fs::copy_file(test::data_path("pkcs12/openssl-ec.p12"), store);
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  const std::string fifo = dir_.file("password.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);

  ChildOptions options;
  options.user = kUser;
  options.stdin_path = fifo;
  pid_t pid = start_tool({"--ks", store, "--ks-pass", "stdin", apk}, options, dir_.file("err"));
  const int password = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(password, 0);
  const bool waiting = watch_child(pid, [pid] { return waiting_on_standard_input(pid); });
  EXPECT_TRUE(waiting) << "the run ended before it asked for the password";
  if (waiting) {
    // (/proc/PID itself stays the user's whatever the flag; the files inside it follow.)
    struct stat environ {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &environ), 0);
    EXPECT_EQ(environ.st_uid, 0u) << "the kernel gives a dumpable process's files to its user";
    EXPECT_FALSE(user_can_attach(kUser, pid));
  }
  ASSERT_EQ(::write(password, "android\n", 8), 8);
  ::close(password);
  ChildResult r = wait_tool(pid, dir_.file("err"));
  ASSERT_NE(r.status, 124) << "cannot switch users here";
  EXPECT_EQ(r.status, 0) << r.err;
  expect_verifies(apk);
}

}  // namespace
