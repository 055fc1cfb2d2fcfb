#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "main.h"
#include "test_util.h"

namespace brelvantix {
namespace {

namespace fs = std::filesystem;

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
      {"a/\xff.apk", "a/.\xEF\xBF\xBD.apk.brelvantix-tmp"},
      {"out/..", "out/../..brelvantix-tmp"},
      {"/", "/..brelvantix-tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(temp_output_path(c.destination), c.temp);
  }
}

TEST(Output, CreateTempOutput) {
  test::TempDir dir;
  std::string destination = dir.file("app.apk");
  std::string temp = dir.file(".app.apk.brelvantix-tmp");
  test::write_file(temp, "leftover of an earlier run");
  mode_t old_mask = ::umask(022);
  {
    Result<TempOutput> out = create_temp_output(destination);
    ::umask(old_mask);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value().path(), temp);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // truncated and reused
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_GE(::fcntl(out.value().file.get(), F_GETFD) & FD_CLOEXEC, 1);
  }
  EXPECT_FALSE(fs::exists(temp)) << "dropping a temporary output removes it";

  Result<TempOutput> missing = create_temp_output(dir.file("no/such/app.apk"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, dir.file("no/such/.app.apk.brelvantix-tmp") +
                                         ": No such file or directory (os error 2)");
}

TEST(Output, TakePathKeepsTheFile) {
  test::TempDir dir;
  std::string path;
  {
    Result<TempOutput> out = create_temp_output(dir.file("x.apk"));
    ASSERT_TRUE(out.ok());
    path = out.value().take_path();
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(Output, CopyHeadEveryWay) {
  test::TempDir dir;
  const test::Bytes data = test::random_bytes(3 * 1024 * 1024 + 17, 7);
  test::write_file(dir.file("in"), data);
  for (CopyWay way : {CopyWay::CopyFileRange, CopyWay::Sendfile, CopyWay::ReadWrite}) {
    SCOPED_TRACE(static_cast<int>(way));
    Fd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
    Result<TempOutput> out = create_temp_output(dir.file("out"));
    ASSERT_TRUE(out.ok());
    const uint64_t n = data.size() - 5;
    Result<Fd> copied = copy_head(in.get(), n, std::move(out.value().file), way);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    test::Bytes got = test::read_file(out.value().path());
    EXPECT_EQ(got, test::Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));

    Result<Fd> short_copy = copy_head(in.get(), data.size() + 10, std::move(copied.value()), way);
    ASSERT_FALSE(short_copy.ok());
    EXPECT_EQ(short_copy.error().message, "short copy: " + std::to_string(data.size()) + " of " +
                                              std::to_string(data.size() + 10) + " bytes");
  }
}

TEST(Output, CopyHeadCancelled) {
  test::TempDir dir;
  test::write_file(dir.file("in"), test::random_bytes(1000, 1));
  Fd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
  Result<TempOutput> out = create_temp_output(dir.file("out"));
  ASSERT_TRUE(out.ok());
  std::atomic<bool> cancel{true};
  Result<Fd> copied =
      copy_head(in.get(), 1000, std::move(out.value().file), CopyWay::CopyFileRange, &cancel);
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

TEST(Output, ReplaceOutput) {
  test::TempDir dir;
  std::string destination = dir.file("app.apk");
  // No destination yet: the plain rename creates it.
  {
    Result<TempOutput> out = create_temp_output(destination);
    ASSERT_TRUE(out.ok());
    test::write_file(out.value().path(), "first");
    std::string temp = out.value().take_path();
    Status replaced = replace_output(temp, destination);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message;
    EXPECT_EQ(test::read_text(destination), "first");
    EXPECT_FALSE(fs::exists(temp));
  }
  // An existing destination is exchanged; its old file is gone.
  {
    ASSERT_EQ(::chmod(destination.c_str(), 0600), 0);
    Result<TempOutput> out = create_temp_output(destination);
    ASSERT_TRUE(out.ok());
    test::write_file(out.value().path(), "second");
    std::string temp = out.value().take_path();
    ASSERT_TRUE(replace_output(temp, destination).ok());
    EXPECT_EQ(test::read_text(destination), "second");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0600u) << "the mode is not copied from the replaced file";
  }
  // A destination whose directory is missing: the rename fails and the temp goes.
  {
    Result<TempOutput> out = create_temp_output(destination);
    ASSERT_TRUE(out.ok());
    std::string temp = out.value().take_path();
    std::string nowhere = dir.file("gone/app.apk");
    Status failed = replace_output(temp, nowhere);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "replace " + nowhere + " with " + temp + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(temp));
  }
}

}  // namespace
}  // namespace brelvantix
