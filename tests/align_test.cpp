#include "align.h"
#include "keystore.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

// Options are given by designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brelvantix {
namespace {

using test::ZipBuilder;

ByteView view_of(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Bytes filler(size_t n, uint32_t seed = 1) { return test::random_bytes(n, seed); }

// An archive under test: the whole file, its central directory and its parsed entries.
struct Archive {
  Bytes file;
  Bytes cd;
  uint64_t entries_end = 0;
  std::vector<CentralDirectoryEntry> entries;
  std::vector<EntryClass> classes;
};

Archive archive_of(const ZipBuilder& zip) {
  Archive a;
  a.file = zip.finish();
  a.cd = zip.central_directory();
  a.entries_end = zip.size();
  auto parsed = parse_central_directory(a.cd);
  CHECK(parsed.ok());
  a.entries = parsed.value().entries;
  a.classes = parsed.value().classes;
  return a;
}

// The digest pass as far as the hook sees it: every 1 MiB chunk of the entries
// section, handed to scan_chunk_headers from several threads in no fixed order.
Result<std::vector<MisalignedEntry>> scan_and_check(const Archive& a, uint32_t page,
                                                    uint64_t chunk_size = kChunkSize) {
  auto order = order_entries_by_offset(a.entries, a.entries.size(), a.entries_end);
  if (!order.ok()) return order.error();
  HeaderScan scan = make_header_scan(a.entries, order.value());
  const uint64_t chunks = (a.entries_end + chunk_size - 1) / chunk_size;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (uint64_t k; (k = next.fetch_add(1)) < chunks;) {
        const uint64_t c = chunks - 1 - k;  // back to front
        const uint64_t start = c * chunk_size;
        const uint64_t len = std::min(chunk_size, a.entries_end - start);
        scan_chunk_headers(scan, start, ByteView(a.file).subspan(start, len));
      }
    });
  }
  for (auto& t : threads) t.join();
  return full_alignment_check(scan, a.entries, a.cd, a.file, a.entries_end, page);
}

// ---- The rule ----

TEST(Align, RequiredAlignment) {
  struct Case {
    const char* name;
    uint16_t method;
    uint32_t page;
    std::optional<uint32_t> expected;
  };
  const Case kCases[] = {
      {"lib/arm64/libx.so", 0, 16384, 16384},
      {"lib/arm64/libx.so", 0, 4096, 4096},
      {"lib/arm64/libx.so", 0, 0, 4},
      {"lib/arm64/libx.so", 8, 16384, std::nullopt},
      {"lib/arm64/libx.SO", 0, 16384, 4},
      {"lib/arm64/libx.so.1", 0, 16384, 4},
      {".so", 0, 16384, 16384},
      {"so", 0, 16384, 4},
      {"assets/", 0, 16384, std::nullopt},
      {"assets/x.so/", 0, 16384, std::nullopt},
      {"", 0, 16384, 4},
      {"classes.dex", 0, 16384, 4},
      {"classes.dex", 8, 16384, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " page " + std::to_string(c.page));
    EXPECT_EQ(required_alignment(c.method, view_of(c.name), c.page), c.expected);
  }
}

// ---- Order and quick check ----

TEST(Align, OrderEntriesByOffset) {
  auto entry = [](uint64_t offset) {
    CentralDirectoryEntry e;
    e.local_header_offset = offset;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> offsets;
    uint64_t entries_end;
    std::vector<size_t> order;
    const char* error;
  };
  const Case kCases[] = {
      {"empty", {}, 0, {}, nullptr},
      {"sorted", {0, 100, 50}, 200, {0, 2, 1}, nullptr},
      {"header just fits", {170, 0}, 200, {1, 0}, nullptr},
      {"header outside",
       {171, 0},
       200,
       {},
       "local file header at 171 lies outside the entries section"},
      {"shared offset",
       {40, 0, 40},
       200,
       {},
       "two Central Directory entries share local header offset 40"},
      // In sorted order the first bad index decides; bounds before duplicates.
      {"shared and outside",
       {190, 190, 40, 40},
       200,
       {},
       "two Central Directory entries share local header offset 40"},
      {"outside shared",
       {190, 190},
       200,
       {},
       "local file header at 190 lies outside the entries section"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CentralDirectoryEntry> entries;
    for (uint64_t o : c.offsets) entries.push_back(entry(o));
    auto order = order_entries_by_offset(entries, entries.size(), c.entries_end);
    if (c.error == nullptr) {
      ASSERT_TRUE(order.ok()) << order.error().message;
      EXPECT_EQ(order.value(), c.order);
    } else {
      ASSERT_FALSE(order.ok());
      EXPECT_EQ(order.error().message, c.error);
    }
  }
}

TEST(Align, OrderIsStableForEqualOffsets) {
  std::vector<CentralDirectoryEntry> entries(4);
  entries[0].local_header_offset = 30;
  entries[1].local_header_offset = 0;
  entries[2].local_header_offset = 60;
  entries[3].local_header_offset = 0;                     // shares with 1: found, named by offset
  auto order = order_entries_by_offset(entries, 3, 100);  // only the first three
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order.value(), (std::vector<size_t>{1, 0, 2}));
}

// Adds a stored entry whose data lands misaligned (by 1) or aligned to `alignment`.
void add_at(ZipBuilder& zip, const std::string& name, size_t alignment, bool aligned,
            uint16_t method = 0, size_t size = 10) {
  zip.place_data_at(name.size(), 0, alignment, aligned ? 0 : 1);
  zip.add(name, filler(size, static_cast<uint32_t>(zip.size())), method);
}

TEST(Align, QuickAndFullChecks) {
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> build;
    uint32_t page;
    bool quick_misaligned;
    std::vector<std::string> misaligned;  // names the full check reports, in file order
  };
  const Case kCases[] = {
      {"all aligned",
       [](ZipBuilder& z) {
         add_at(z, "a.txt", 4, true);
         add_at(z, "lib/x.so", 16384, true);
         add_at(z, "b.bin", 4, true);
       },
       16384,
       false,
       {}},
      {"first stored misaligned",
       [](ZipBuilder& z) { add_at(z, "a.txt", 4, false); },
       16384,
       true,
       {"a.txt"}},
      {"so needs page",
       [](ZipBuilder& z) { add_at(z, "lib/x.so", 4096, true); },
       16384,
       true,
       {"lib/x.so"}},
      {"so page off", [](ZipBuilder& z) { add_at(z, "lib/x.so", 4, true); }, 0, false, {}},
      {"upper-case SO", [](ZipBuilder& z) { add_at(z, "lib/x.SO", 4, true); }, 16384, false, {}},
      {"bare .so", [](ZipBuilder& z) { add_at(z, ".so", 4, true); }, 16384, true, {".so"}},
      {"compressed skipped",
       [](ZipBuilder& z) {
         add_at(z, "c.dex", 4, false, 8);
         add_at(z, "lib/y.so", 4, false, 8);
       },
       16384,
       false,
       {}},
      {"directory skipped",
       [](ZipBuilder& z) { add_at(z, "assets/", 4, false, 0, 0); },
       16384,
       false,
       {}},
      {"seventeenth stored misaligned",
       [](ZipBuilder& z) {
         // Names appended rather than "c" + ..., which GCC 12 at -O3 warns about falsely.
         for (int i = 0; i < 16; ++i) {
           // compressed: not counted
           add_at(z, std::string("c").append(std::to_string(i)).append(".dex"), 4, false, 8);
           add_at(z, std::string("s").append(std::to_string(i)), 4, true);
         }
         add_at(z, "late.bin", 4, false);
         add_at(z, "later.bin", 4, false);
       },
       16384,
       false,
       {"late.bin", "later.bin"}},
      {"alignment record asks more than the rule",
       [](ZipBuilder& z) {
         const Bytes extra = test::from_hex("35d9 0200 0010");  // 4096
         z.place_data_at(5, extra.size(), 4, 0);
         if ((z.size() + 30 + 5 + extra.size()) % 4096 == 0) z.pad_to(z.size() + 4);
         z.add("x.bin", filler(10), 0, extra);
       },
       16384,
       false,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZipBuilder zip;
    c.build(zip);
    Archive a = archive_of(zip);
    auto quick = quick_alignment_check(a.entries, a.cd, a.file, a.entries_end, c.page);
    ASSERT_TRUE(quick.ok()) << quick.error().message;
    EXPECT_EQ(quick.value(), c.quick_misaligned);
    auto full = scan_and_check(a, c.page);
    ASSERT_TRUE(full.ok()) << full.error().message;
    std::vector<std::string> names;
    for (const MisalignedEntry& m : full.value()) {
      names.push_back(m.name);
      auto e = std::find_if(
          a.entries.begin(), a.entries.end(),
          [&](const CentralDirectoryEntry& x) { return entry_name_text(a.cd, x) == m.name; });
      ASSERT_NE(e, a.entries.end());
      const uint64_t data = e->local_header_offset + 30 + (e->name_end - e->name_start);
      EXPECT_EQ(m.data_offset, data);
      EXPECT_EQ(m.alignment, *required_alignment(0, view_of(m.name), c.page));
    }
    EXPECT_EQ(names, c.misaligned);
  }
}

TEST(Align, ChecksOfAnEmptyArchive) {
  ZipBuilder zip;
  Archive a = archive_of(zip);
  auto quick = quick_alignment_check(a.entries, a.cd, a.file, a.entries_end, 16384);
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick.value());
  auto full = scan_and_check(a, 16384);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full.value().empty());
}

TEST(Align, QuickCheckErrors) {
  ZipBuilder zip;
  zip.add("a.txt", filler(8));
  zip.add("b.txt", filler(8));
  Archive a = archive_of(zip);
  a.file[a.entries[1].local_header_offset] ^= 1;
  auto quick = quick_alignment_check(a.entries, a.cd, a.file, a.entries_end, 16384);
  // a.txt's data at 35 is misaligned: the check stops before the damaged header.
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(quick.value());

  ZipBuilder aligned;
  add_at(aligned, "a.txt", 4, true);
  add_at(aligned, "b.txt", 4, true);
  Archive b = archive_of(aligned);
  Archive damaged = b;
  damaged.file[b.entries[1].local_header_offset] ^= 1;
  quick =
      quick_alignment_check(damaged.entries, damaged.cd, damaged.file, damaged.entries_end, 16384);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error().message,
            fmt::format("no local file header at offset {}", b.entries[1].local_header_offset));
  quick =
      quick_alignment_check(b.entries, b.cd, b.file, b.entries[1].local_header_offset + 29, 16384);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error().message,
            fmt::format("local file header at {} lies outside the entries section",
                        b.entries[1].local_header_offset));
}

TEST(Align, StraddlingHeadersAtChunkBoundaries) {
  // A header in the last 29 bytes of a chunk straddles; one in its last 30 bytes or at
  // its first byte does not.
  ZipBuilder zip;
  std::vector<uint64_t> offsets;
  for (uint64_t start :
       {kChunkSize - 29, 2 * kChunkSize - 30, 3 * kChunkSize - 1, 4 * kChunkSize}) {
    zip.pad_to(start);
    offsets.push_back(zip.size());
    zip.add("e" + std::to_string(offsets.size()), filler(100), 8);  // compressed: no alignment
  }
  add_at(zip, "tail.bin", 4, false);
  Archive a = archive_of(zip);
  auto order = order_entries_by_offset(a.entries, a.entries.size(), a.entries_end);
  ASSERT_TRUE(order.ok());
  HeaderScan scan = make_header_scan(a.entries, order.value());
  for (uint64_t start = 0; start < a.entries_end; start += kChunkSize) {
    scan_chunk_headers(
        scan, start, ByteView(a.file).subspan(start, std::min(kChunkSize, a.entries_end - start)));
  }
  std::vector<size_t> straddling = scan.straddling;
  std::sort(straddling.begin(), straddling.end());
  EXPECT_EQ(straddling, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(scan.seen.size(), 3u);
  auto full = full_alignment_check(scan, a.entries, a.cd, a.file, a.entries_end, 16384);
  ASSERT_TRUE(full.ok()) << full.error().message;
  ASSERT_EQ(full.value().size(), 1u);
  EXPECT_EQ(full.value()[0].name, "tail.bin");
  EXPECT_EQ(full.value()[0].alignment, 4u);
}

TEST(Align, FullCheckErrors) {
  ZipBuilder zip;
  add_at(zip, "a.txt", 4, true);
  const size_t second = zip.size();
  zip.add("b\xff.dex", filler(40), 8);
  add_at(zip, "c.txt", 4, true);
  const Archive good = archive_of(zip);

  struct Case {
    const char* name;
    std::function<void(Archive&)> damage;
    std::function<void(HeaderScan&)> tamper;
    std::string error;
  };
  const Case kCases[] = {
      {"name overruns the next entry (compressed entry)",
       [&](Archive& a) { test::set_le(a.file, second + 26, 3 + 60, 2); }, nullptr,
       "local file header of b\xef\xbf\xbd.dex overruns the next entry"},
      {"extra field overruns the next entry",
       [&](Archive& a) { test::set_le(a.file, second + 28, 1000, 2); }, nullptr,
       "local file header of b\xef\xbf\xbd.dex overruns the next entry"},
      {"bad signature found by the hook", [&](Archive& a) { a.file[second + 1] = 0; }, nullptr,
       fmt::format("no local file header at offset {}", second)},
      {"header not seen", nullptr,
       [](HeaderScan& s) {
         s.seen.erase(std::remove_if(s.seen.begin(), s.seen.end(),
                                     [](const SeenHeader& h) { return h.entry == 1; }),
                      s.seen.end());
       },
       fmt::format("local file header at {} was not seen by the digest pass", second)},
      {"straddling header damaged, read directly", [&](Archive& a) { a.file[second] = 0; },
       [](HeaderScan& s) {
         s.seen.clear();
         s.scan_error.reset();
         s.straddling = {0, 1, 2};
       },
       fmt::format("no local file header at offset {}", second)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Archive a = good;
    if (c.damage) c.damage(a);
    auto order = order_entries_by_offset(a.entries, a.entries.size(), a.entries_end);
    ASSERT_TRUE(order.ok());
    HeaderScan scan = make_header_scan(a.entries, order.value());
    scan_chunk_headers(scan, 0, ByteView(a.file).first(a.entries_end));
    if (c.tamper) c.tamper(scan);
    auto full = full_alignment_check(scan, a.entries, a.cd, a.file, a.entries_end, 16384);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message, c.error);
  }
  // The bad signature's message names its own offset.
  Archive a = good;
  a.file[second + 1] = 0;
  auto full = scan_and_check(a, 16384);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, fmt::format("no local file header at offset {}", second));
}

TEST(Align, ScanKeepsTheLastError) {
  ZipBuilder zip;
  zip.add("a", filler(10), 8);
  zip.pad_to(kChunkSize);
  zip.add("b", filler(10), 8);
  Archive a = archive_of(zip);
  a.file[0] = 0;
  a.file[kChunkSize] = 0;
  auto order = order_entries_by_offset(a.entries, a.entries.size(), a.entries_end);
  ASSERT_TRUE(order.ok());
  HeaderScan scan = make_header_scan(a.entries, order.value());
  scan_chunk_headers(scan, kChunkSize,
                     ByteView(a.file).subspan(kChunkSize, a.entries_end - kChunkSize));
  scan_chunk_headers(scan, 0, ByteView(a.file).first(kChunkSize));
  ASSERT_TRUE(scan.scan_error.has_value());
  EXPECT_EQ(*scan.scan_error, "no local file header at offset 0");
  EXPECT_TRUE(scan.seen.empty());
}

// ---- The local-header window ----

struct InputFile {
  test::TempDir dir;
  int fd = -1;
  explicit InputFile(const Bytes& bytes, int flags = O_RDONLY) {
    test::write_file(dir.file("in"), bytes);
    fd = ::open(dir.file("in").c_str(), flags);
    CHECK(fd >= 0);
  }
  ~InputFile() { ::close(fd); }
};

TEST(Align, FetchLocalHeader) {
  const Bytes bytes = filler(600000);
  InputFile in(bytes);
  LocalHeaderWindow window(in.fd, 500000);
  auto pos = fetch_local_header(window, 100, 30);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.value(), 0u);
  EXPECT_EQ(window.start, 100u);
  EXPECT_EQ(window.len, kWindowSize);
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.begin() + 130, window.buffer.begin()));
  // Inside the window: no move.
  pos = fetch_local_header(window, 100 + kWindowSize - 30, 30);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.value(), kWindowSize - 30);
  EXPECT_EQ(window.start, 100u);
  // One byte past it: the window moves, and stops at the limit.
  pos = fetch_local_header(window, 100 + kWindowSize - 29, 30);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.value(), 0u);
  EXPECT_EQ(window.start, 100 + kWindowSize - 29);
  EXPECT_EQ(window.len, 500000 - window.start);
  EXPECT_EQ(window.buffer[5], bytes[window.start + 5]);

  pos = fetch_local_header(window, 499971, 30);
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().message, "local file header at 499971 overruns the entries section");

  LocalHeaderWindow past_end(in.fd, 700000);
  pos = fetch_local_header(past_end, 500000, 30);
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().message, "read local headers: failed to fill whole buffer");

  LocalHeaderWindow bad_fd(-1, 700000);
  pos = fetch_local_header(bad_fd, 0, 30);
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().message, "read local headers: Bad file descriptor (os error 9)");
}

// A failed move leaves the window as it was: what it held is still served, from the same
// place and without reading, and the failed request is never served from it.
TEST(Align, FailedFetchKeepsTheWindow) {
  const Bytes bytes = filler(600000, 5);
  struct Case {
    const char* name;
    std::function<void(InputFile&, LocalHeaderWindow&)> spoil;
    uint64_t offset;
    std::string error;
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Case kCases[] = {
      {"past the entries section", nullptr, 499990,
       "local file header at 499990 overruns the entries section"},
      // The read fills part of the window before the end of the file stops it.
      {"file got shorter",
       [](InputFile& in, LocalHeaderWindow&) { ASSERT_EQ(::ftruncate(in.fd, 450000), 0); }, 400000,
       "read local headers: failed to fill whole buffer"},
      {"read error", [&](InputFile&, LocalHeaderWindow& w) { w.input = pipe_fds[0]; }, 400000,
       "read local headers: Illegal seek (os error 29)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputFile in(bytes, O_RDWR);
    LocalHeaderWindow window(in.fd, 500000);
    auto pos = fetch_local_header(window, 100, 30);
    ASSERT_TRUE(pos.ok()) << pos.error().message;
    const Bytes held(window.buffer.begin(), window.buffer.begin() + kWindowSize);
    ASSERT_TRUE(std::equal(held.begin(), held.end(), bytes.begin() + 100));
    if (c.spoil) c.spoil(in, window);

    for (int attempt = 0; attempt < 2; ++attempt) {
      pos = fetch_local_header(window, c.offset, 30);
      EXPECT_FALSE(pos.ok()) << "attempt " << attempt << " served from the window";
      if (!pos.ok()) {
        EXPECT_EQ(pos.error().message, c.error);
      }
      EXPECT_EQ(window.start, 100u);
      EXPECT_EQ(window.len, kWindowSize);
      EXPECT_TRUE(std::equal(held.begin(), held.end(), window.buffer.begin()));
    }
    // Served from the window: a read would fail now (a pipe cannot be read at an offset).
    window.input = pipe_fds[0];
    pos = fetch_local_header(window, 130, 30);
    EXPECT_TRUE(pos.ok()) << pos.error().message;
    if (pos.ok()) {
      EXPECT_EQ(pos.value(), 30u);
      EXPECT_TRUE(std::equal(bytes.begin() + 130, bytes.begin() + 160, window.buffer.begin() + 30));
    }
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// ---- The rewrite ----

TEST(Align, BuildAlignedExtra) {
  struct Case {
    const char* name;
    const char* old_hex;
    uint32_t alignment;
    uint64_t out;
    uint16_t name_len;
    const char* expected_hex;  // the record(s) before the pad zeros
    size_t pad;
  };
  const Case kCases[] = {
      {"no old extra: data at 48", "", 4, 0, 10, "35d9 0400 0400", 2},
      {"other record kept", "3412 0200 aabb", 4, 0, 10, "3412 0200 aabb 35d9 0200 0400", 0},
      {"old alignment record raises the alignment", "35d9 0200 0010", 4, 0, 10, "35d9 d40f 0010",
       4050},
      {"old alignment record below the rule", "35d9 0200 0010", 16384, 0, 10, "35d9 d43f 0040",
       16338},
      // An old value is kept only when it is a larger multiple of the rule's alignment.
      {"old 7 on a stored entry", "35d9 0200 0700", 4, 0, 10, "35d9 0400 0400", 2},
      {"old 12 on a stored entry", "35d9 0200 0c00", 4, 0, 10, "35d9 0400 0c00", 2},
      {"old 65535", "35d9 0200 ffff", 4, 0, 10, "35d9 0400 0400", 2},
      {"old 65535 on a library", "35d9 0200 ffff", 16384, 0, 10, "35d9 d43f 0040", 16338},
      {"old 24576 on a library at 16 KiB", "35d9 0200 0060", 16384, 0, 10, "35d9 d43f 0040", 16338},
      {"old 8192 on a library at 16 KiB", "35d9 0200 0020", 16384, 0, 10, "35d9 d43f 0040", 16338},
      {"old 32768 on a library at 16 KiB", "35d9 0200 0080", 16384, 0, 10, "35d9 d47f 0080", 32722},
      {"old 16384 on a library at 16 KiB", "35d9 0200 0040", 16384, 0, 10, "35d9 d43f 0040", 16338},
      {"old 0", "35d9 0200 0000", 4, 0, 10, "35d9 0400 0400", 2},
      {"old 4096 with data after it", "35d9 0400 0010 ffff", 4, 0, 10, "35d9 d40f 0010", 4050},
      {"only the first alignment record counts", "35d9 0200 0700 35d9 0200 0010", 4, 0, 10,
       "35d9 0400 0400", 2},
      {"a record of size 1 passed over for the next", "35d9 0100 ff 35d9 0200 0010", 4, 0, 10,
       "35d9 d40f 0010", 4050},
      {"alignment record of size 0 ignored", "35d9 0000 3412 0200 aabb", 4, 0, 10,
       "3412 0200 aabb 35d9 0200 0400", 0},
      {"alignment record of size 1 ignored", "35d9 0100 ff 3412 0000", 4, 0, 10,
       "3412 0000 35d9 0400 0400", 2},
      {"empty id-0 record dropped", "0000 0000 3412 0200 aabb", 4, 0, 10,
       "3412 0200 aabb 35d9 0200 0400", 0},
      {"id-0 record with data kept", "0000 0200 abcd", 4, 0, 10, "0000 0200 abcd 35d9 0200 0400",
       0},
      {"truncated record and the rest dropped", "3412 0200 aabb 5678 0900 01 3412 0000", 4, 0, 10,
       "3412 0200 aabb 35d9 0200 0400", 0},
      {"short rest dropped", "3412 0000 0102", 4, 0, 10, "3412 0000 35d9 0400 0400", 2},
      {"short old extra", "0102", 4, 0, 10, "35d9 0400 0400", 2},
      {"offset counts", "", 16384, 3, 1, "35d9 da3f 0040", 16344},
      {"64 KiB written as 0", "", 65536, 0, 6, "35d9 d8ff 0000", 65494},
      {"old 7, header at 5", "35d9 0200 0700", 4, 5, 3, "35d9 0200 0400", 0},
      {"old 24576, header at 3", "35d9 0200 0060", 16384, 3, 1, "35d9 da3f 0040", 16344},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes extra = build_aligned_extra(test::from_hex(c.old_hex), c.alignment, c.out, c.name_len);
    const Bytes records = test::from_hex(c.expected_hex);
    ASSERT_EQ(extra.size(), records.size() + c.pad);
    EXPECT_EQ(test::to_hex(ByteView(extra).first(records.size())), test::to_hex(records));
    EXPECT_TRUE(
        std::all_of(extra.begin() + records.size(), extra.end(), [](uint8_t b) { return b == 0; }));
    // Whatever the old records asked for, the data lands on the rule's alignment.
    EXPECT_EQ((c.out + 30 + c.name_len + extra.size()) % c.alignment, 0u);
  }
}

TEST(Align, ProducerCount) {
  struct Case {
    size_t threads;
    uint64_t chunks;
    size_t producers;
  };
  const Case kCases[] = {{0, 10, 1}, {1, 100, 1}, {2, 100, 1}, {3, 1, 1},    {3, 0, 1},
                         {3, 5, 2},  {8, 3, 3},   {8, 100, 6}, {16, 100, 6}, {7, 7, 6}};
  for (const Case& c : kCases) {
    EXPECT_EQ(rewrite_producer_count(c.threads, c.chunks), c.producers)
        << c.threads << " threads, " << c.chunks << " chunks";
  }
}

// The entries-section chunk digests of `entries` plus its pad, computed here directly.
Bytes expected_chunk_digests(ByteView entries, const DigestAlgorithm& algorithm) {
  Bytes section(entries.begin(), entries.end());
  section.resize(section.size() + (4096 - section.size() % 4096) % 4096, 0);
  Bytes out;
  for (size_t at = 0; at < section.size(); at += kChunkSize) {
    const size_t len = std::min<size_t>(kChunkSize, section.size() - at);
    DigestContext context(algorithm);
    Bytes prefix = {0xa5};
    test::put_le(prefix, len, 4);
    context.update(prefix);
    context.update(section.data() + at, len);
    Bytes d = context.finish();
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

struct RewriteRun {
  std::unique_ptr<KeyCell> cell = std::make_unique<KeyCell>();
  std::optional<Result<RewriteOutcome>> outcome;
  Bytes written;
  test::TempDir dir;

  const RewriteOutcome& value() const { return outcome->value(); }
  // The rewritten entries followed by the new central directory and an EOCD.
  std::string zip_path() const {
    Bytes all = written;
    const RewriteOutcome& o = value();
    all.insert(all.end(), o.central_directory.begin(), o.central_directory.end());
    Bytes eocd = ZipBuilder::eocd(o.entry_count, o.central_directory.size(), written.size());
    all.insert(all.end(), eocd.begin(), eocd.end());
    test::write_file(dir.file("out.zip"), all);
    return dir.file("out.zip");
  }
};

struct RewriteOptions {
  uint32_t page = 16384;
  size_t threads = 4;
  DigestAlgorithm algorithm = kSha256;
  std::optional<uint64_t> entries_end;
  bool key_error = false;
  int output_fd = -1;  // else a fresh file
};

std::unique_ptr<RewriteRun> run_rewrite(const Archive& a, const RewriteOptions& options = {}) {
  auto run = std::make_unique<RewriteRun>();
  if (options.key_error) {
    run->cell->key.set(Result<KeyMaterial>(Error{"bad key"}));
  } else {
    KeyMaterial key;
    key.digest_algorithm = options.algorithm;
    run->cell->key.set(Result<KeyMaterial>(std::move(key)));
  }
  test::write_file(run->dir.file("in"), a.file);
  const int in = ::open(run->dir.file("in").c_str(), O_RDONLY);
  CHECK(in >= 0);
  int out = options.output_fd;
  if (out < 0) out = ::open(run->dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  CHECK(out >= 0);
  const size_t threads = options.threads;
  ThreadsPerApk threads_per_apk = [threads] { return threads; };
  const KeyCell& cell = *run->cell;
  RewriteInput input{
      [&cell] { return wait_for_digest_algorithm(cell); }, a.cd,         in,
      options.entries_end.value_or(a.entries_end),         options.page, threads_per_apk};
  run->outcome = rewrite_entries(input, out);
  if (options.output_fd < 0) {
    ::close(out);
    run->written = test::read_file(run->dir.file("out"));
  }
  ::close(in);
  return run;
}

// Python's zipfile reads the archive at `path` back: every entry's CRC checks and, when
// `entry_count` is given, it lists that many names. Skipped where python3 is missing.
void expect_zipfile_reads(const std::string& path, std::optional<size_t> entry_count = {}) {
  if (!test::have_command("python3")) return;
  auto r = test::run_command(
      "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); bad=z.testzip(); "
      "n=len(z.namelist()); print(bad, n); "
      "sys.exit(0 if bad is None and sys.argv[2] in (\"\", str(n)) else 1)' " +
      test::shell_quote(path) + " " +
      test::shell_quote(entry_count ? std::to_string(*entry_count) : ""));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

uint64_t direct_reads(const std::string& stats_line) {
  const auto at = stats_line.rfind("direct reads ");
  CHECK(at != std::string::npos);
  return std::stoull(stats_line.substr(at + 13));
}

TEST(Align, RewriteWorkedExample) {
  ZipBuilder zip;
  zip.add("0123456789", test::bytes_of("hello"));
  zip.add("second.txt", test::bytes_of("world!"));
  Archive a = archive_of(zip);
  auto run = run_rewrite(a);
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  const RewriteOutcome& o = run->value();
  const Bytes& w = run->written;
  // Header fixed part and name unchanged but for the extra length; then the record.
  EXPECT_TRUE(std::equal(w.begin(), w.begin() + 28, a.file.begin()));
  EXPECT_EQ(test::get_le(w, 28, 2), 8u);
  EXPECT_EQ(test::to_hex(ByteView(w).subspan(40, 8)), "35d9040004000000");
  EXPECT_EQ(std::string(w.begin() + 48, w.begin() + 53), "hello");
  // The second header follows at 53; its data lands on the next multiple of 4.
  EXPECT_EQ(test::get_le(w, 53, 4), kLocalHeaderSignature);
  const uint64_t data2 = 53 + 30 + 10 + test::get_le(w, 53 + 28, 2);
  EXPECT_EQ(data2, 100u);
  EXPECT_EQ(std::string(w.begin() + data2, w.end()), "world!");
  EXPECT_EQ(o.entries_end, w.size());
  EXPECT_EQ(o.entry_count, 2u);
  EXPECT_EQ(o.dropped, 0u);
  EXPECT_EQ(o.pad, 4096 - w.size());
  EXPECT_EQ(o.chunk_count, 1u);
  EXPECT_EQ(o.digest_algorithm, run->cell->key.get()->value().digest_algorithm);
  auto cd = parse_central_directory(o.central_directory);
  ASSERT_TRUE(cd.ok());
  ASSERT_EQ(cd.value().entries.size(), 2u);
  EXPECT_EQ(cd.value().entries[0].local_header_offset, 0u);
  EXPECT_EQ(cd.value().entries[1].local_header_offset, 53u);
  // Records are copied whole but for the offset.
  Bytes expected_cd = a.cd;
  test::set_le(expected_cd, a.entries[1].record_start + 42, 53, 4);
  EXPECT_EQ(o.central_directory, expected_cd);
  EXPECT_EQ(o.entry_digests, expected_chunk_digests(w, kSha256));
  EXPECT_EQ(o.stats_line.substr(0, 44), "1 producers + 1 writer, thread-summed: read ");
}

TEST(Align, RewriteKeepsPrefixAndCompressedHeaders) {
  ZipBuilder zip;
  const Bytes prefix = filler(101, 7);
  zip.append_raw(prefix);
  const Bytes old_record = test::from_hex("35d9 0200 0010");
  zip.add("c.dex", filler(50), 8, old_record);
  zip.add("s.bin", filler(50), 0, old_record);
  Archive a = archive_of(zip);
  auto run = run_rewrite(a);
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  const Bytes& w = run->written;
  const size_t second = a.entries[1].local_header_offset;
  // Prefix and the compressed entry (header with its old record, data) unchanged.
  EXPECT_TRUE(std::equal(a.file.begin(), a.file.begin() + second, w.begin()));
  // The stored entry gets a 4096 alignment from its old record, which is replaced.
  const uint16_t extra_len = test::get_le(w, second + 28, 2);
  const uint64_t data = second + 30 + 5 + extra_len;
  EXPECT_EQ(data % 4096, 0u);
  EXPECT_EQ(test::to_hex(ByteView(w).subspan(second + 35, 6)).substr(0, 4), "35d9");
  EXPECT_EQ(test::get_le(w, second + 35 + 4, 2), 4096u);
  EXPECT_EQ(extra_len, 6 + test::get_le(w, second + 35 + 2, 2) - 2);
  EXPECT_TRUE(std::equal(w.begin() + data, w.end(), a.file.begin() + a.entries_end - 50));
}

TEST(Align, RewriteSixtyFourKiBPages) {
  ZipBuilder zip;
  zip.append_raw(filler(1000));
  zip.add("lib/a.so", filler(300));
  Archive a = archive_of(zip);
  auto run = run_rewrite(a, {.page = 65536});
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  const Bytes& w = run->written;
  const uint16_t extra_len = test::get_le(w, 1000 + 28, 2);
  EXPECT_EQ((1000 + 30 + 8 + extra_len) % 65536, 0u);
  EXPECT_EQ(test::to_hex(ByteView(w).subspan(1038, 2)), "35d9");
  EXPECT_EQ(test::get_le(w, 1038 + 4, 2), 0u);

  // Header at 64964 + 30 + 6 = 65000 before the extra field: a 1000-byte old record
  // pushes the data past 65536, and the pad to the next page overflows the field.
  ZipBuilder big;
  big.append_raw(filler(64964));
  Bytes record = test::from_hex("3412 e403");
  record.resize(1000, 0x55);
  big.add("lib.so", filler(10), 0, record);
  Archive b = archive_of(big);
  auto failed = run_rewrite(b, {.page = 65536});
  ASSERT_FALSE(failed->outcome->ok());
  EXPECT_EQ(failed->outcome->error().message, "extra field of lib.so would exceed 64 KiB");
}

TEST(Align, RewriteDropsStaleAndKeepsSkippedBytes) {
  ZipBuilder zip;
  zip.add("a.txt", filler(33, 1));
  zip.add("META-INF/CERT.SF", filler(20, 2));
  const size_t stamp = zip.size();
  zip.add("stamp-cert-sha256", filler(32, 3));
  const size_t stamp_end = zip.size();
  zip.add("b.txt", filler(44, 4));
  zip.add("assets/", {});
  Archive a = archive_of(zip);
  auto run = run_rewrite(a);
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  const RewriteOutcome& o = run->value();
  EXPECT_EQ(o.dropped, 3u);
  EXPECT_EQ(o.entry_count, 2u);
  const Bytes& w = run->written;
  // a.txt: header with its record, then its data, then the stamp file's bytes verbatim.
  const uint64_t a_data = 30 + 5 + test::get_le(w, 28, 2);
  EXPECT_EQ(a_data % 4, 0u);
  const uint64_t after_a = a_data + 33;
  ASSERT_GE(w.size(), after_a + (stamp_end - stamp));
  EXPECT_TRUE(std::equal(a.file.begin() + stamp, a.file.begin() + stamp_end, w.begin() + after_a));
  // Then b.txt; CERT.SF and the directory are gone.
  const uint64_t b_header = after_a + (stamp_end - stamp);
  EXPECT_EQ(test::get_le(w, b_header, 4), kLocalHeaderSignature);
  const uint64_t b_data = b_header + 30 + 5 + test::get_le(w, b_header + 28, 2);
  EXPECT_EQ(b_data + 44, w.size());
  auto cd = parse_central_directory(o.central_directory);
  ASSERT_TRUE(cd.ok());
  ASSERT_EQ(cd.value().entries.size(), 2u);
  EXPECT_EQ(cd.value().entries[0].local_header_offset, 0u);
  EXPECT_EQ(cd.value().entries[1].local_header_offset, b_header);
  EXPECT_EQ(o.entry_digests, expected_chunk_digests(w, kSha256));
  expect_zipfile_reads(run->zip_path(), 2);
}

TEST(Align, RewriteDataDescriptors) {
  ZipBuilder zip;
  zip.add("signed.txt", filler(21, 1), 0, {}, 8, true);
  zip.add("plain.txt", filler(22, 2), 0, {}, 8, false);
  zip.add("last.txt", filler(23, 3));
  Archive a = archive_of(zip);
  auto parsed = parse_central_directory(a.cd);
  ASSERT_TRUE(parsed.ok());
  InputFile in(a.file);
  LocalHeaderWindow window(in.fd, a.entries_end);
  auto order = order_entries_by_offset(a.entries, a.entries.size(), a.entries_end);
  ASSERT_TRUE(order.ok());
  auto plan =
      plan_rewrite(parsed.value(), a.cd, order.value(), window, in.fd, a.entries_end, 16384);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_EQ(plan.value().items.size(), 3u);
  EXPECT_EQ(plan.value().items[0].length, 21u + 16);
  EXPECT_EQ(plan.value().items[1].length, 22u + 12);
  EXPECT_EQ(plan.value().items[2].length, 23u);
  for (const RewritePlanItem& item : plan.value().items) EXPECT_EQ(item.kind, PlanItemKind::Entry);

  auto run = run_rewrite(a);
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  expect_zipfile_reads(run->zip_path());
}

TEST(Align, RewriteEmptyDirectoryAndEmptySection) {
  ZipBuilder raw;
  raw.append_raw(filler(5000));
  Archive a = archive_of(raw);
  auto run = run_rewrite(a);
  ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
  EXPECT_EQ(run->written, Bytes(a.file.begin(), a.file.begin() + 5000));
  EXPECT_EQ(run->value().entries_end, 5000u);
  EXPECT_EQ(run->value().entry_count, 0u);
  EXPECT_TRUE(run->value().central_directory.empty());
  EXPECT_EQ(run->value().chunk_count, 1u);
  EXPECT_EQ(run->value().entry_digests, expected_chunk_digests(run->written, kSha256));

  ZipBuilder empty;
  Archive e = archive_of(empty);
  for (size_t threads : {1, 16}) {
    auto nothing = run_rewrite(e, {.threads = threads});
    ASSERT_TRUE(nothing->outcome->ok()) << nothing->outcome->error().message;
    EXPECT_TRUE(nothing->written.empty());
    EXPECT_EQ(nothing->value().chunk_count, 0u);
    EXPECT_EQ(nothing->value().pad, 0u);
    EXPECT_TRUE(nothing->value().entry_digests.empty());
    EXPECT_EQ(nothing->value().stats_line,
              "1 producers + 1 writer, thread-summed: read 0.0 ms, assemble 0.0 ms, hash 0.0 ms, "
              "buffer wait 0.0 ms; writer 0.0 ms; direct reads 0");
  }
}

TEST(Align, RewriteProducerCountInStats) {
  ZipBuilder zip;
  zip.add("a.bin", filler(3 * kChunkSize));
  Archive a = archive_of(zip);
  struct Case {
    size_t threads;
    const char* prefix;
  };
  for (const Case& c : {Case{1, "1 producers + 1 writer"}, Case{3, "2 producers + 1 writer"},
                        Case{16, "4 producers + 1 writer"}}) {
    auto run = run_rewrite(a, {.threads = c.threads});
    ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
    EXPECT_EQ(run->value().stats_line.substr(0, std::strlen(c.prefix)), c.prefix);
  }
  ZipBuilder small;
  small.add("a.bin", filler(1000));
  auto one = run_rewrite(archive_of(small), {.threads = 3});
  ASSERT_TRUE(one->outcome->ok());
  EXPECT_EQ(one->value().stats_line.substr(0, 22), "1 producers + 1 writer");
}

TEST(Align, RewriteErrors) {
  ZipBuilder zip;
  zip.add("a.txt", filler(10));
  zip.add("b\xff.txt", filler(10));
  const Archive good = archive_of(zip);
  const uint64_t second = good.entries[1].local_header_offset;

  struct Case {
    const char* name;
    std::function<void(Archive&, RewriteOptions&)> change;
    std::string error;
  };
  const Case kCases[] = {
      {"no key", [](Archive&, RewriteOptions& o) { o.key_error = true; }, "no key"},
      {"malformed directory", [](Archive& a, RewriteOptions&) { a.cd[0] ^= 1; },
       "malformed Central Directory entry at offset 0"},
      {"header outside", [&](Archive&, RewriteOptions& o) { o.entries_end = second + 29; },
       fmt::format("local file header at {} lies outside the entries section", second)},
      {"shared offset",
       [&](Archive& a, RewriteOptions&) {
         test::set_le(a.cd, a.entries[1].record_start + 42, 0, 4);
       },
       "two Central Directory entries share local header offset 0"},
      {"overlap",
       [&](Archive& a, RewriteOptions&) {
         test::set_le(a.cd, a.entries[1].record_start + 42, 40, 4);
       },
       "entry b\xef\xbf\xbd.txt overlaps the previous record"},
      {"no signature", [&](Archive& a, RewriteOptions&) { a.file[second + 2] = 0; },
       fmt::format("no local file header at offset {}", second)},
      {"header overruns the section",
       [&](Archive&, RewriteOptions& o) { o.entries_end = second + 35; },
       fmt::format("local file header at {} overruns the entries section", second)},
      {"data overruns the section",
       [&](Archive&, RewriteOptions& o) { o.entries_end = second + 45; },
       "entry b\xef\xbf\xbd.txt overruns the entries section"},
      {"stale entry checked too",
       [&](Archive& a, RewriteOptions&) {
         // A directory record is stale; its damaged header still fails the rewrite.
         ZipBuilder z;
         z.add("a.txt", filler(10));
         z.add("dir/", {});
         a = archive_of(z);
         a.file[a.entries[1].local_header_offset] = 0;
       },
       "no local file header at offset 45"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Archive a = good;
    RewriteOptions options;
    c.change(a, options);
    auto run = run_rewrite(a, options);
    ASSERT_FALSE(run->outcome->ok());
    EXPECT_EQ(run->outcome->error().message, c.error);
  }
}

TEST(Align, RewriteDescriptorShortOfFourBytes) {
  ZipBuilder zip;
  zip.add("a.txt", filler(10));
  const size_t d = zip.add("d.txt", filler(10), 0, {}, 8, false) + 10;
  Archive a = archive_of(zip);
  auto run = run_rewrite(a, {.entries_end = d + 3});
  ASSERT_FALSE(run->outcome->ok());
  EXPECT_EQ(run->outcome->error().message, "entry d.txt overruns the entries section");
}

TEST(Align, RewriteOutputErrors) {
  ZipBuilder zip;
  zip.add("a.bin", filler(3 * kChunkSize + 5));
  zip.add("b.bin", filler(100));
  Archive a = archive_of(zip);
  {
    test::TempDir dir;
    test::write_file(dir.file("ro"), "");
    const int ro = ::open(dir.file("ro").c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    auto run = run_rewrite(a, {.output_fd = ro});
    ::close(ro);
    ASSERT_FALSE(run->outcome->ok());
    EXPECT_EQ(run->outcome->error().message, "rewrite: Invalid argument (os error 22)");
  }
  // A file that can be sized but refuses every write: the writer fails on its first job,
  // keeps returning buffers, and every producer still runs out of chunks.
  for (size_t threads : {1, 4, 16}) {
    SCOPED_TRACE(threads);
    const int sealed = ::memfd_create("sealed", MFD_ALLOW_SEALING);
    ASSERT_GE(sealed, 0);
    ASSERT_EQ(::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
    auto run = run_rewrite(a, {.threads = threads, .output_fd = sealed});
    ::close(sealed);
    ASSERT_FALSE(run->outcome->ok());
    EXPECT_EQ(run->outcome->error().message, "rewrite: Operation not permitted (os error 1)");
  }
}

// An archive of several MiB with many entries of every kind, seeded.
ZipBuilder mixed_archive(uint32_t seed, bool big_stale) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  ZipBuilder zip;
  zip.append_raw(filler(pick(300), seed));
  for (int i = 0; i < 400; ++i) {
    if (pick(20) == 0) zip.append_raw(filler(pick(5000), seed + i));  // a gap
    if (big_stale && i == 150) zip.add("META-INF/BIG.RSA", filler(3 * kChunkSize + 77, seed));
    const std::string n = std::to_string(i);
    Bytes extra;
    if (pick(3) == 0) extra = test::from_hex("3412 0300 aabbcc");
    if (pick(8) == 0) extra = test::from_hex("35d9 0200 0004 0000 0000");
    if (pick(10) == 0) {  // 7 and 65535: no multiple of 4; 24576: none of a library's 16384
      const char* kOdd[] = {"35d9 0200 0700", "35d9 0200 0060", "35d9 0200 ffff"};
      extra = test::from_hex(kOdd[pick(3)]);
    }
    if (pick(12) == 0) extra.insert(extra.end(), {0x01, 0x02});  // a short tail
    zip.pad_to(zip.size() + pick(4));
    switch (pick(10)) {
      case 0: {  // really deflated (as stored blocks), so tools can check the CRC
        Bytes raw = filler(pick(60000), seed * 7 + i);
        Bytes deflated = {0x01};
        test::put_le(deflated, raw.size(), 2);
        test::put_le(deflated, ~raw.size(), 2);
        deflated.insert(deflated.end(), raw.begin(), raw.end());
        zip.add("res/c" + n + ".xml", deflated, 8, extra);
        zip.entries().back().crc = ZipBuilder::crc32(raw);
        zip.entries().back().uncompressed_size = static_cast<uint32_t>(raw.size());
        break;
      }
      case 1:
        zip.add("lib/arm64-v8a/lib" + n + ".so", filler(pick(200000), seed + i), 0, extra);
        break;
      case 2:
        zip.add("dir" + n + "/", {});
        break;
      case 3:
        zip.add("META-INF/K" + n + ".SF", filler(pick(3000), seed + i));
        break;
      case 4:
        zip.add("res/d" + n + ".bin", filler(pick(20000), seed + i), 0, extra, 8, pick(2) == 0);
        break;
      default:
        zip.add("res/raw/f" + n + ".bin", filler(pick(30000), seed + i), 0, extra);
        break;
    }
    if (i == 200) zip.add("stamp-cert-sha256", filler(32, seed));
    if (i == 300) zip.add("pinlist.meta", filler(100, seed));
  }
  zip.append_raw(filler(pick(3000), seed + 1));
  return zip;
}

TEST(Align, RewriteDigestsMatchTheWrittenBytes) {
  const bool have_zipalign = test::have_command("zipalign");
  struct Case {
    uint32_t seed;
    bool big_stale;
    size_t threads;
    DigestAlgorithm algorithm;
  };
  const Case kCases[] = {
      {1, false, 1, kSha256}, {1, false, 3, kSha256}, {1, false, 8, kSha256},
      {2, true, 1, kSha256},  {2, true, 3, kSha512},  {2, true, 8, kSha256},
  };
  Bytes previous;
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        fmt::format("seed {} threads {} sha{}", c.seed, c.threads, c.algorithm.output_len * 8));
    Archive a = archive_of(mixed_archive(c.seed, c.big_stale));
    ASSERT_GT(a.entries_end, 5 * kChunkSize);
    auto run = run_rewrite(a, {.threads = c.threads, .algorithm = c.algorithm});
    ASSERT_TRUE(run->outcome->ok()) << run->outcome->error().message;
    const RewriteOutcome& o = run->value();
    const Bytes& w = run->written;
    EXPECT_EQ(o.entries_end, w.size());
    EXPECT_EQ(o.chunk_count,
              (w.size() + o.pad) / kChunkSize + ((w.size() + o.pad) % kChunkSize != 0));
    EXPECT_EQ(o.entry_digests, expected_chunk_digests(w, c.algorithm));
    // The content digest finished from the outcome equals one computed over the output.
    const Bytes eocd = ZipBuilder::eocd(7, 1, 2, "comment");  // as found: rewritten by both
    const ThreadsPerApk digest_threads = [] { return size_t{4}; };
    const ContentDigest computed =
        compute_content_digest(w, o.entries_end, o.central_directory, eocd, o.entry_count,
                               c.algorithm, digest_threads, {});
    const ContentDigest finished =
        finish_content_digest(o.entry_digests, o.chunk_count, o.entries_end, o.central_directory,
                              o.entry_count, eocd, c.algorithm);
    EXPECT_EQ(test::to_hex(finished.digest), test::to_hex(computed.digest));
    EXPECT_EQ(finished.eocd, computed.eocd);
    EXPECT_EQ(finished.pad, o.pad);
    EXPECT_EQ(finished.block_offset, o.entries_end + o.pad);
    if (c.threads == 1)
      previous = w;
    else
      EXPECT_EQ(w, previous);  // the same bytes whatever the producer count
    EXPECT_EQ(direct_reads(o.stats_line) > 0, c.big_stale) << o.stats_line;

    // Every stored entry of the output is aligned, by our checks and by zipalign.
    Archive out;
    out.file = test::read_file(run->zip_path());
    out.cd = o.central_directory;
    out.entries_end = o.entries_end;
    auto parsed = parse_central_directory(out.cd);
    ASSERT_TRUE(parsed.ok());
    out.entries = parsed.value().entries;
    auto quick = quick_alignment_check(out.entries, out.cd, out.file, out.entries_end, 16384);
    ASSERT_TRUE(quick.ok()) << quick.error().message;
    EXPECT_FALSE(quick.value());
    auto full = scan_and_check(out, 16384);
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_TRUE(full.value().empty()) << full.value()[0].name;
    if (have_zipalign) {
      auto r = test::run_command("zipalign -c -p 4 " + test::shell_quote(run->zip_path()));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    expect_zipfile_reads(run->zip_path());
  }
  // The input itself is misaligned, or the test proves nothing.
  Archive input = archive_of(mixed_archive(1, false));
  auto before = scan_and_check(input, 16384);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before.value().empty());
  if (have_zipalign) {
    test::TempDir dir;
    test::write_file(dir.file("in.zip"), input.file);
    EXPECT_NE(test::run_command("zipalign -c -p 4 " + test::shell_quote(dir.file("in.zip"))).status,
              0);
  }
}

}  // namespace
}  // namespace brelvantix
