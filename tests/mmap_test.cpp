#include "mmap.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "test_util.h"

namespace brelvantix {
namespace {

class OpenFile {
 public:
  OpenFile(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The resident size of the mapping that holds `address`, from /proc/self/smaps: pages
// given back with MADV_DONTNEED leave the process's page tables and this count.
long mapping_rss_kib(const void* address) {
  const uintptr_t target = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t low = 0, high = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = target >= low && target < high;
      continue;
    }
    if (inside && line.starts_with("Rss:")) return std::stol(line.substr(4));
  }
  return -1;
}

void touch_all(ByteView bytes) {
  const volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); i += 4096) static_cast<void>(p[i]);
}

TEST(Mmap, MapsRegularFile) {
  test::TempDir dir;
  const Bytes content = test::random_bytes(3 * 4096 + 17, 1);
  test::write_file(dir.file("in"), content);
  OpenFile file(dir.file("in"), O_RDONLY);
  auto input = open_mapped_input(file.get());
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_TRUE(input.value().is_mapped());
  EXPECT_EQ(Bytes(input.value().bytes().begin(), input.value().bytes().end()), content);

  // Moving keeps the bytes where they are; the moved-from object owns nothing.
  MappedInput moved = std::move(input.value());
  EXPECT_TRUE(moved.is_mapped());
  EXPECT_EQ(Bytes(moved.bytes().begin(), moved.bytes().end()), content);
}

TEST(Mmap, EmptyFileMapsNothing) {
  test::TempDir dir;
  test::write_file(dir.file("empty"), std::string_view());
  OpenFile file(dir.file("empty"), O_RDONLY);
  auto input = open_mapped_input(file.get());
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_FALSE(input.value().is_mapped());
  EXPECT_TRUE(input.value().bytes().empty());
}

TEST(Mmap, HeapCopy) {
  test::TempDir dir;
  const Bytes content = test::random_bytes(200000, 2);
  test::write_file(dir.file("in"), content);
  OpenFile file(dir.file("in"), O_RDONLY);
  OpenFile write_only(dir.file("in"), O_WRONLY);

  auto stamp = file_stamp(file.get());
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(stamp.value().size, content.size());
  auto heap = read_input_to_heap(file.get(), stamp.value());
  ASSERT_TRUE(heap.ok()) << heap.error().message;
  EXPECT_FALSE(heap.value().is_mapped());
  EXPECT_EQ(Bytes(heap.value().bytes().begin(), heap.value().bytes().end()), content);
  // The hook has nothing to give back on a heap copy, and must leave it intact.
  release_chunk_pages(heap.value(), heap.value().bytes());
  EXPECT_EQ(Bytes(heap.value().bytes().begin(), heap.value().bytes().end()), content);

  struct Case {
    const char* name;
    int fd;
    uint64_t length;
    std::string error;
  };
  const Case kCases[] = {
      {"file shorter than the length", file.get(), content.size() + 1,
       "failed to fill whole buffer"},
      {"unreadable descriptor", write_only.get(), 10, os_error_text(EBADF)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileStamp claimed = stamp.value();
    claimed.size = c.length;
    auto failed = read_input_to_heap(c.fd, claimed);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.error);
  }

  auto bad_fd = open_mapped_input(-1);
  ASSERT_FALSE(bad_fd.ok());
  EXPECT_EQ(bad_fd.error().message, os_error_text(EBADF));

  // A directory has a length but cannot be mapped: the failed mapping goes unreported and
  // the heap path's read error is what comes back.
  OpenFile directory(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory.get(), 0);
  auto unmappable = open_mapped_input(directory.get());
  ASSERT_FALSE(unmappable.ok());
  EXPECT_EQ(unmappable.error().message, os_error_text(EISDIR));
}

TEST(Mmap, ReleaseWholePagesOnly) {
  test::TempDir dir;
  const size_t kSize = 3 * 1048576 + 1000;
  const Bytes content = test::random_bytes(kSize, 3);
  test::write_file(dir.file("in"), content);
  OpenFile file(dir.file("in"), O_RDONLY);
  auto opened = open_mapped_input(file.get());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const MappedInput& input = opened.value();
  ASSERT_TRUE(input.is_mapped());
  ByteView bytes = input.bytes();
  // Large folios of the page cache may be mapped 2 MiB at a time, and giving back part
  // of such a mapping drops all of it from the resident count; small pages keep the
  // count exact.
  ASSERT_EQ(::madvise(const_cast<uint8_t*>(bytes.data()), bytes.size(), MADV_NOHUGEPAGE), 0);

  struct Case {
    const char* name;
    size_t start;
    size_t len;
    long released_pages;
  };
  // In the system's pages (4, 16 or 64 KiB): 1 MiB is a whole number of them.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const long per_mib = static_cast<long>(1048576 / page);
  const Case kCases[] = {
      {"less than a page", 0, page - 1, 0},
      {"inside one page", 100, page - 200, 0},
      {"straddling two pages", page - 96, page, 0},
      {"one whole page in the middle", 100, 2 * page, 1},
      {"page-aligned chunk", 1048576, 1048576, per_mib},
      {"chunk ending mid-page", 0, 1048576 + 100, per_mib},
      {"last chunk to the end of the file", 2 * 1048576, kSize - 2 * 1048576, per_mib},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    touch_all(bytes);
    long before = mapping_rss_kib(bytes.data());
    ASSERT_GT(before, 0);
    release_chunk_pages(input, bytes.subspan(c.start, c.len));
    EXPECT_EQ(before - mapping_rss_kib(bytes.data()),
              c.released_pages * static_cast<long>(page / 1024));
  }

  // After every chunk has been given back, every byte reads as the file's byte.
  for (size_t start = 0; start < kSize; start += 1048576)
    release_chunk_pages(input, bytes.subspan(start, std::min<size_t>(1048576, kSize - start)));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), content);
}

// The part of a chunk that is given back, for the page sizes kernels use: whole pages
// only, the partial pages at both ends left alone, nothing outside the chunk.
TEST(Mmap, WholePagesWithin) {
  // An address on a 64 KiB boundary, so every page size below starts whole pages there.
  constexpr uintptr_t kBase = uintptr_t{0x7f12} << 32;
  struct Case {
    const char* name;
    int64_t start;  // from kBase, in pages of the size under test, plus `start_extra` bytes
    int64_t start_extra;
    int64_t len;  // likewise
    int64_t len_extra;
    int64_t first_page;  // of the expected span, from kBase
    int64_t pages;
  };
  const Case kCases[] = {
      {"empty", 3, 0, 0, 0, 0, 0},
      {"less than a page", 0, 0, 1, -1, 0, 0},
      {"inside one page", 0, 100, 0, 3000, 0, 0},
      {"straddling two pages", 1, -96, 1, 0, 0, 0},
      {"one whole page in the middle", 0, 100, 2, 0, 1, 1},
      {"exactly one page", 2, 0, 1, 0, 2, 1},
      {"page-aligned chunk", 3, 0, 5, 0, 3, 5},
      {"chunk ending mid-page", 0, 0, 4, 100, 0, 4},
      {"chunk starting mid-page", 0, 1, 4, -1, 1, 3},
      {"partial pages at both ends", 6, -1, 4, 2, 6, 4},
  };
  for (uintptr_t page : {uintptr_t{4096}, uintptr_t{16384}, uintptr_t{65536}}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(fmt::format("{} at {} B pages", c.name, page));
      const int64_t p = static_cast<int64_t>(page);
      const uintptr_t first = kBase + static_cast<uintptr_t>(c.start * p + c.start_extra);
      const size_t len = static_cast<size_t>(c.len * p + c.len_extra);
      const PageSpan span = whole_pages_within(first, len, page);
      if (c.pages == 0) {
        EXPECT_EQ(span.begin, span.end);
        continue;
      }
      EXPECT_EQ(span.begin, kBase + static_cast<uintptr_t>(c.first_page * p));
      EXPECT_EQ(span.end - span.begin, static_cast<uintptr_t>(c.pages * p));
      EXPECT_GE(span.begin, first);
      EXPECT_LE(span.end, first + len);
    }
  }
}

TEST(MmapDeathTest, ReleaseOutsideTheMappingAborts) {
  test::TempDir dir;
  test::write_file(dir.file("in"), test::random_bytes(10000, 4));
  OpenFile file(dir.file("in"), O_RDONLY);
  auto input = open_mapped_input(file.get());
  ASSERT_TRUE(input.ok()) << input.error().message;
  ByteView bytes = input.value().bytes();
  const Bytes elsewhere(16);
  EXPECT_DEATH(release_chunk_pages(input.value(), elsewhere),
               "release: slice is not part of the mapping");
  EXPECT_DEATH(release_chunk_pages(input.value(), ByteView(bytes.data() + 9000, 1001)),
               "release: slice is not part of the mapping");
}

// Another process truncating or writing the file under us: reading the lost pages sees
// zeros instead of ending the process, and the mapping says it is damaged; the file's
// stamp notices a truncation whose lost pages were never read, and a write of the same
// length.
TEST(Mmap, ChangedUnderTheMapping) {
  constexpr size_t kPage = 4096;
  const Bytes content = test::random_bytes(4 * kPage + 100, 5);
  struct Case {
    const char* name;
    off_t truncate_to;  // -1: left alone
    bool overwrite;     // 4 KiB written over in the middle, the length kept
    bool read_lost_pages;
    bool damaged;
    bool unchanged;
  };
  const Case cases[] = {
      {"left alone", -1, false, true, false, true},
      {"truncated, lost pages read", kPage + 10, false, true, true, false},
      {"truncated, lost pages not read", kPage + 10, false, false, false, false},
      {"truncated to nothing, lost pages read", 0, false, true, true, false},
      {"overwritten, same length", -1, true, false, false, false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir.file("in"), content);
    // Written long ago, so that a write now is sure to change the modification time.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("in").c_str(), old_times, 0), 0);
    OpenFile file(dir.file("in"), O_RDONLY);
    auto input = open_mapped_input(file.get());
    ASSERT_TRUE(input.ok()) << input.error().message;
    ASSERT_TRUE(input.value().is_mapped());
    EXPECT_FALSE(input.value().damaged());
    if (c.truncate_to >= 0) {
      ASSERT_EQ(::truncate(dir.file("in").c_str(), c.truncate_to), 0);
    }
    if (c.overwrite) {
      OpenFile writer(dir.file("in"), O_WRONLY);
      const Bytes other = test::random_bytes(kPage, 6);
      ASSERT_EQ(::pwrite(writer.get(), other.data(), other.size(), kPage), ssize_t{kPage});
    }
    ByteView bytes = input.value().bytes();
    ASSERT_EQ(bytes.size(), content.size());
    const size_t kept = c.truncate_to >= 0 ? static_cast<size_t>(c.truncate_to) : content.size();
    if (c.read_lost_pages) {
      Bytes seen(bytes.begin(), bytes.end());
      Bytes expected(content.begin(), content.begin() + static_cast<ptrdiff_t>(kept));
      expected.resize(content.size(), 0);
      EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(input.value().damaged(), c.damaged);
    for (const bool change_time : {false, true}) {
      EXPECT_EQ(input_unchanged(input.value(), file.get(), change_time), c.unchanged)
          << "change time " << (change_time ? "compared" : "not compared");
    }
  }
  // A damaged mapping's entry is freed with it: the next mapping starts clean.
  test::write_file(dir.file("in"), content);
  OpenFile file(dir.file("in"), O_RDONLY);
  auto input = open_mapped_input(file.get());
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_EQ(Bytes(input.value().bytes().begin(), input.value().bytes().end()), content);
  EXPECT_FALSE(input.value().damaged());
  EXPECT_TRUE(input_unchanged(input.value(), file.get(), true));
}

// The change time tells a write whose modification time was set back, which nothing else
// tells; it also moves for what leaves the bytes alone (a new name, a name removed, new
// permissions), so it counts only where it is asked for.
TEST(Mmap, ChangeTimeCountsOnlyWhenAsked) {
  test::TempDir dir;
  const std::string path = dir.file("in");
  const Bytes content = test::random_bytes(3 * 4096, 7);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a byte written, the modification time set back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         OpenFile writer(path, O_WRONLY);
         ASSERT_EQ(::pwrite(writer.get(), "x", 1, 100), 1);
         const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::futimens(writer.get(), times), 0);
       }},
      {"renamed", [&] { ASSERT_EQ(::rename(path.c_str(), dir.file("moved").c_str()), 0); }},
      {"given a second name",
       [&] { ASSERT_EQ(::link(path.c_str(), dir.file("also").c_str()), 0); }},
      {"new permissions", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("moved"));
    std::filesystem::remove(dir.file("also"));
    test::write_file(path, content);
    ::chmod(path.c_str(), 0644);
    OpenFile file(path, O_RDONLY);
    auto input = open_mapped_input(file.get());
    ASSERT_TRUE(input.ok()) << input.error().message;
    test::wait_for_the_clock_to_pass(path);
    c.act();
    EXPECT_TRUE(input_unchanged(input.value(), file.get(), false))
        << "unseen by length and modification time";
    EXPECT_FALSE(input_unchanged(input.value(), file.get(), true));
  }
}

// A bus error that is not a read of one of our inputs ends the process as before, with
// one of our mappings live (the handler installed and looking).
TEST(MmapDeathTest, ForeignBusErrorStillKills) {
  test::TempDir dir;
  test::write_file(dir.file("ours"), test::random_bytes(3 * 4096, 6));
  test::write_file(dir.file("theirs"), test::random_bytes(3 * 4096, 7));
  OpenFile ours(dir.file("ours"), O_RDONLY);
  auto input = open_mapped_input(ours.get());
  ASSERT_TRUE(input.ok()) << input.error().message;
  ASSERT_TRUE(input.value().is_mapped());
  const std::string theirs = dir.file("theirs");
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a read past the end of a file mapped elsewhere",
       [&theirs] {
         OpenFile file(theirs, O_RDWR);
         void* p = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, file.get(), 0);
         if (p == MAP_FAILED || ::ftruncate(file.get(), 0) != 0) std::_Exit(3);
         static_cast<void>(static_cast<const volatile uint8_t*>(p)[2 * 4096]);
       }},
      {"a SIGBUS sent to the process", [] { ::kill(::getpid(), SIGBUS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (test::kSanitized) {
      // The sanitizer's handler was there before ours: the fault goes back to it, and it
      // reports the bus error and exits.
      EXPECT_DEATH(c.fault(), "Sanitizer.*BUS");
    } else {
      EXPECT_EXIT(c.fault(), testing::KilledBySignal(SIGBUS), "");
    }
  }
}

}  // namespace
}  // namespace brelvantix
