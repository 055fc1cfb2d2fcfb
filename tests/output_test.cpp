#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "job.h"
#include "output.h"
#include "signing_util.h"
#include "test_util.h"
#include "utf8.h"

// This binary is linked with --wrap=close: every close, the tool's included, comes
// here first. A close of the file at the armed path really closes it and then reports
// EIO, as a file system that reports a failed write only at close (NFS, quotas) does.
namespace {
std::atomic<bool> g_close_armed{false};
char g_close_fails_for[PATH_MAX];
}  // namespace

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd) {
  if (g_close_armed.load()) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0 && static_cast<size_t>(n) == std::strlen(g_close_fails_for) &&
        std::memcmp(target, g_close_fails_for, static_cast<size_t>(n)) == 0) {
      __real_close(fd);
      errno = EIO;
      return -1;
    }
  }
  return __real_close(fd);
}

// Linked with --wrap=unlinkat too: an armed unlink of the armed name plays another run on
// the same destination that removes what stands at the temporary name just before us,
// and then creates its own temporary file there.
namespace {
std::atomic<bool> g_unlink_raced{false};
char g_unlink_race_name[PATH_MAX];
}  // namespace

extern "C" int __real_unlinkat(int directory, const char* name, int flags);
extern "C" int __wrap_unlinkat(int directory, const char* name, int flags) {
  if (g_unlink_raced.load() && std::strcmp(name, g_unlink_race_name) == 0) {
    g_unlink_raced.store(false);
    __real_unlinkat(directory, name, flags);
    const int fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "the other run's file", 20);
      __real_close(fd);
    }
    errno = ENOENT;
    return -1;
  }
  return __real_unlinkat(directory, name, flags);
}

namespace brelvantix {
namespace {

// Closes of `path` fail while this lives.
class FailingClose {
 public:
  explicit FailingClose(const std::string& path) {
    std::snprintf(g_close_fails_for, sizeof g_close_fails_for, "%s", path.c_str());
    g_close_armed.store(true);
  }
  ~FailingClose() { g_close_armed.store(false); }
};

namespace fs = std::filesystem;

// The entry of `path` as the plan makes one: its directory held open (none when it is
// missing), its name, and the path for messages.
DirEntry entry_of(const std::string& path) {
  const fs::path file(path);
  const int directory = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return DirEntry{nullptr, errno, file.filename(), path};
  return DirEntry{std::make_shared<const Fd>(directory), 0, file.filename(), path};
}

TEST(Output, TempOutputPath) {
  struct Case {
    const char* destination;
    const char* temp;
  };
  const Case kCases[] = {
      {"app.apk", ".app.apk.brelvantix-tmp"},
      {"out/app.apk", "out/.app.apk.brelvantix-tmp"},
      {"/abs/dir/app.apk", "/abs/dir/.app.apk.brelvantix-tmp"},
      {"out/app.apk/", "out/.app.apk.brelvantix-tmp"},
      // The name's own bytes: two names that differ only in bytes that are not UTF-8 must
      // not share a temporary name.
      {"a/\xff.apk", "a/.\xff.apk.brelvantix-tmp"},
      {"a/\xfe.apk", "a/.\xfe.apk.brelvantix-tmp"},
      {"out/..", "out/../..brelvantix-tmp"},
      {"/", "/..brelvantix-tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(temp_output_path(c.destination, 255), c.temp);
  }
}

// A name too long to take the temporary name's 16 more bytes: a prefix of it, cut between
// characters, and a hash of the whole, within the limit and different for every name.
TEST(Output, TempOutputPathOfALongName) {
  constexpr size_t kLimit = 255;
  const std::string suffix = ".brelvantix-tmp";
  struct Case {
    const char* name;
    std::string file_name;
  };
  const Case kCases[] = {
      {"ASCII, 250 bytes", std::string(246, 'a') + ".apk"},
      {"ASCII, differing only at the end", std::string(246, 'a') + ".apK"},
      {"two-byte characters", "\xC3\xA9" + std::string(248, 'b')},
      {"two-byte characters where the cut falls", std::string(1, 'c') +
                                                      [] {
                                                        std::string s;
                                                        for (int i = 0; i < 125; ++i)
                                                          s += "\xC3\xA9";
                                                        return s;
                                                      }()},
      {"exactly the longest that fits as it is", std::string(kLimit - 16, 'd')},
  };
  std::set<std::string> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string temp = temp_output_path("out/" + c.file_name, kLimit);
    ASSERT_EQ(temp.rfind("out/.", 0), 0u);
    const std::string name = temp.substr(4);
    EXPECT_LE(name.size(), kLimit);
    EXPECT_TRUE(seen.insert(name).second) << "one per destination";
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    EXPECT_EQ(lossy_utf8(text_bytes(name)), name) << "still valid UTF-8";
    if (1 + c.file_name.size() + suffix.size() <= kLimit) {
      EXPECT_EQ(name, "." + c.file_name + suffix);
      continue;
    }
    const size_t tilde = name.rfind('~');
    ASSERT_NE(tilde, std::string::npos);
    EXPECT_EQ(tilde + 1 + 16 + suffix.size(), name.size()) << "16 hex digits of hash";
    EXPECT_EQ(c.file_name.rfind(name.substr(1, tilde - 1), 0), 0u) << "a prefix of the name";
    EXPECT_GE(name.size(), kLimit - 3) << "as much of the name as fits";
    EXPECT_EQ(temp_output_path("out/" + c.file_name, kLimit), temp) << "the same every time";
  }
}

TEST(Output, CreateTempOutput) {
  test::TempDir dir;
  std::string destination = dir.file("app.apk");
  std::string temp = dir.file(".app.apk.brelvantix-tmp");
  {
    Result<TempOutput> out = create_temp_output(entry_of(destination));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value().path(), temp);
    struct stat st {};
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "nobody else reads it while it is written";
    EXPECT_EQ(out.value().id(), test::file_at(temp));
    EXPECT_GE(::fcntl(out.value().fd(), F_GETFD) & FD_CLOEXEC, 1);
  }
  EXPECT_FALSE(fs::exists(temp)) << "dropping a temporary output removes it";

  Result<TempOutput> missing = create_temp_output(entry_of(dir.file("no/such/app.apk")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, dir.file("no/such/.app.apk.brelvantix-tmp") +
                                         ": No such file or directory (os error 2)");
}

// What may already stand at the temporary name: it is replaced by a fresh file of ours,
// never written through, and never removed when it is one of the run's inputs, or
// another run's live temporary file (which holds its lock).
TEST(Output, SomethingAtTheTemporaryName) {
  struct Case {
    const char* name;
    enum { Leftover, Link, Input, Directory, Live } kind;
    const char* error;  // after the temporary path; nullptr: created
  };
  const Case kCases[] = {
      {"a leftover of a killed run", Case::Leftover, nullptr},
      {"a link planted at the name", Case::Link, nullptr},
      {"an input of the run bearing the name", Case::Input, ": File exists (os error 17)"},
      {"a directory", Case::Directory, ": Is a directory (os error 21)"},
      {"another run's live temporary file", Case::Live, " is being written by another run"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string temp = dir.file(".app.apk.brelvantix-tmp");
    const std::string target = dir.file("target");
    test::write_file(target, "somebody's file");
    Fd live;
    switch (c.kind) {
      case Case::Leftover:
      case Case::Input:
        test::write_file(temp, "old bytes");
        break;
      case Case::Live:
        test::write_file(temp, "old bytes");
        live = Fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
        break;
      case Case::Link:
        ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
        break;
      case Case::Directory:
        fs::create_directory(temp);
        test::write_file(temp + "/inside", "x");
        break;
    }
    const std::optional<FileId> input = test::file_at(temp, Links::Followed);
    auto is_run_input = [&](FileId id) { return c.kind == Case::Input && id == input; };
    Result<TempOutput> out = create_temp_output(entry_of(dir.file("app.apk")), is_run_input);
    EXPECT_EQ(test::read_text(target), "somebody's file");
    if (c.error != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message, temp + c.error);
      EXPECT_EQ(test::file_at(temp, Links::Followed), input) << "left where it was";
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(out.value().id(), test::file_at(temp));
  }
}

// A temporary output is its maker's until it is in place: another that would be made at
// its name meanwhile (another run's, on the same destination) is refused and takes
// nothing. A file moved onto the name by someone else makes the commit refuse: the
// destination stays as it was, and that file is not removed. Once the first is in place,
// the name is free for the next.
TEST(Output, TemporaryFileIsOursUntilInPlace) {
  test::TempDir dir;
  const std::string destination = dir.file("app.apk");
  test::write_file(destination, "previous");
  const DirEntry entry = entry_of(destination);
  auto unchanged = [] { return Status(Unit{}); };
  Result<TempOutput> ours = create_temp_output(entry);
  ASSERT_TRUE(ours.ok());
  const std::string temp = ours.value().path();
  Result<TempOutput> theirs = create_temp_output(entry);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().message, temp + " is being written by another run");
  EXPECT_EQ(test::file_at(temp), ours.value().id()) << "the live file is not taken";

  ASSERT_TRUE(pwrite_all(ours.value().fd(), test::bytes_of("ours"), 0).ok());
  const Replacing previous{.input = {}, .planned = test::file_at(destination, Links::Followed)};
  ASSERT_TRUE(ours.value().commit(entry, previous, unchanged).ok());
  EXPECT_EQ(test::read_text(destination), "ours");

  Result<TempOutput> next = create_temp_output(entry);
  ASSERT_TRUE(next.ok()) << next.error().message;
  ASSERT_TRUE(pwrite_all(next.value().fd(), test::bytes_of("next"), 0).ok());
  test::write_file(dir.file("somebody"), "somebody's");
  ASSERT_EQ(::rename(dir.file("somebody").c_str(), temp.c_str()), 0);
  const std::optional<FileId> somebody = test::file_at(temp);
  const Replacing signed_once{.input = {}, .planned = test::file_at(destination)};
  Status committed = next.value().commit(entry, signed_once, unchanged);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message, temp + " was replaced while it was written");
  EXPECT_EQ(test::read_text(destination), "ours");
  EXPECT_EQ(test::file_at(temp), somebody) << "another's file is not removed";
}

// The committed file's mode: a new destination's from the umask, an existing one's, or
// the input's when it replaces the input; and nothing is committed from a changed input.
TEST(Output, CommitSetsTheModeAndChecksTheInput) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the destination's mode before; absent: none there
    bool in_place;                   // the destination is the input the job opened
    const char* input_error;         // what the input check says; nullptr: unchanged
  };
  const mode_t mask = creation_mask();
  const Case kCases[] = {
      {"a new file", std::nullopt, false, nullptr},
      {"over an existing private file", 0600, false, nullptr},
      {"over an existing shared file", 0754, false, nullptr},
      {"in place of a private input", 0600, true, nullptr},
      {"in place of a shared input", 0754, true, nullptr},
      {"input changed", 0644, false, "input changed while it was being signed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string destination = dir.file("app.apk");
    if (c.existing) {
      test::write_file(destination, "previous");
      ASSERT_EQ(::chmod(destination.c_str(), *c.existing), 0);
    }
    Fd input(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
    Replacing replacing{.input = {}, .planned = test::file_at(destination, Links::Followed)};
    if (c.in_place) replacing.input = OpenedInput{input.get(), open_file_id(input.get()).value()};
    const DirEntry entry = entry_of(destination);
    Result<TempOutput> out = create_temp_output(entry);
    ASSERT_TRUE(out.ok());
    const std::string temp = out.value().path();
    ASSERT_TRUE(pwrite_all(out.value().fd(), test::bytes_of("signed"), 0).ok());
    Status committed = out.value().commit(entry, replacing, [&] {
      return c.input_error ? Status(Error{c.input_error}) : Status(Unit{});
    });
    if (c.input_error != nullptr) {
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().message, c.input_error);
      EXPECT_EQ(test::read_text(destination), "previous");
      EXPECT_FALSE(fs::exists(temp)) << "a commit that fails removes its file";
      continue;
    }
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    EXPECT_EQ(test::read_text(destination), "signed");
    EXPECT_FALSE(fs::exists(temp));
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.existing ? *c.existing : (0666 & ~mask));
  }
}

// An in-place commit goes only onto the file the job opened: an input that left its path
// (renamed, removed, another file moved onto it) is never recreated or destroyed.
TEST(Output, ReplaceInputOnlyOntoTheInput) {
  enum class Then { Nothing, MovedOnto, RenamedAway, Removed };
  struct Case {
    const char* name;
    Then then;
  };
  const Case kCases[] = {
      {"the input still there", Then::Nothing},
      {"another file moved onto its path", Then::MovedOnto},
      {"renamed away", Then::RenamedAway},
      {"removed", Then::Removed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string input = dir.file("app.apk");
    test::write_file(input, "old build");
    Fd opened(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    const OpenedInput opened_input{opened.get(), open_file_id(opened.get()).value()};
    Result<TempOutput> out = create_temp_output(entry_of(input));
    ASSERT_TRUE(out.ok());
    const std::string temp = out.value().path();
    ASSERT_TRUE(pwrite_all(out.value().fd(), test::bytes_of("old build, signed"), 0).ok());
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::MovedOnto:
        test::write_file(dir.file("new.apk"), "new build");
        ASSERT_EQ(::rename(dir.file("new.apk").c_str(), input.c_str()), 0);
        break;
      case Then::RenamedAway:
        ASSERT_EQ(::rename(input.c_str(), dir.file("moved.apk").c_str()), 0);
        break;
      case Then::Removed:
        ASSERT_EQ(::unlink(input.c_str()), 0);
        break;
    }
    Status replaced =
        replace_input(entry_of(temp), out.value().id(), entry_of(input), opened_input);
    EXPECT_FALSE(fs::exists(temp));
    switch (c.then) {
      case Then::Nothing:
        ASSERT_TRUE(replaced.ok()) << replaced.error().message;
        EXPECT_EQ(test::read_text(input), "old build, signed");
        break;
      case Then::MovedOnto:
        ASSERT_FALSE(replaced.ok());
        EXPECT_EQ(replaced.error().message, kInputChanged);
        EXPECT_EQ(test::read_text(input), "new build");
        break;
      case Then::RenamedAway:
      case Then::Removed:
        ASSERT_FALSE(replaced.ok());
        EXPECT_EQ(replaced.error().message, kInputChanged);
        EXPECT_FALSE(fs::exists(input)) << "never recreated";
        break;
    }
    if (c.then == Then::RenamedAway) {
      EXPECT_EQ(test::read_text(dir.file("moved.apk")), "old build");
    }
  }
}

TEST(Output, CopyHeadEveryWay) {
  test::TempDir dir;
  const test::Bytes data = test::random_bytes(3 * 1024 * 1024 + 17, 7);
  test::write_file(dir.file("in"), data);
  for (CopyWay way : {CopyWay::CopyFileRange, CopyWay::Sendfile, CopyWay::ReadWrite}) {
    SCOPED_TRACE(static_cast<int>(way));
    Fd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
    Result<TempOutput> out = create_temp_output(entry_of(dir.file("out")));
    ASSERT_TRUE(out.ok());
    const uint64_t n = data.size() - 5;
    Status copied = copy_head(in.get(), n, out.value().fd(), way);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    test::Bytes got = test::read_file(out.value().path());
    EXPECT_EQ(got, test::Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));

    Status short_copy = copy_head(in.get(), data.size() + 10, out.value().fd(), way);
    ASSERT_FALSE(short_copy.ok());
    EXPECT_EQ(short_copy.error().message, "short copy: " + std::to_string(data.size()) + " of " +
                                              std::to_string(data.size() + 10) + " bytes");
  }
}

TEST(Output, CopyHeadCancelled) {
  test::TempDir dir;
  test::write_file(dir.file("in"), test::random_bytes(1000, 1));
  Fd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
  Result<TempOutput> out = create_temp_output(entry_of(dir.file("out")));
  ASSERT_TRUE(out.ok());
  std::atomic<bool> cancel{true};
  Status copied = copy_head(in.get(), 1000, out.value().fd(), CopyWay::CopyFileRange, &cancel);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message, "cancelled");
}

TEST(Output, WriteTail) {
  test::TempDir dir;
  test::write_file(dir.file("f"), "0123456789");
  Fd fd(::open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC));
  const test::Bytes a = test::bytes_of("AB"), b = test::bytes_of("cd"), c = test::bytes_of("E");
  Result<uint64_t> n = write_tail(4, fd.get(), a, b, c);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 5u);
  EXPECT_EQ(test::read_text(dir.file("f")), "0123ABcdE9");

  Result<uint64_t> only_first = write_tail(12, fd.get(), a, {}, {});
  ASSERT_TRUE(only_first.ok());
  EXPECT_EQ(only_first.value(), 2u);
  EXPECT_EQ(test::read_text(dir.file("f")), std::string("0123ABcdE9\0\0AB", 14));

  Fd read_only(::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  Result<uint64_t> failed = write_tail(0, read_only.get(), a, b, c);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "write: Bad file descriptor (os error 9)");
}

// A finished temporary file, as the tool makes one: its path and which file it is.
FileId write_temp(const std::string& path, const std::string& text) {
  test::write_file(path, text);
  return *test::file_at(path);
}

TEST(Output, ReplaceOutput) {
  test::TempDir dir;
  const std::string destination = dir.file("app.apk");
  const std::string temp = dir.file(".app.apk.brelvantix-tmp");
  // No destination yet: the rename creates it.
  Status replaced = replace_output(entry_of(temp), write_temp(temp, "first"), entry_of(destination),
                                   std::nullopt);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(test::read_text(destination), "first");
  EXPECT_FALSE(fs::exists(temp));

  // An existing destination is exchanged; its old file is gone.
  ASSERT_TRUE(replace_output(entry_of(temp), write_temp(temp, "second"), entry_of(destination),
                             test::file_at(destination, Links::Followed))
                  .ok());
  EXPECT_EQ(test::read_text(destination), "second");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A name the file system refuses: the rename fails and the temp goes.
  const std::string refused = dir.file(std::string(300, 'n'));
  Status failed =
      replace_output(entry_of(temp), write_temp(temp, "third"), entry_of(refused), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "replace " + refused + " with " + temp + ": File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(temp));

  // A directory at the destination: the exchange succeeds but the old "file" cannot be
  // unlinked, so the names are exchanged back; nothing is hidden.
  const std::string directory = dir.file("dir.apk");
  fs::create_directory(directory);
  test::write_file(directory + "/kept", "the user's file");
  const std::string dir_temp = dir.file(".dir.apk.brelvantix-tmp");
  Status swapped_back = replace_output(entry_of(dir_temp), write_temp(dir_temp, "fourth"),
                                       entry_of(directory), test::file_at(directory));
  ASSERT_FALSE(swapped_back.ok());
  EXPECT_EQ(swapped_back.error().message,
            "replace " + directory + " with " + dir_temp + ": Is a directory (os error 21)");
  EXPECT_EQ(test::read_text(directory + "/kept"), "the user's file");
  EXPECT_FALSE(fs::exists(dir_temp));
}

// The output goes only where the plan looked: onto the file found at the destination, or
// where nothing was, as long as nothing is. Whatever else stands there now (another
// file, a device node, a link) is left alone, and the temporary file goes.
TEST(Output, ReplaceOutputOnlyOntoThePlannedFile) {
  enum class Now { Planned, Gone, OtherFile, Fifo, Link };
  struct Case {
    const char* name;
    bool planned_file;  // the plan found a file there, else nothing
    Now now;
    bool replaced;
  };
  const Case kCases[] = {
      {"the planned file still there", true, Now::Planned, true},
      {"the planned file gone", true, Now::Gone, true},
      {"another file moved onto the name", true, Now::OtherFile, false},
      {"a FIFO made where the file was", true, Now::Fifo, false},
      {"a file made where nothing was", false, Now::OtherFile, false},
      {"a link made where nothing was", false, Now::Link, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string destination = dir.file("app.apk");
    const std::string temp = dir.file(".app.apk.brelvantix-tmp");
    const std::string elsewhere = dir.file("elsewhere");
    test::write_file(elsewhere, "somebody's file");
    std::optional<FileId> planned;
    if (c.planned_file) {
      test::write_file(destination, "previous");
      planned = test::file_at(destination);
    }
    switch (c.now) {
      case Now::Planned:
        break;
      case Now::Gone:
        fs::remove(destination);
        break;
      case Now::OtherFile:
        test::write_file(dir.file("new"), "another file");
        fs::rename(dir.file("new"), destination);
        break;
      case Now::Fifo:
        fs::remove(destination);
        ASSERT_EQ(::mkfifo(destination.c_str(), 0644), 0);
        break;
      case Now::Link:
        fs::create_symlink(elsewhere, destination);
        break;
    }
    struct stat before {};
    const bool existed = ::lstat(destination.c_str(), &before) == 0;
    Status replaced =
        replace_output(entry_of(temp), write_temp(temp, "signed"), entry_of(destination), planned);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(test::read_text(elsewhere), "somebody's file");
    if (c.replaced) {
      ASSERT_TRUE(replaced.ok()) << replaced.error().message;
      EXPECT_EQ(test::read_text(destination), "signed");
      continue;
    }
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message,
              destination + " changed while the APK was being signed; nothing was replaced");
    struct stat after {};
    ASSERT_TRUE(existed);
    ASSERT_EQ(::lstat(destination.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "what stands there now is left alone";
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// Another run on the same destination removed the old file from the temporary name
// between our exchange and our unlink, and made its own file there: the old file is gone,
// as wanted, and exchanging back would put the other run's unfinished file in place.
TEST(Output, ReplaceOutputWhenAnotherRunTookTheTemporaryName) {
  test::TempDir dir;
  const std::string destination = dir.file("app.apk");
  const std::string temp = dir.file(".app.apk.brelvantix-tmp");
  test::write_file(destination, "previous");
  const FileId ours = write_temp(temp, "signed");
  std::snprintf(g_unlink_race_name, sizeof g_unlink_race_name, "%s",
                fs::path(temp).filename().c_str());
  g_unlink_raced.store(true);
  Status replaced = replace_output(entry_of(temp), ours, entry_of(destination),
                                   test::file_at(destination, Links::Followed));
  g_unlink_raced.store(false);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(test::read_text(destination), "signed");
  EXPECT_EQ(test::read_text(temp), "the other run's file") << "not ours to remove";
}

// The close of a finished temporary file fails: nothing is put in place.
TEST(Output, FailingCloseOfATemporaryFile) {
  test::TempDir dir;
  const std::string destination = dir.file("app.apk");
  test::write_file(destination, "previous");
  std::string temp;
  {
    const DirEntry entry = entry_of(destination);
    Result<TempOutput> out = create_temp_output(entry);
    ASSERT_TRUE(out.ok());
    temp = out.value().path();
    ASSERT_TRUE(pwrite_all(out.value().fd(), test::bytes_of("signed"), 0).ok());
    FailingClose failing(temp);
    Status committed = out.value().commit(
        entry, Replacing{.input = {}, .planned = test::file_at(destination, Links::Followed)},
        [] { return Status(Unit{}); });
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message, "write: Input/output error (os error 5)");
  }
  EXPECT_EQ(test::read_text(destination), "previous");
  EXPECT_FALSE(fs::exists(temp));
}

// The close of an input signed in place fails after its tail was written: the APK
// fails with the write error, and what is in the file stays (the tail is complete).
TEST(Output, FailingCloseOfAnInputSignedInPlace) {
  if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
  test::TempDir dir;
  const std::string input = dir.file("app.apk");
  signing_test::make_apk(input, "--align");
  const test::Bytes original = test::read_file(input);
  KeyCell cell;
  load_key_into_cell(cell, KeySourceFiles{test::data_path("signing/rsa2048.key.pem"),
                                          test::data_path("signing/rsa2048.cert.pem")});
  ASSERT_TRUE(cell.key.wait().ok());
  const std::vector<std::string> inputs = {input};
  const OutputPlan plan = signing_test::plan_for(input);
  const JobOptions options;
  const ThreadsPerApk threads = [] { return size_t{2}; };
  JobResults results;
  const JobContext context{inputs, options, plan, cell, threads, results};
  {
    FailingClose failing(fs::canonical(input));
    run_job(context, 0);
  }
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_TRUE(results.list[0].failed);
  EXPECT_EQ(results.list[0].text, "write: Input/output error (os error 5)");
  const test::Bytes now = test::read_file(input);
  EXPECT_GT(now.size(), original.size());
  signing_test::SignedLayout layout = signing_test::read_signed_layout(now);
  EXPECT_FALSE(layout.pair_ids.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brelvantix
