// Helpers of the end-to-end signing tests: keys, APK making, running the tool and the
// independent verifiers, and our own reading of a signed archive.
#pragma once

// GCC 12 reports a false maybe-uninitialized inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "output_plan.h"
#include "test_util.h"

namespace signing_test {

using test::Bytes;

struct Key {
  const char* name;
  const char* description;
};

inline const Key kRsa2048{"rsa2048", "RSA-2048 / PKCS#1 v1.5 / SHA-256"};
inline const Key kRsa4096{"rsa4096", "RSA-4096 / PKCS#1 v1.5 / SHA-512"};
inline const Key kEc256{"ec256", "ECDSA P-256 / SHA-256"};

// The plan the tool makes for signing `input` in place, or to `out` when given.
inline brelvantix::OutputPlan plan_for(const std::string& input,
                                       const std::optional<std::string>& out = std::nullopt) {
  brelvantix::Result<brelvantix::OutputPlan> plan = brelvantix::plan_outputs(
      {input}, brelvantix::OutputRequest{.out = out, .out_dir = {}, .key_files = {}});
  CHECK(plan.ok());
  return std::move(plan.value());
}

// The tool's arguments for `key` and its own certificate, or the certificate named `cert`.
inline std::vector<std::string> key_args(const Key& key, const char* cert = nullptr) {
  return {"--key", test::data_path(std::string("signing/") + key.name + ".key.pem"), "--cert",
          test::data_path(std::string("signing/") + (cert ? cert : key.name) + ".cert.pem")};
}

// Makes an APK with the fixture maker; `args` are its options.
inline void make_apk(const std::string& path, const std::string& args) {
  test::ProcessResult r =
      test::run_command("python3 " + test::shell_quote(test::data_path("signing/make_apk.py")) +
                        " " + test::shell_quote(path) + " " + args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// apksigner's verdict: the schemes it verified, or a failure text.
struct Verdict {
  bool verifies = false;
  bool v2 = false;
  bool v3 = false;
  std::string text;
};

inline Verdict apksigner_verify(const std::string& path, int min_sdk) {
  test::ProcessResult r =
      test::run_command("apksigner verify -v --min-sdk-version " + std::to_string(min_sdk) + " " +
                        test::shell_quote(path));
  Verdict v;
  v.text = r.out + r.err;
  v.verifies = r.status == 0 && r.out.rfind("Verifies\n", 0) == 0;
  v.v2 =
      r.out.find("Verified using v2 scheme (APK Signature Scheme v2): true") != std::string::npos;
  v.v3 =
      r.out.find("Verified using v3 scheme (APK Signature Scheme v3): true") != std::string::npos;
  return v;
}

inline bool zipalign_ok(const std::string& path) {
  return test::run_command("zipalign -c -p 4 " + test::shell_quote(path)).status == 0;
}

// The block IDs as the platform's verifier knows them, written out here rather than
// taken from the code under test, so a wrong ID in the code cannot pass unnoticed.
constexpr uint32_t kV2 = 0x7109871a;
constexpr uint32_t kV3 = 0xf05368c0;
constexpr uint32_t kPadding = 0x42726577;

// What our own reading finds in a signed archive (no EOCD comment).
struct SignedLayout {
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint64_t entry_count = 0;
  uint64_t block_offset = 0;
  uint64_t block_size = 0;
  std::vector<uint32_t> pair_ids;
};

inline SignedLayout read_signed_layout(const Bytes& file) {
  SignedLayout s;
  EXPECT_GE(file.size(), 22u + 4096u);
  if (file.size() < 22 + 4096) return s;
  size_t eocd = file.size() - 22;
  EXPECT_EQ(test::get_le(file, eocd, 4), 0x06054b50u);
  s.entry_count = test::get_le(file, eocd + 10, 2);
  s.cd_size = test::get_le(file, eocd + 12, 4);
  s.cd_offset = test::get_le(file, eocd + 16, 4);
  EXPECT_EQ(s.cd_offset + s.cd_size, eocd);
  // A damaged file reads no further than its records allow.
  if (s.cd_offset + s.cd_size != eocd || s.cd_offset < 24) return s;
  EXPECT_EQ(std::string(file.begin() + s.cd_offset - 16, file.begin() + s.cd_offset),
            "APK Sig Block 42");
  uint64_t size = test::get_le(file, s.cd_offset - 24, 8);
  EXPECT_LE(size + 8, s.cd_offset);
  if (size + 8 > s.cd_offset) return s;
  s.block_size = size + 8;
  s.block_offset = s.cd_offset - s.block_size;
  EXPECT_EQ(test::get_le(file, s.block_offset, 8), size);
  EXPECT_EQ(s.block_offset % 4096, 0u);
  EXPECT_EQ(s.block_size % 4096, 0u);
  for (uint64_t at = s.block_offset + 8; at + 12 <= s.cd_offset - 24;) {
    uint64_t len = test::get_le(file, at, 8);
    s.pair_ids.push_back(static_cast<uint32_t>(test::get_le(file, at + 8, 4)));
    if (len > s.cd_offset) break;
    at += 8 + len;
  }
  return s;
}

// Our own reading and, where installed, apksigner: `path` is a complete signed APK,
// with a v3 signer unless `v3` is false.
inline void expect_verifies(const std::string& path, bool v3 = true) {
  SignedLayout layout = read_signed_layout(test::read_file(path));
  EXPECT_FALSE(layout.pair_ids.empty()) << path;
  if (test::have_command("apksigner")) {
    Verdict v = apksigner_verify(path, 24);
    EXPECT_TRUE(v.verifies && v.v2 && v.v3 == v3) << path << ": " << v.text;
  }
}

// The tool's arguments that re-sign with a shorter tail an APK that
// make_apk_with_a_long_tail made: the EC key and v2 alone, a 4 KiB signing block where
// the RSA-4096 v2 and v3 signers took 8 KiB.
inline std::vector<std::string> shortening_args() {
  std::vector<std::string> args = key_args(kEc256);
  args.push_back("--v3-signing-enabled");
  args.push_back("false");
  return args;
}

// The tool with `args`, as a shell command line.
inline std::string tool_command(const std::vector<std::string>& args) {
  std::string command = test::shell_quote(test::binary_path());
  for (const std::string& arg : args) {
    command += ' ';
    command += test::shell_quote(arg);
  }
  return command;
}

// An aligned APK signed in place by the tool with RSA-4096 (v2 and v3), so that
// shortening_args give it a shorter tail; `apk_args` as for make_apk.
inline void make_apk_with_a_long_tail(const std::string& path, const std::string& apk_args) {
  make_apk(path, apk_args);
  std::vector<std::string> args = key_args(kRsa4096);
  args.push_back(path);
  test::ProcessResult r = test::run_command(tool_command(args));
  ASSERT_EQ(r.status, 0) << r.err;
}

// The numbers of one per-APK report line.
struct ReportLine {
  std::string path;
  uint64_t file_len = 0;
  std::optional<std::pair<uint64_t, uint64_t>> old_block;  // size, offset
  std::string key;
  uint64_t entries_end = 0, pad = 0, block = 0, cd = 0, entries = 0, removed = 0;
  std::string zipalign;
  uint64_t threads = 0, written = 0;
  std::string destination;  // " in place" or " to {path}"
};

inline std::optional<ReportLine> parse_report_line(const std::string& line) {
  static const std::regex kLine(
      R"(brelvantix: (.*) \((\d+) B(, old signing block (\d+) B @ (\d+))?\) \| (.*) \| )"
      R"(entries_end=(\d+) pad=(\d+) block=(\d+) B cd=(\d+) B \((\d+) entries, (\d+) stale )"
      R"(entries removed\) \| zipalign: (.*) \| (\d+) threads \| wrote (\d+) B( in place| to .*))");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  ReportLine r;
  r.path = m[1];
  r.file_len = std::stoull(m[2]);
  if (m[3].matched) r.old_block = {std::stoull(m[4]), std::stoull(m[5])};
  r.key = m[6];
  r.entries_end = std::stoull(m[7]);
  r.pad = std::stoull(m[8]);
  r.block = std::stoull(m[9]);
  r.cd = std::stoull(m[10]);
  r.entries = std::stoull(m[11]);
  r.removed = std::stoull(m[12]);
  r.zipalign = m[13];
  r.threads = std::stoull(m[14]);
  r.written = std::stoull(m[15]);
  r.destination = m[16];
  return r;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The six phase rows that follow a report line.
inline void expect_phase_rows(const std::vector<std::string>& lines, size_t first) {
  static const std::regex kRow(R"(  (parse|digest|align|sign|write|total) +\d+\.\d{3} ms)");
  const char* labels[] = {"parse", "digest", "align", "sign", "write", "total"};
  ASSERT_GE(lines.size(), first + 6);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::regex_match(lines[first + i], kRow)) << lines[first + i];
    EXPECT_EQ(lines[first + i].substr(2, std::string(labels[i]).size()), labels[i]);
  }
}

}  // namespace signing_test
