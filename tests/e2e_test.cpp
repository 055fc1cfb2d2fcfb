// End-to-end runs of the built tool on APKs made here, checked by apksigner, zipalign
// and our own reading of the result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_util.h"
#include "signing_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace signing_test;
using child_test::ChildResult;
using child_test::concat_args;
using child_test::failure;
using child_test::run_tool_child;
using child_test::temp_files_in;
using test::ZipBuilder;

class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
  }
  bool have_verifiers() const {
    return test::have_command("apksigner") && test::have_command("zipalign");
  }
  test::TempDir dir_;
};

struct Expect {
  bool v2 = true;
  bool v3 = true;
  bool aligned_output = true;  // zipalign -c must pass
  uint64_t removed = 0;
};

// Checks one signed output against its report line and the verifiers.
void check_signed(const std::string& output, const ReportLine& r, const Key& key, const Expect& e,
                  bool verifiers) {
  test::Bytes file = test::read_file(output);
  SignedLayout layout = read_signed_layout(file);
  EXPECT_EQ(r.key, key.description);
  EXPECT_EQ(r.entries_end + r.pad, layout.block_offset);
  EXPECT_EQ(r.block, layout.block_size);
  EXPECT_EQ(r.cd, layout.cd_size);
  EXPECT_EQ(r.entries, layout.entry_count);
  EXPECT_EQ(r.removed, e.removed);
  std::vector<uint32_t> ids;
  if (e.v2) ids.push_back(kV2);
  if (e.v3) ids.push_back(kV3);
  std::vector<uint32_t> found = layout.pair_ids;
  if (!found.empty() && found.back() == kPadding) found.pop_back();
  EXPECT_EQ(found, ids);
  if (!verifiers) return;
  Verdict v = apksigner_verify(output, e.v2 ? 24 : 28);
  EXPECT_TRUE(v.verifies) << v.text;
  EXPECT_EQ(v.v2, e.v2) << v.text;
  EXPECT_EQ(v.v3, e.v3) << v.text;
  if (e.aligned_output) {
    EXPECT_TRUE(zipalign_ok(output));
  }
}

TEST_F(E2e, WaysThroughThePipeline) {
  struct Case {
    const char* name;
    const char* apk_args;
    const Key& key;
    std::vector<std::string> tool_args;
    bool to_out;
    const char* label_prefix;
    Expect expect;
  };
  const Case kCases[] = {
      {"in place, aligned, directory and v1 files",
       "--align --dir --v1",
       kRsa2048,
       {},
       false,
       "aligned",
       {true, true, true, 4}},
      {"--out, RSA 4096", "--align", kRsa4096, {}, true, "aligned", {}},
      {"in place, zipalign off, unaligned input",
       "",
       kEc256,
       {"--zipalign", "false"},
       false,
       "not checked",
       {true, true, false, 0}},
      {"--out, zipalign off, v1 files",
       "--v1",
       kRsa2048,
       {"--zipalign", "false"},
       true,
       "not checked",
       {true, true, false, 3}},
      {"--out, always",
       "--align --dir",
       kRsa2048,
       {"--zipalign", "always"},
       true,
       "rewritten unconditionally (1 entries dropped; ",
       {true, true, true, 1}},
      {"in place, always",
       "--align",
       kEc256,
       {"--zipalign", "always"},
       false,
       "rewritten unconditionally (0 entries dropped; ",
       {}},
      {"in place, v2 only",
       "--align",
       kRsa2048,
       {"--v3-signing-enabled", "false"},
       false,
       "aligned",
       {true, false, true, 0}},
      {"--out, v3 only",
       "--align",
       kEc256,
       {"--v2-signing-enabled", "false"},
       true,
       "aligned",
       {false, true, true, 0}},
      {"in place, first stored entry misaligned",
       "--align --misalign 0",
       kRsa2048,
       {},
       false,
       "realigned (misaligned within the first stored entries; 0 entries dropped; ",
       {}},
      {"--out, unaligned input",
       "--v1",
       kRsa4096,
       {},
       true,
       "realigned (misaligned within the first stored entries; 3 entries dropped; ",
       {true, true, true, 3}},
      {"--out, a late stored entry misaligned",
       "--align --so 20 --so-size 100 --misalign 18",
       kRsa2048,
       {},
       true,
       "realigned (1 misaligned, e.g. lib/arm64-v8a/lib018.so data at ",
       {}},
      {"in place, a late stored entry misaligned",
       "--align --so 20 --so-size 100 --misalign 17",
       kEc256,
       {},
       false,
       "realigned (1 misaligned, e.g. lib/arm64-v8a/lib017.so data at ",
       {}},
  };
  const bool verifiers = have_verifiers();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string input = dir.file("app.apk");
    make_apk(input, c.apk_args);
    test::Bytes original = test::read_file(input);
    std::string output = c.to_out ? dir.file("signed.apk") : input;
    std::vector<std::string> args =
        concat_args(concat_args(key_args(c.key), {"--timing"}), c.tool_args);
    if (c.to_out) args = concat_args(args, {"--out", output});
    args.push_back(input);
    ChildResult run = run_tool_child(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 8u) << run.err;
    std::optional<ReportLine> r = parse_report_line(lines[0]);
    ASSERT_TRUE(r) << lines[0];
    expect_phase_rows(lines, 1);
    EXPECT_EQ(r->path, input);
    EXPECT_EQ(r->file_len, original.size());
    EXPECT_FALSE(r->old_block);
    EXPECT_EQ(r->zipalign.rfind(c.label_prefix, 0), 0u) << r->zipalign;
    EXPECT_EQ(r->destination, c.to_out ? " to " + output : std::string(" in place"));
    EXPECT_EQ(fs::file_size(output), r->entries_end + r->written);
    bool kept_entries = r->zipalign == "aligned" || r->zipalign == "not checked";
    if (!c.to_out && kept_entries && r->removed == 0) {
      // Only the padding and the block are new; nothing else changes in length.
      EXPECT_EQ(fs::file_size(output), original.size() + r->pad + r->block);
    }
    if (c.to_out) {
      EXPECT_EQ(test::read_file(input), original) << "the input is left alone";
    }
    check_signed(output, *r, c.key, c.expect, verifiers);
    EXPECT_EQ(temp_files_in(dir.path()), 0u);
    if (std::string(c.label_prefix).find("e.g.") != std::string::npos) {
      EXPECT_NE(r->zipalign.find(" needs 16384; 0 entries dropped; "), std::string::npos);
    }
  }
}

TEST_F(E2e, ResigningInPlace) {
  std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align --v1");
  const bool verifiers = have_verifiers();
  struct Step {
    const Key& key;
    bool only_t1;  // same length, same central directory and EOCD
    bool grows;
  };
  const Step kSteps[] = {
      {kRsa2048, false, true},   // first signing: the tail is new
      {kRsa2048, true, false},   // same key: only padding and block
      {kEc256, true, false},     // the block still fits one page
      {kRsa4096, false, true},   // two pages now
      {kRsa2048, false, false},  // back to one page: truncated
  };
  uint64_t previous_len = fs::file_size(apk);
  test::Bytes after_first;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& s = kSteps[i];
    SCOPED_TRACE(i);
    ChildResult run = run_tool_child(concat_args(key_args(s.key), {"--timing", apk}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::optional<ReportLine> r = parse_report_line(lines_of(run.err)[0]);
    ASSERT_TRUE(r) << run.err;
    EXPECT_EQ(r->file_len, previous_len);
    EXPECT_EQ(r->old_block.has_value(), i > 0);
    uint64_t len = fs::file_size(apk);
    if (s.only_t1) {
      EXPECT_EQ(r->written, r->pad + r->block);
      EXPECT_EQ(len, previous_len);
      EXPECT_EQ(r->old_block->second, r->entries_end);
    } else {
      EXPECT_EQ(len, r->entries_end + r->written);
      EXPECT_EQ(len > previous_len, s.grows);
    }
    check_signed(apk, *r, s.key, {true, true, true, i == 0 ? 3u : 0u}, verifiers);
    if (i == 0) after_first = test::read_file(apk);
    if (i == 1) {
      EXPECT_EQ(test::read_file(apk), after_first) << "RSA signing is deterministic";
    }
    previous_len = len;
  }
}

TEST_F(E2e, SeveralInputsToOutDir) {
  const char* kApks[][2] = {
      {"a.apk", "--align --seed 1"},
      {"b.apk", "--seed 2"},
      {"c.apk", "--align --misalign 0 --seed 3"},
      {"d.apk", "--align --v1 --seed 4"},
  };
  std::vector<std::string> inputs;
  for (const auto& apk : kApks) {
    make_apk(dir_.file(apk[0]), apk[1]);
    inputs.push_back(dir_.file(apk[0]));
  }
  std::string out_dir = dir_.file("signed");
  ChildResult run = run_tool_child(concat_args(
      concat_args(key_args(kRsa2048), {"--timing", "-j", "3", "--out-dir", out_dir}), inputs));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 4 * 7 + 1u) << run.err;
  const bool verifiers = have_verifiers();
  for (size_t i = 0; i < std::size(kApks); ++i) {
    std::optional<ReportLine> r = parse_report_line(lines[i * 7]);
    ASSERT_TRUE(r) << lines[i * 7];
    EXPECT_EQ(r->path, dir_.file(kApks[i][0])) << "reports come in input order";
    std::string output = out_dir + "/" + kApks[i][0];
    EXPECT_EQ(r->destination, " to " + output);
    expect_phase_rows(lines, i * 7 + 1);
    check_signed(output, *r, kRsa2048, {true, true, true, i == 3 ? 3u : 0u}, verifiers);
  }
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"(brelvantix: 4 APK\(s\), 0 failed \| keys \d+\.\d{3} ms \| )"
                               R"(3 job\(s\) × \d+ thread\(s\) \| wall \d+\.\d{3} ms)")))
      << lines.back();
  EXPECT_EQ(temp_files_in(out_dir), 0u);
}

TEST_F(E2e, LargeApk) {
  // ~30 MiB, about a thousand entries: several digest chunks and threads.
  std::string apk = dir_.file("big.apk");
  make_apk(apk,
           "--align --dir --v1 --resources 990 --resource-size 3000 --so 6 --so-size 3500000 "
           "--assets 3 --asset-size 2500000");
  ASSERT_GT(fs::file_size(apk), 25u << 20);
  const bool verifiers = have_verifiers();
  std::string copy = dir_.file("copy.apk");
  fs::copy_file(apk, copy);

  ChildResult in_place = run_tool_child(concat_args(key_args(kRsa2048), {"--timing", apk}));
  ASSERT_EQ(in_place.status, 0) << in_place.err;
  std::optional<ReportLine> r = parse_report_line(lines_of(in_place.err)[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->zipalign, "aligned");
  check_signed(apk, *r, kRsa2048, {true, true, true, 4}, verifiers);

  std::string out = dir_.file("realigned.apk");
  ChildResult always =
      run_tool_child(concat_args(key_args(kRsa4096), {"--timing", "--zipalign", "always",
                                                      "--threads", "3", "--out", out, copy}));
  ASSERT_EQ(always.status, 0) << always.err;
  std::optional<ReportLine> a = parse_report_line(lines_of(always.err)[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->threads, 3u);
  EXPECT_EQ(fs::file_size(out), a->entries_end + a->written);
  check_signed(out, *a, kRsa4096, {true, true, true, 4}, verifiers);
}

// Every stored, non-directory entry of a signed archive: where its data starts (from its
// local header) and the alignment it needs, 16384 for a name ending in ".so", else 4.
struct StoredData {
  std::string name;
  uint64_t offset = 0;
  uint64_t alignment = 0;
};

std::vector<StoredData> stored_data(const test::Bytes& file) {
  const SignedLayout layout = read_signed_layout(file);
  std::vector<StoredData> out;
  for (uint64_t at = layout.cd_offset; at + 46 <= layout.cd_offset + layout.cd_size;) {
    EXPECT_EQ(test::get_le(file, at, 4), 0x02014b50u) << at;
    const uint64_t method = test::get_le(file, at + 10, 2);
    const uint64_t name_len = test::get_le(file, at + 28, 2);
    const uint64_t header = test::get_le(file, at + 42, 4);
    const std::string name(file.begin() + at + 46, file.begin() + at + 46 + name_len);
    at += 46 + name_len + test::get_le(file, at + 30, 2) + test::get_le(file, at + 32, 2);
    if (method != 0 || name.ends_with('/')) continue;
    const uint64_t data =
        header + 30 + test::get_le(file, header + 26, 2) + test::get_le(file, header + 28, 2);
    out.push_back({name, data, name.ends_with(".so") ? 16384u : 4u});
  }
  return out;
}

TEST_F(E2e, OldAlignmentRecordsOffTheRule) {
  // Old alignment records asking for values that are no multiple of what the entry needs,
  // in an archive whose first entry is misaligned, so the entries are rewritten.
  ZipBuilder z;
  z.add("AndroidManifest.xml", test::random_bytes(10, 1));  // data at 49
  const char* kRecords[][2] = {
      {"assets/seven.bin", "35d9 0200 0700"},           // 7 on a stored entry that needs 4
      {"assets/seven2.bin", "35d9 0200 0700"},          // (wherever the rewrite puts it)
      {"lib/arm64-v8a/libodd.so", "35d9 0200 0060"},    // 24576 on a library at 16 KiB
      {"lib/arm64-v8a/libsmall.so", "35d9 0200 0020"},  // 8192
      {"res/raw/max.bin", "35d9 0200 ffff"},            // 65535
      {"assets/page.bin", "35d9 0200 0010"},            // 4096: a multiple, kept
  };
  for (const auto& [name, record] : kRecords) {
    z.pad_to(z.size() + 3);
    z.add(name, test::random_bytes(5000, static_cast<uint32_t>(z.size())), 0,
          test::from_hex(record));
  }
  const std::string apk = dir_.file("odd.apk");
  const std::string out = dir_.file("signed.apk");
  test::write_file(apk, z.finish());
  ChildResult run =
      run_tool_child(concat_args(key_args(kRsa2048), {"--timing", "--out", out, apk}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty());
  std::optional<ReportLine> r = parse_report_line(lines[0]);
  ASSERT_TRUE(r) << run.err;
  EXPECT_EQ(r->zipalign.rfind("realigned (misaligned within the first stored entries", 0), 0u)
      << r->zipalign;

  const std::vector<StoredData> stored = stored_data(test::read_file(out));
  ASSERT_EQ(stored.size(), std::size(kRecords) + 1);
  for (const StoredData& s : stored) {
    EXPECT_EQ(s.offset % s.alignment, 0u) << s.name << " data at " << s.offset;
    if (s.name == "assets/page.bin") {
      EXPECT_EQ(s.offset % 4096, 0u) << s.offset;
    }
  }
  if (test::have_command("zipalign")) {
    test::ProcessResult check = test::run_command("zipalign -c -v -p 4 " + test::shell_quote(out));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  check_signed(out, *r, kRsa2048, {}, have_verifiers());
}

// ---- Failures ----

test::Bytes concat(std::initializer_list<test::Bytes> parts) {
  test::Bytes out;
  for (const test::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

test::Bytes small_zip() {
  test::ZipBuilder z;
  z.add("a.txt", test::bytes_of("hello"));
  return z.finish();
}

TEST_F(E2e, RefusedArchives) {
  test::ZipBuilder two;
  two.add("a.txt", test::bytes_of("hello"));
  test::ZipBuilder::Entry twin = two.entries()[0];
  twin.name = "b.txt";
  two.add_central_only(twin);
  const test::Bytes shared = two.finish();
  const test::Bytes ok = small_zip();
  const test::Bytes zip64_locator =
      concat({test::Bytes(20, 0), test::from_hex("504b0607"), test::Bytes(16, 0),
              ZipBuilder::eocd_record(0, 0, 0, 0, 0, 40, 0)});
  struct Case {
    const char* name;
    test::Bytes bytes;
    std::string message;
  };
  const Case kCases[] = {
      {"empty file", {}, "file too small to be a ZIP"},
      {"21 bytes", test::Bytes(21, 0), "file too small to be a ZIP"},
      {"no record", test::Bytes(100, 7), "ZIP End of Central Directory record not found"},
      {"comment length one too long",
       concat({ZipBuilder::eocd_record(0, 0, 0, 0, 0, 0, 3), test::bytes_of("ab")}),
       "ZIP End of Central Directory record not found"},
      {"second disk", ZipBuilder::eocd_record(1, 0, 0, 0, 0, 0, 0),
       "multi-disk ZIP archives are not supported"},
      {"counts differ", ZipBuilder::eocd_record(0, 0, 1, 2, 0, 0, 0),
       "multi-disk ZIP archives are not supported"},
      {"zip64 count", ZipBuilder::eocd_record(0, 0, 0xffff, 0xffff, 0, 0, 0),
       "Zip64 archives are not supported"},
      {"zip64 offset", ZipBuilder::eocd_record(0, 0, 0, 0, 0, 0xffffffff, 0),
       "Zip64 archives are not supported"},
      {"zip64 locator", zip64_locator, "Zip64 archives are not supported (zip64 locator present)"},
      {"gap before the record",
       concat({test::Bytes(10, 0), ZipBuilder::eocd_record(0, 0, 0, 0, 0, 4, 0)}),
       "ZIP Central Directory is not immediately followed by the EOCD (cd_off=4 cd_size=0 "
       "eocd_off=10)"},
      {"broken central directory",
       concat({test::Bytes(10, 1), ZipBuilder::eocd_record(0, 0, 1, 1, 10, 0, 0)}),
       "malformed Central Directory entry at offset 0"},
      {"a record inside the comment that fits wins",
       concat({ZipBuilder::eocd_record(0, 0, 0, 0, 0, 0, 22),
               ZipBuilder::eocd_record(1, 0, 0, 0, 0, 0, 0)}),
       "multi-disk ZIP archives are not supported"},
      {"shared local header", shared, "two Central Directory entries share local header offset 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string apk = dir_.file("bad.apk");
    test::write_file(apk, c.bytes);
    ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {apk}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure(apk, c.message));
    EXPECT_EQ(test::read_file(apk), c.bytes) << "a failed job leaves its input untouched";
  }
  // Without the alignment check the shared header is no obstacle.
  std::string apk = dir_.file("shared.apk");
  test::write_file(apk, shared);
  ChildResult off = run_tool_child(concat_args(key_args(kRsa2048), {"--zipalign", "false", apk}));
  EXPECT_EQ(off.status, 0) << off.err;
  // An EOCD signature inside a real record's comment whose own comment length does not
  // fit is passed over.
  test::Bytes inner = ZipBuilder::eocd_record(1, 0, 0, 0, 0, 0, 5);
  test::Bytes with_comment = ok;
  with_comment[with_comment.size() - 2] = static_cast<uint8_t>(inner.size());
  with_comment.insert(with_comment.end(), inner.begin(), inner.end());
  test::write_file(apk, with_comment);
  ChildResult comment =
      run_tool_child(concat_args(key_args(kRsa2048), {"--out", dir_.file("c.apk"), apk}));
  EXPECT_EQ(comment.status, 0) << comment.err;
}

TEST_F(E2e, InputsThatCannotBeRead) {
  std::string dir_input = dir_.file("dir.apk");
  fs::create_directory(dir_input);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      {"missing, in place",
       {dir_.file("missing.apk")},
       dir_.file("missing.apk") + ": No such file or directory (os error 2)"},
      {"a directory, in place", {dir_input}, dir_input + ": Is a directory (os error 21)"},
      {"a directory, --out",
       {"--out", dir_.file("o.apk"), dir_input},
       dir_input + ": map: Is a directory (os error 21)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), c.args));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "brelvantix: error: " + c.message + "\nbrelvantix: error: 1 of 1 APK(s) failed\n");
  }
  EXPECT_FALSE(fs::exists(dir_.file("missing.apk"))) << "the input is never created";
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

TEST_F(E2e, TooManyEntries) {
  test::ZipBuilder z;
  z.add("a", test::bytes_of("x"));
  for (int i = 1; i < 65536; ++i) {
    test::ZipBuilder::Entry e = z.entries()[0];
    z.add_central_only(e);
  }
  std::string apk = dir_.file("many.apk");
  test::Bytes bytes = z.finish();
  test::write_file(apk, bytes);
  ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {"--zipalign", "false", apk}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failure(apk, "more than 65535 entries needs Zip64, which is not supported"));
  EXPECT_EQ(test::read_file(apk), bytes);
}

TEST_F(E2e, EmptyArchive) {
  std::string apk = dir_.file("empty.apk");
  test::write_file(apk, ZipBuilder::eocd_record(0, 0, 0, 0, 0, 0, 0));
  ChildResult run = run_tool_child(concat_args(key_args(kEc256), {"--timing", apk}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::optional<ReportLine> r = parse_report_line(lines_of(run.err)[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries_end, 0u);
  EXPECT_EQ(r->pad, 0u);
  EXPECT_EQ(fs::file_size(apk), 4096u + 22u);
  SignedLayout layout = read_signed_layout(test::read_file(apk));
  EXPECT_EQ(layout.block_offset, 0u);
}

TEST_F(E2e, KeyAndCertificateMismatch) {
  struct Case {
    const Key& key;
    const char* cert;
    const char* message;
  };
  const Case kCases[] = {
      {kRsa2048, "other2048",
       "generated RSA signature does not verify with the certificate's public key (key/cert "
       "mismatch?)"},
      {kEc256, "rsa2048",
       "generated ECDSA signature does not verify with the certificate's public key (key/cert "
       "mismatch?)"},
  };
  std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  test::Bytes original = test::read_file(apk);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cert);
    for (bool to_out : {false, true}) {
      std::vector<std::string> args = key_args(c.key, c.cert);
      if (to_out) args = concat_args(args, {"--out", dir_.file("out.apk")});
      args.push_back(apk);
      ChildResult run = run_tool_child(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, failure(apk, c.message));
      EXPECT_EQ(test::read_file(apk), original);
      EXPECT_FALSE(fs::exists(dir_.file("out.apk")));
      EXPECT_EQ(temp_files_in(dir_.path()), 0u) << "the temporary file is removed";
    }
  }
  // A realigning run fails the same way and leaves no temporary file either.
  ChildResult always =
      run_tool_child(concat_args(key_args(kRsa2048, "other2048"), {"--zipalign", "always", apk}));
  EXPECT_EQ(always.status, 1);
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  EXPECT_EQ(test::read_file(apk), original);
}

TEST_F(E2e, SomeInputsFail) {
  std::string good1 = dir_.file("good1.apk"), tiny = dir_.file("tiny.apk"),
              good2 = dir_.file("good2.apk"), missing = dir_.file("missing.apk");
  make_apk(good1, "--align --seed 5");
  make_apk(good2, "--align --seed 6");
  test::write_file(tiny, "PK");
  std::string out_dir = dir_.file("out");
  ChildResult run =
      run_tool_child(concat_args(key_args(kRsa2048), {"--timing", "-j", "2", "--out-dir", out_dir,
                                                      good1, tiny, good2, missing}));
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 7u + 1 + 7 + 1 + 1 + 1) << run.err;
  EXPECT_EQ(parse_report_line(lines[0])->path, good1);
  EXPECT_EQ(lines[7], "brelvantix: error: " + tiny + ": file too small to be a ZIP");
  EXPECT_EQ(parse_report_line(lines[8])->path, good2);
  EXPECT_EQ(lines[15],
            "brelvantix: error: " + missing + ": No such file or directory (os error 2)");
  EXPECT_TRUE(std::regex_match(lines[16], std::regex(R"(brelvantix: 4 APK\(s\), 2 failed \| .*)")))
      << lines[16];
  EXPECT_EQ(lines[17], "brelvantix: error: 2 of 4 APK(s) failed");
  EXPECT_TRUE(fs::exists(out_dir + "/good1.apk"));
  EXPECT_TRUE(fs::exists(out_dir + "/good2.apk"));
  EXPECT_FALSE(fs::exists(out_dir + "/tiny.apk"));
  EXPECT_EQ(temp_files_in(out_dir), 0u);
}

TEST_F(E2e, FailedKeyLoadWithJobsRunning) {
  // A keystore starting with 0x30 loads on its own thread while the jobs run; its
  // failure is the only thing reported.
  std::string a = dir_.file("a.apk"), b = dir_.file("b.apk"), ks = dir_.file("bad.p12");
  make_apk(a, "--align");
  make_apk(b, "--seed 9");
  test::Bytes keystore = test::from_hex("30820010");
  test::Bytes junk = test::bytes_of("not a keystore at all");
  keystore.insert(keystore.end(), junk.begin(), junk.end());
  test::write_file(ks, keystore);
  test::Bytes original_a = test::read_file(a), original_b = test::read_file(b);
  ChildResult run =
      run_tool_child({"--ks", ks, "--ks-pass", "pass:x", "--timing", "-j", "2", a, b});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].rfind("brelvantix: error: " + ks + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(test::read_file(a), original_a);
  EXPECT_EQ(test::read_file(b), original_b);
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

TEST_F(E2e, UnwritableDestination) {
  std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  test::write_file(dir_.file("plain-file"), "not a directory");
  std::string out = dir_.file("plain-file/app.apk");
  ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {"--out", out, apk}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failure(apk, dir_.file("plain-file/.app.apk.brelvantix-tmp") +
                                      ": Not a directory (os error 20)"));
}

TEST_F(E2e, FailedInPlaceWriteRestoresTheInput) {
  struct Case {
    const char* name;
    const char* apk_args;
    bool signed_before;
  };
  const Case kCases[] = {
      {"unsigned, stale entries", "--align --v1 --so 3 --so-size 200000", false},
      {"signed before, now with a larger block", "--align", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string apk = dir_.file("app.apk");
    make_apk(apk, c.apk_args);
    if (c.signed_before) {
      ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {apk})).status, 0);
    }
    // A 4096-bit key needs a two-page block: the file must grow past the limit.
    std::vector<std::string> args =
        concat_args(key_args(c.signed_before ? kRsa4096 : kRsa2048), {apk});
    test::Bytes original = test::read_file(apk);
    child_test::ChildOptions limited;
    limited.file_size_limit = original.size();
    ChildResult run = run_tool_child(args, limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure(apk, "write: File too large (os error 27)"));
    EXPECT_EQ(test::read_file(apk), original) << "the input is restored byte for byte";
  }
}

TEST_F(E2e, RefusesOutputBeyond4GiB) {
  // A sparse archive whose entries section ends one page below 4 GiB: the block cannot
  // fit before the central directory's offset overflows.
  std::string apk = dir_.file("huge.apk");
  const uint64_t entries_end = 0xFFFFF000u;
  {
    test::write_file(apk, "");
    ASSERT_EQ(::truncate(apk.c_str(), static_cast<off_t>(entries_end)), 0);
    std::FILE* f = std::fopen(apk.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    test::Bytes record =
        ZipBuilder::eocd_record(0, 0, 0, 0, 0, static_cast<uint32_t>(entries_end), 0);
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
  }
  ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {apk}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, failure(apk, "output would exceed 4 GiB (Zip64 not supported)"));
  EXPECT_EQ(fs::file_size(apk), entries_end + 22);
}

}  // namespace
