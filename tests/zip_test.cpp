#include "zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace brelvantix {
namespace {

using test::ZipBuilder;

ZipBuilder::Entry central_entry(const std::string& name) {
  ZipBuilder::Entry e;
  e.name = name;
  return e;
}

TEST(Zip, EntryClasses) {
  struct Case {
    std::string name;
    EntryClass expected;
  };
  const Case kCases[] = {
      {"", EntryClass::Keep},
      {"classes.dex", EntryClass::Keep},
      {"META-INF/MANIFEST.MF", EntryClass::Stale},
      {"META-INF/manifest.mf", EntryClass::Stale},
      {"META-INF/CERT.SF", EntryClass::Stale},
      {"META-INF/CERT.RSA", EntryClass::Stale},
      {"META-INF/KEY.DSA", EntryClass::Stale},
      {"META-INF/KEY.EC", EntryClass::Stale},
      {"META-INF/SIG-X", EntryClass::Stale},
      {"META-INF/sig-", EntryClass::Stale},
      {"META-INF/.ec", EntryClass::Stale},
      {"META-INF/.Sf", EntryClass::Stale},
      {"META-INF/MANIFEST.MF.bak", EntryClass::Keep},
      {"META-INF/services/x.SF", EntryClass::Keep},
      {"META-INF/", EntryClass::Stale},
      {"META-INF/CERT.SFX", EntryClass::Keep},
      {"META-INF/xsig-", EntryClass::Keep},
      {"META-INF/com/android/build/gradle/app-metadata.properties", EntryClass::Keep},
      {"meta-inf/MANIFEST.MF", EntryClass::Keep},
      {"META-INF/sub/CERT.SF", EntryClass::Keep},
      {"META-INF/stamp-cert-sha256", EntryClass::Keep},
      {"assets/", EntryClass::Stale},
      {"/", EntryClass::Stale},
      {"stamp-cert-sha256", EntryClass::StaleSkipped},
      {"pinlist.meta", EntryClass::StaleSkipped},
      {"Stamp-cert-sha256", EntryClass::Keep},
      {"assets/pinlist.meta", EntryClass::Keep},
      {"stamp-cert-sha256.txt", EntryClass::Keep},
      {"pinlist.meta/", EntryClass::Stale},
      {"lib/arm64-v8a/libx.so", EntryClass::Keep},
  };
  ZipBuilder zip;
  for (const Case& c : kCases) zip.add_central_only(central_entry(c.name));
  const Bytes cd = zip.central_directory();
  auto parsed = parse_central_directory(cd);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const CentralDirectory& dir = parsed.value();
  ASSERT_EQ(dir.entries.size(), std::size(kCases));
  ASSERT_EQ(dir.classes.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const CentralDirectoryEntry& e = dir.entries[i];
    std::string name(cd.begin() + static_cast<ptrdiff_t>(e.name_start),
                     cd.begin() + static_cast<ptrdiff_t>(e.name_end));
    EXPECT_EQ(name, kCases[i].name);
    EXPECT_EQ(static_cast<int>(dir.classes[i]), static_cast<int>(kCases[i].expected))
        << kCases[i].name;
  }
}

TEST(Zip, EntryFields) {
  ZipBuilder zip;
  ZipBuilder::Entry first = central_entry("a.txt");
  first.method = 8;
  first.flags = 0x0808;
  first.local_offset = 0x89abcdefu;
  first.compressed_size = 0xfedcba98u;
  first.central_extra = test::from_hex("fecaaabbccdd");
  zip.add_central_only(first);
  zip.add_central_only(central_entry("bb"));
  Bytes cd = zip.central_directory();
  // Give the first record a 3-byte comment, so every one of n, m and k counts.
  const size_t first_len = 46 + 5 + 6;
  cd[32] = 3;
  cd.insert(cd.begin() + first_len, {'x', 'y', 'z'});
  auto parsed = parse_central_directory(cd);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& entries = parsed.value().entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record_start, 0u);
  EXPECT_EQ(entries[0].record_end, first_len + 3);
  EXPECT_EQ(entries[0].name_start, 46u);
  EXPECT_EQ(entries[0].name_end, 51u);
  EXPECT_EQ(entries[0].local_header_offset, 0x89abcdefu);
  EXPECT_EQ(entries[0].compressed_size, 0xfedcba98u);
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].flags, 0x0808);
  EXPECT_EQ(entries[1].record_start, first_len + 3);
  EXPECT_EQ(entries[1].record_end, cd.size());
  EXPECT_EQ(entries[1].name_start, first_len + 3 + 46);
  EXPECT_EQ(entries[1].name_end, first_len + 3 + 48);
}

TEST(Zip, MalformedCentralDirectory) {
  ZipBuilder zip;
  zip.add_central_only(central_entry("first"));
  zip.add_central_only(central_entry("second.bin"));
  const Bytes good = zip.central_directory();
  const size_t second = 46 + 5;

  struct Case {
    const char* name;
    Bytes cd;
    const char* error;
  };
  Bytes bad_first = good;
  bad_first[0] ^= 1;
  Bytes bad_second = good;
  bad_second[second + 3] = 0x03;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0x50, 0x4b, 0x01, 0x02});
  Bytes overrun = good;
  overrun[second + 30] = 1;  // one byte of extra field that is not there
  Bytes overrun_max = good;
  overrun_max[second + 28] = overrun_max[second + 29] = 0xff;
  overrun_max[second + 30] = overrun_max[second + 31] = 0xff;
  overrun_max[second + 32] = overrun_max[second + 33] = 0xff;
  Bytes short_second(good.begin(), good.begin() + second + 45);
  Bytes two_trailing = good;
  two_trailing.insert(two_trailing.end(), {0x50, 0x4b});
  Bytes first_max = good;
  first_max[28] = first_max[29] = first_max[30] = first_max[31] = 0xff;
  first_max[32] = first_max[33] = 0xff;
  Bytes local_signature = good;
  local_signature[second + 2] = 0x03;
  local_signature[second + 3] = 0x04;
  const Case kCases[] = {
      {"damaged first signature", bad_first, "malformed Central Directory entry at offset 0"},
      {"damaged second signature", bad_second, "malformed Central Directory entry at offset 51"},
      {"trailing bytes", trailing, "malformed Central Directory entry at offset 107"},
      {"second record 45 bytes", short_second, "malformed Central Directory entry at offset 51"},
      {"extra field overruns", overrun,
       "Central Directory entry at offset 51 overruns the directory"},
      {"all lengths 0xffff", overrun_max,
       "Central Directory entry at offset 51 overruns the directory"},
      {"two trailing bytes", two_trailing, "malformed Central Directory entry at offset 107"},
      {"first record's lengths all 0xffff", first_max,
       "Central Directory entry at offset 0 overruns the directory"},
      {"local header signature", local_signature, "malformed Central Directory entry at offset 51"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_central_directory(c.cd);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.error);
  }

  auto empty = parse_central_directory({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().entries.empty());
  EXPECT_TRUE(empty.value().classes.empty());
  for (size_t len = 1; len < 46; ++len) {
    auto parsed = parse_central_directory(ByteView(good).first(len));
    ASSERT_FALSE(parsed.ok()) << len;
    EXPECT_EQ(parsed.error().message, "malformed Central Directory entry at offset 0") << len;
  }
  // Offsets count from the start of the directory bytes given, not of the buffer around them.
  Bytes in_file(1000, 0xee);
  in_file.insert(in_file.end(), bad_second.begin(), bad_second.end());
  auto in_file_parsed = parse_central_directory(ByteView(in_file).subspan(1000));
  ASSERT_FALSE(in_file_parsed.ok());
  EXPECT_EQ(in_file_parsed.error().message, "malformed Central Directory entry at offset 51");
  // A record that ends exactly at the end of the directory is complete; one byte less is not.
  ASSERT_TRUE(parse_central_directory(good).ok());
  auto cut = parse_central_directory(ByteView(good).first(good.size() - 1));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "Central Directory entry at offset 51 overruns the directory");
}

TEST(Zip, ReadLocalHeader) {
  ZipBuilder zip;
  zip.append_raw(Bytes(7, 0xee));
  zip.add("name.txt", test::bytes_of("data"), 0, Bytes(3, 0));
  const Bytes input = zip.finish();
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();

  struct Case {
    const char* name;
    uint64_t offset;
    const char* error;  // nullptr: the header of "name.txt" with 3 extra bytes
  };
  const std::string past_end_at = "read local file header at ";
  const std::string end_msg = ": read past end of buffer";
  const std::string at_29 = past_end_at + std::to_string(input.size() - 29) + end_msg;
  const std::string at_size = past_end_at + std::to_string(input.size()) + end_msg;
  const std::string at_size_1 = past_end_at + std::to_string(input.size() + 1) + end_msg;
  const std::string at_max = past_end_at + std::to_string(kMax) + end_msg;
  const std::string at_max_29 = past_end_at + std::to_string(kMax - 29) + end_msg;
  const std::string at_max_30 = past_end_at + std::to_string(kMax - 30) + end_msg;
  const Case kCases[] = {
      {"valid", 7, nullptr},
      {"no signature", 0, "no local file header at offset 0"},
      {"one byte off", 8, "no local file header at offset 8"},
      {"29 bytes before the end", input.size() - 29, at_29.c_str()},
      {"one past the end", input.size() + 1, at_size_1.c_str()},
      {"at the end", input.size(), at_size.c_str()},
      {"largest offset", kMax, at_max.c_str()},
      {"largest offset - 29", kMax - 29, at_max_29.c_str()},
      {"largest offset - 30", kMax - 30, at_max_30.c_str()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lengths = read_local_header(input, c.offset);
    if (c.error == nullptr) {
      ASSERT_TRUE(lengths.ok()) << lengths.error().message;
      EXPECT_EQ(lengths.value(), 8u | 3u << 16);
    } else {
      ASSERT_FALSE(lengths.ok());
      EXPECT_EQ(lengths.error().message, c.error);
    }
  }
  // A header whose 30 fixed bytes end exactly at the end of the input is readable.
  Bytes header_only(input.begin() + 7, input.begin() + 37);
  auto at_end = read_local_header(header_only, 0);
  ASSERT_TRUE(at_end.ok()) << at_end.error().message;
}

TEST(Zip, ReadBufferAt) {
  const Bytes input = test::from_hex("00112233445566778899");
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t offset;
    size_t len;
    bool ok;
  };
  const Case kCases[] = {
      {0, 10, true},  {6, 4, true},     {10, 0, true},        {7, 4, false},
      {11, 0, false}, {kMax, 1, false}, {kMax - 1, 2, false}, {kMax, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
    Bytes out(c.len, 0xaa);
    Status status = read_buffer_at(input, c.offset, out);
    if (c.ok) {
      ASSERT_TRUE(status.ok()) << status.error().message;
      EXPECT_EQ(out, Bytes(input.begin() + static_cast<ptrdiff_t>(c.offset),
                           input.begin() + static_cast<ptrdiff_t>(c.offset + c.len)));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, "read past end of buffer");
    }
  }
}

TEST(Zip, MakeEocdCopies) {
  const Bytes found = ZipBuilder::eocd(7, 0x1234, 0x55667788, "hi there");
  struct Case {
    uint64_t entries_end;
    uint64_t pad;
    uint64_t block_offset;
  };
  const Case kCases[] = {
      {0, 0, 0},
      {1, 4095, 4096},
      {4095, 1, 4096},
      {4096, 0, 4096},
      {4097, 4095, 8192},
      {0x12345000, 0, 0x12345000},
      {0x100000001ull, 4095, 0x100001000ull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries_end);
    EocdCopies copies = make_eocd_copies(c.entries_end, 0xabcdef01, found, 0x10002);
    EXPECT_EQ(copies.pad, c.pad);
    EXPECT_EQ(copies.block_offset, c.block_offset);
    // Counts are u16 and the size u32: only their low bits reach the record.
    Bytes expected = ZipBuilder::eocd(2, 0xabcdef01, 0x55667788, "hi there");
    EXPECT_EQ(copies.eocd, expected);
    test::set_le(expected, 16, c.block_offset, 4);
    EXPECT_EQ(copies.digest_eocd, expected);
  }
}

}  // namespace
}  // namespace brelvantix
