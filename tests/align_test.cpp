#include "align.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "test_util.h"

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

TEST(Align, LossyUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                        // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
  };
  for (const Case& c : kCases) EXPECT_EQ(lossy_utf8(view_of(c.in)), c.out) << test::to_hex(view_of(c.in));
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
      {"header outside", {171, 0}, 200, {}, "local file header at 171 lies outside the entries section"},
      {"shared offset", {40, 0, 40}, 200, {}, "two Central Directory entries share local header offset 40"},
      // In sorted order the first bad index decides; bounds before duplicates.
      {"shared and outside", {190, 190, 40, 40}, 200, {},
       "two Central Directory entries share local header offset 40"},
      {"outside shared", {190, 190}, 200, {}, "local file header at 190 lies outside the entries section"},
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
  entries[3].local_header_offset = 0;  // shares with 1: found, named by offset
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
      {"all aligned", [](ZipBuilder& z) {
         add_at(z, "a.txt", 4, true);
         add_at(z, "lib/x.so", 16384, true);
         add_at(z, "b.bin", 4, true);
       }, 16384, false, {}},
      {"first stored misaligned", [](ZipBuilder& z) { add_at(z, "a.txt", 4, false); }, 16384, true,
       {"a.txt"}},
      {"so needs page", [](ZipBuilder& z) { add_at(z, "lib/x.so", 4096, true); }, 16384, true,
       {"lib/x.so"}},
      {"so page off", [](ZipBuilder& z) { add_at(z, "lib/x.so", 4, true); }, 0, false, {}},
      {"upper-case SO", [](ZipBuilder& z) { add_at(z, "lib/x.SO", 4, true); }, 16384, false, {}},
      {"bare .so", [](ZipBuilder& z) { add_at(z, ".so", 4, true); }, 16384, true, {".so"}},
      {"compressed skipped", [](ZipBuilder& z) {
         add_at(z, "c.dex", 4, false, 8);
         add_at(z, "lib/y.so", 4, false, 8);
       }, 16384, false, {}},
      {"directory skipped", [](ZipBuilder& z) { add_at(z, "assets/", 4, false, 0, 0); }, 16384,
       false, {}},
      {"seventeenth stored misaligned", [](ZipBuilder& z) {
         for (int i = 0; i < 16; ++i) {
           add_at(z, "c" + std::to_string(i) + ".dex", 4, false, 8);  // compressed: not counted
           add_at(z, "s" + std::to_string(i), 4, true);
         }
         add_at(z, "late.bin", 4, false);
         add_at(z, "later.bin", 4, false);
       }, 16384, false, {"late.bin", "later.bin"}},
      {"alignment record asks more than the rule", [](ZipBuilder& z) {
         const Bytes extra = test::from_hex("35d9 0200 0010");  // 4096
         z.place_data_at(5, extra.size(), 4, 0);
         if ((z.size() + 30 + 5 + extra.size()) % 4096 == 0) z.pad_to(z.size() + 4);
         z.add("x.bin", filler(10), 0, extra);
       }, 16384, false, {}},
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
      const CentralDirectoryEntry* e = nullptr;
      for (const auto& x : a.entries)
        if (a.cd.size() >= x.name_end && std::string(a.cd.begin() + x.name_start, a.cd.begin() + x.name_end) == m.name) e = &x;
      ASSERT_NE(e, nullptr);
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
  quick = quick_alignment_check(damaged.entries, damaged.cd, damaged.file, damaged.entries_end, 16384);
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error().message,
            fmt::format("no local file header at offset {}", b.entries[1].local_header_offset));
  quick = quick_alignment_check(b.entries, b.cd, b.file, b.entries[1].local_header_offset + 29, 16384);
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
  for (uint64_t start : {kChunkSize - 29, 2 * kChunkSize - 30, 3 * kChunkSize - 1, 4 * kChunkSize}) {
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
    scan_chunk_headers(scan, start, ByteView(a.file).subspan(start, std::min(kChunkSize, a.entries_end - start)));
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
       [&](Archive& a) { store_u16le(a.file.data() + second + 26, 3 + 60); }, nullptr,
       "local file header of b\xef\xbf\xbd.dex overruns the next entry"},
      {"extra field overruns the next entry",
       [&](Archive& a) { store_u16le(a.file.data() + second + 28, 1000); }, nullptr,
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
  scan_chunk_headers(scan, kChunkSize, ByteView(a.file).subspan(kChunkSize, a.entries_end - kChunkSize));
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

// ---- The channel ----

TEST(Align, ChannelEndsWhenAllSendersAreGone) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> clone = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_TRUE(clone.send(2));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  clone.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Align, ChannelSendFailsWithoutReceiver) {
  auto channel = make_channel<Bytes>();
  Sender<Bytes> tx = channel.first;
  { Receiver<Bytes> gone = std::move(channel.second); }
  EXPECT_FALSE(tx.send(Bytes(3)));
}

TEST(Align, ChannelManySenders) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kSenders = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(sender.send(s * kEach + i));
    });
  }
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), size_t{kSenders * kEach});
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace brelvantix
