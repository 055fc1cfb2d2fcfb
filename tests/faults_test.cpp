// Faults from outside: writes that fail part-way, destinations the tool may not write,
// inputs that are not files, many jobs at once with some inputs damaged, and a run
// killed while it writes. In every case the input and the destination must come out
// either untouched or complete, and no temporary file may stay behind.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "child_util.h"
#include "cli.h"
#include "signing_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace signing_test;
using namespace child_test;
using test::Bytes;

ChildOptions size_limited(uint64_t limit) {
  ChildOptions options;
  options.file_size_limit = limit;
  return options;
}

// Our own reading of a signed output: the layout holds together, the expected signer
// blocks are there, and the entries section is the input's unchanged (no rewrite).
void expect_signed_from(const Bytes& output, const Bytes& input) {
  SignedLayout layout = read_signed_layout(output);
  std::vector<uint32_t> ids = layout.pair_ids;
  if (!ids.empty() && ids.back() == kPadding) ids.pop_back();
  EXPECT_EQ(ids, (std::vector<uint32_t>{kV2, kV3}));
  // The input has no signing block: its entries end at its central directory.
  ASSERT_GE(input.size(), 22u);
  uint64_t input_cd = test::get_le(input, input.size() - 6, 4);
  ASSERT_LE(input_cd, layout.block_offset);
  EXPECT_TRUE(
      std::equal(input.begin(), input.begin() + static_cast<ptrdiff_t>(input_cd), output.begin()))
      << "the entries section is copied unchanged";
  EXPECT_EQ(layout.entry_count, test::get_le(input, input.size() - 12, 2));
}

// Sleeps for `percent` of `full`, however often a signal interrupts the sleep.
void sleep_for_percent(std::chrono::nanoseconds full, int percent) {
  const auto delay = full * percent / 100;
  struct timespec ts {
    static_cast<time_t>(delay.count() / 1000000000), static_cast<long>(delay.count() % 1000000000)
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
  }
  test::TempDir dir_;
};

// Each write path, made to fail part-way by a file size limit: the head copy, the
// rewrite (in place and to --out), and the tail of a temporary file.
TEST_F(Faults, WritesFailingPartWay) {
  const std::string aligned = dir_.file("aligned.apk");
  const std::string misaligned = dir_.file("misaligned.apk");
  const std::string long_tail = dir_.file("long-tail.apk");
  make_apk(aligned, "--align --so 3 --so-size 400000");
  make_apk(misaligned, "--so 3 --so-size 400000 --misalign 1");
  make_apk_with_a_long_tail(long_tail, "--align --so 3 --so-size 400000");
  // The length of a complete signed output, for limits that cut into its last bytes.
  auto signed_length = [&](const std::string& input, const std::vector<std::string>& mode) {
    std::string out = dir_.file("probe.apk");
    ChildResult ok =
        run_tool_child(concat_args(concat_args(key_args(kRsa2048), mode), {"--out", out, input}),
                       {}, dir_.file("probe.err"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    uint64_t n = fs::file_size(out);
    fs::remove(out);
    return n;
  };
  enum class Limit {
    Early,         // inside the entries section
    LastByte,      // one byte short of the complete output
    BelowTheInput  // one byte short of the input as it is
  };
  struct Case {
    const char* name;
    const std::string& input;
    std::vector<std::string> mode;
    bool in_place;
    Limit limit;
    const char* message;
  };
  const Case kCases[] = {
      {"head copy, zipalign off",
       aligned,
       {"--zipalign", "false"},
       false,
       Limit::Early,
       "write: File too large (os error 27)"},
      {"head copy, zipalign check",
       aligned,
       {},
       false,
       Limit::Early,
       "write: File too large (os error 27)"},
      {"tail of the temporary file after the head copy",
       aligned,
       {"--zipalign", "false"},
       false,
       Limit::LastByte,
       "write: File too large (os error 27)"},
      {"rewrite, zipalign always",
       aligned,
       {"--zipalign", "always"},
       false,
       Limit::Early,
       "rewrite: File too large (os error 27)"},
      {"rewrite after the quick check",
       misaligned,
       {},
       false,
       Limit::Early,
       "rewrite: File too large (os error 27)"},
      {"tail of the temporary file after a rewrite",
       aligned,
       {"--zipalign", "always"},
       false,
       Limit::LastByte,
       "write: File too large (os error 27)"},
      {"tail written in place",
       aligned,
       {},
       true,
       Limit::LastByte,
       "write: File too large (os error 27)"},
      // The file is longer than the limit already: what the write could not reach is
      // what it did not change, and nothing of it needs restoring.
      {"tail written in place, the input longer than the limit",
       aligned,
       {},
       true,
       Limit::BelowTheInput,
       "write: File too large (os error 27)"},
      {"tail written in place, the limit inside the entries",
       aligned,
       {},
       true,
       Limit::Early,
       "write: File too large (os error 27)"},
      // The new tail is shorter than the old one: the file stays longer than the limit.
      {"shorter tail written in place", long_tail, shortening_args(), true, Limit::LastByte,
       "write: File too large (os error 27)"},
      {"shorter tail written in place, the limit inside the entries", long_tail, shortening_args(),
       true, Limit::Early, "write: File too large (os error 27)"},
      {"rewrite in place",
       misaligned,
       {},
       true,
       Limit::Early,
       "rewrite: File too large (os error 27)"},
      {"tail of the temporary file of an in-place rewrite",
       misaligned,
       {},
       true,
       Limit::LastByte,
       "write: File too large (os error 27)"},
  };
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint64_t limit = 100 * 1024;
    if (c.limit == Limit::LastByte) limit = signed_length(c.input, c.mode) - 1;
    if (c.limit == Limit::BelowTheInput) limit = fs::file_size(c.input) - 1;
    const Bytes original = test::read_file(c.input);
    const std::string destination = dir_.file("signed.apk");
    test::write_file(destination, previous);
    std::vector<std::string> args = concat_args(key_args(kRsa2048), c.mode);
    if (!c.in_place) args = concat_args(args, {"--out", destination});
    args.push_back(c.input);
    ChildResult run = run_tool_child(args, size_limited(limit), dir_.file("err"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure(c.input, c.message));
    EXPECT_EQ(test::read_file(c.input), original) << "the input is unchanged";
    EXPECT_EQ(test::read_file(destination), previous) << "the destination is unchanged";
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// Destinations the tool may not write, and inputs that are not regular files.
TEST_F(Faults, UnusableDestinationsAndInputs) {
  const std::string kNotRegular = "not a regular file";
  const bool root = ::geteuid() == 0;
  // Everything the unprivileged user reads must be reachable by it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  ASSERT_EQ(::chmod(apk.c_str(), 0644), 0);
  const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
  fs::copy_file(test::data_path("signing/rsa2048.key.pem"), key);
  fs::copy_file(test::data_path("signing/rsa2048.cert.pem"), cert);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(cert.c_str(), 0644), 0);
  const std::string read_only = dir_.file("read-only");
  fs::create_directory(read_only);
  ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);
  const std::string plain_file = dir_.file("plain-file");
  test::write_file(plain_file, "not a directory");
  const std::string fifo = dir_.file("fifo.apk");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string empty = dir_.file("empty.apk");
  test::write_file(empty, "");
  const std::string read_only_apk = dir_.file("read-only.apk");
  fs::copy_file(apk, read_only_apk);
  ASSERT_EQ(::chmod(read_only_apk.c_str(), 0444), 0);

  // As root, permissions are ignored: those runs happen as the unprivileged user.
  const std::optional<uid_t> nobody = root ? std::optional<uid_t>(65534) : std::nullopt;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool unprivileged;
    std::string err;
  };
  const std::string out_in_read_only = read_only + "/app.apk";
  const Case kCases[] = {
      {"--out in a directory without write permission",
       {"--out", out_in_read_only, apk},
       true,
       failure(apk, read_only + "/.app.apk.brelvantix-tmp: Permission denied (os error 13)")},
      {"--out-dir to be made in a directory without write permission",
       {"--out-dir", read_only + "/sub", apk},
       true,
       "brelvantix: error: " + read_only + "/sub: Permission denied (os error 13)\n"},
      {"in place on a file the user may not write",
       {read_only_apk},
       true,
       failure(read_only_apk, "Permission denied (os error 13)")},
      {"--out-dir that is a file",
       {"--out-dir", plain_file, apk},
       false,
       "brelvantix: error: " + plain_file + ": File exists (os error 17)\n"},
      {"--out-dir below a file",
       {"--out-dir", plain_file + "/sub", apk},
       false,
       "brelvantix: error: " + plain_file + "/sub: Not a directory (os error 20)\n"},
      // Only regular files are opened: a FIFO is never waited on, nor woken by our open.
      {"a FIFO, --out", {"--out", dir_.file("o.apk"), fifo}, false, failure(fifo, kNotRegular)},
      {"a FIFO, in place", {fifo}, false, failure(fifo, kNotRegular)},
      {"a device, in place", {"/dev/null"}, false, failure("/dev/null", kNotRegular)},
      {"an empty file, --out",
       {"--out", dir_.file("o.apk"), empty},
       false,
       failure(empty, "file too small to be a ZIP")},
  };
  const Bytes original = test::read_file(apk);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.timeout_seconds = 30;
    if (c.unprivileged) options.user = nobody;
    ChildResult run = run_tool_child(concat_args({"--key", key, "--cert", cert}, c.args), options,
                                     dir_.file("err"));
    if (run.status == 124) GTEST_SKIP() << "cannot switch to user 65534 here";
    EXPECT_EQ(run.status, 1) << "a status above 128 is a signal: SIGALRM means it hung";
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(test::read_file(apk), original);
    EXPECT_EQ(test::read_file(read_only_apk), original);
    EXPECT_FALSE(fs::exists(out_in_read_only));
    EXPECT_FALSE(fs::exists(dir_.file("o.apk")));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(temp_files_in(read_only), 0u);
  }
}

// A damaged copy of a good APK and the message it must fail with alone.
struct Damage {
  const char* name;
  Bytes (*apply)(const Bytes&);
  std::string (*message)(const Bytes&);
};

Bytes cut_tail(const Bytes& b) { return Bytes(b.begin(), b.end() - 10); }
std::string no_record(const Bytes&) { return "ZIP End of Central Directory record not found"; }

Bytes break_central_directory(const Bytes& b) {
  Bytes out = b;
  out[test::get_le(b, b.size() - 6, 4)] ^= 0xff;  // the first record's signature
  return out;
}
std::string malformed_first(const Bytes&) {
  return "malformed Central Directory entry at offset 0";
}

Bytes move_central_directory(const Bytes& b) {
  Bytes out = b;
  uint64_t cd = test::get_le(b, b.size() - 6, 4) - 1;
  test::set_le(out, out.size() - 6, cd, 4);
  return out;
}
std::string gap(const Bytes& b) {
  uint64_t size = test::get_le(b, b.size() - 10, 4);
  uint64_t cd = test::get_le(b, b.size() - 6, 4) - 1;
  return "ZIP Central Directory is not immediately followed by the EOCD (cd_off=" +
         std::to_string(cd) + " cd_size=" + std::to_string(size) +
         " eocd_off=" + std::to_string(b.size() - 22) + ")";
}

Bytes empty(const Bytes&) { return {}; }
std::string too_small(const Bytes&) { return "file too small to be a ZIP"; }

// -j 8 over 64 copies of a medium APK, every fourth one damaged: each good one is
// signed, each bad one fails alone with its own message, and the lines come in input
// order.
TEST_F(Faults, ManyJobsSomeDamaged) {
  const std::string source = dir_.file("medium.apk");
  make_apk(source, "--align --so 2 --so-size 1000000 --resources 40");
  const Bytes good = test::read_file(source);
  const Damage kDamages[] = {
      {"cut tail", cut_tail, no_record},
      {"broken central directory", break_central_directory, malformed_first},
      {"central directory offset off by one", move_central_directory, gap},
      {"empty", empty, too_small},
  };
  constexpr size_t kInputs = 64;
  fs::create_directory(dir_.file("in"));
  std::vector<std::string> inputs;
  std::vector<std::optional<std::string>> expected_error(kInputs);
  for (size_t i = 0; i < kInputs; ++i) {
    std::string path = dir_.file("in/app" + std::to_string(100 + i) + ".apk");
    inputs.push_back(path);
    if (i % 4 == 3) {
      const Damage& d = kDamages[(i / 4) % std::size(kDamages)];
      test::write_file(path, d.apply(good));
      expected_error[i] = d.message(good);
    } else {
      test::write_file(path, good);
    }
  }
  const std::string out_dir = dir_.file("out");
  std::vector<std::string> args = concat_args(
      key_args(kEc256), {"-j", "8", "--threads", "2", "--timing", "--out-dir", out_dir});
  args = concat_args(args, inputs);
  ChildOptions patient;
  patient.timeout_seconds = 600;
  ChildResult run = run_tool_child(args, patient, dir_.file("err"));
  EXPECT_EQ(run.status, 1);

  // The per-APK lines (reports and errors) in input order, then the summary and the count.
  std::vector<std::string> per_apk;
  for (const std::string& line : lines_of(run.err)) {
    if (line.rfind("brelvantix: ", 0) == 0) per_apk.push_back(line);
  }
  ASSERT_EQ(per_apk.size(), kInputs + 2) << run.err;
  EXPECT_EQ(per_apk[kInputs + 1], "brelvantix: error: 16 of 64 APK(s) failed");
  EXPECT_EQ(per_apk[kInputs].rfind("brelvantix: 64 APK(s), 16 failed | ", 0), 0u)
      << per_apk[kInputs];
  size_t sampled = 0;
  const bool verifier = test::have_command("apksigner");
  for (size_t i = 0; i < kInputs; ++i) {
    SCOPED_TRACE(inputs[i]);
    std::string output = out_dir + "/" + fs::path(inputs[i]).filename().string();
    if (expected_error[i]) {
      EXPECT_EQ(per_apk[i], "brelvantix: error: " + inputs[i] + ": " + *expected_error[i]);
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    std::optional<ReportLine> report = parse_report_line(per_apk[i]);
    ASSERT_TRUE(report.has_value()) << per_apk[i];
    EXPECT_EQ(report->path, inputs[i]);
    EXPECT_EQ(report->destination, " to " + output);
    expect_signed_from(test::read_file(output), good);
    EXPECT_EQ(test::read_file(inputs[i]), good);
    if (verifier && i % 16 == 0) {
      ++sampled;
      Verdict v = apksigner_verify(output, 24);
      EXPECT_TRUE(v.verifies && v.v2 && v.v3) << v.text;
    }
  }
  if (verifier) {
    EXPECT_EQ(sampled, 4u);
  }
  EXPECT_EQ(temp_files_in(out_dir), 0u);
}

// SIGKILL at different moments of an --out signing: the destination is either as it
// was or a complete, verifying APK, never a partial one.
TEST_F(Faults, KilledDuringOutSigning) {
  const std::string input = dir_.file("big.apk");
  make_apk(input, "--align --so 6 --so-size 5000000 --resources 200");
  const Bytes original = test::read_file(input);
  const std::string destination = dir_.file("signed.apk");
  const std::vector<std::string> args =
      concat_args(key_args(kRsa2048), {"--threads", "2", "--out", destination, input});

  // Two whole runs first: the faster decides where the kills fall, so that a run slowed
  // once (cold caches, a busy disk) does not push the early kills past the end.
  std::chrono::nanoseconds full = std::chrono::nanoseconds::max();
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    ChildResult whole = run_tool_child(args, {}, dir_.file("err"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    full = std::min<std::chrono::nanoseconds>(full, std::chrono::steady_clock::now() - start);
    expect_signed_from(test::read_file(destination), original);
  }

  const Bytes previous = test::bytes_of("an older file in the destination's place");
  const bool verifier = test::have_command("apksigner");
  for (int percent : {5, 20, 40, 60, 75, 85, 90, 95, 100, 105, 115}) {
    SCOPED_TRACE(percent);
    test::write_file(destination, previous);
    pid_t pid = start_tool(args, {}, dir_.file("err"));
    sleep_for_percent(full, percent);
    ::kill(pid, SIGKILL);
    ChildResult r = wait_tool(pid, dir_.file("err"));
    ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.err;
    Bytes now = test::read_file(destination);
    const bool replaced = now != previous;
    // A run that ended on its own has committed: fails if one exits 0 and leaves the
    // old file where its output should be.
    if (r.status == 0) {
      EXPECT_TRUE(replaced) << "exited 0 without replacing the destination";
    }
    // The commit is the last step of a run, after the whole input was read, digested and
    // copied; a twentieth of a whole run is far from it, so the first kill must find the
    // run alive and the destination as it was. Fails if the output is put in place
    // before the work is done, or if the kills no longer land inside a run (every run
    // ending on its own would leave the killed runs untested).
    if (percent == 5) {
      EXPECT_EQ(r.status, 128 + SIGKILL) << "the first kill came after the run had ended";
      EXPECT_FALSE(replaced) << "the destination was replaced within 5 % of a run";
    }
    if (!replaced) continue;
    expect_signed_from(now, original);
    if (verifier) {
      Verdict v = apksigner_verify(destination, 24);
      EXPECT_TRUE(v.verifies) << v.text;
    }
  }
  EXPECT_EQ(test::read_file(input), original);
  // SIGKILL leaves no chance to clean up: a stale temporary file may remain, and the next
  // run removes it and creates its own.
  ChildResult again = run_tool_child(args, {}, dir_.file("err"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

// The input shrinking under a running --out signing, at different moments. Either the
// truncation came before the record search, or the run notices the change before it
// commits and fails cleanly; or it came after everything was read and committed. Never a
// signal death, a partial destination or a temporary file left behind: also when the
// parent left SIGBUS blocked (env --block-signal=BUS), which would otherwise let the
// kernel end the run by the SIGBUS of a read past the new end.
TEST_F(Faults, InputShrinkingUnderAnOutSigning) {
  const std::string source = dir_.file("big.apk");
  make_apk(source, "--align --so 6 --so-size 5000000 --resources 200");
  const Bytes original = test::read_file(source);
  const std::string input = dir_.file("shrinking.apk");
  const std::string destination = dir_.file("signed.apk");
  const std::vector<std::string> args = concat_args(
      key_args(kRsa2048), {"--zipalign", "false", "--threads", "2", "--out", destination, input});
  test::write_file(input, original);
  auto start = std::chrono::steady_clock::now();
  ChildResult whole = run_tool_child(args, {}, dir_.file("err"));
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto full = std::chrono::steady_clock::now() - start;

  const Bytes previous = test::bytes_of("an older file in the destination's place");
  const bool verifier = test::have_command("apksigner");
  struct Parent {
    const char* name;
    std::vector<int> blocked_signals;
  };
  const Parent kParents[] = {{"as a shell starts it", {}}, {"SIGBUS blocked", {SIGBUS}}};
  for (const Parent& parent : kParents) {
    for (int percent : {0, 10, 30, 50, 70, 90, 110}) {
      SCOPED_TRACE(std::string(parent.name) + ", " + std::to_string(percent) + " %");
      test::write_file(input, original);
      test::write_file(destination, previous);
      ChildOptions options;
      options.blocked_signals = parent.blocked_signals;
      pid_t pid = start_tool(args, options, dir_.file("err"));
      sleep_for_percent(full, percent);
      ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(original.size() / 2)), 0);
      ChildResult r = wait_tool(pid, dir_.file("err"));
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
      Bytes now = test::read_file(destination);
      if (r.status == 0) {
        expect_signed_from(now, original);
        if (verifier) {
          Verdict v = apksigner_verify(destination, 24);
          EXPECT_TRUE(v.verifies && v.v2 && v.v3) << v.text;
        }
        continue;
      }
      ASSERT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(now, previous) << r.err;
      EXPECT_TRUE(r.err == failure(input, "ZIP End of Central Directory record not found") ||
                  r.err == failure(input, "input changed while it was being signed"))
          << r.err;
    }
  }
}

// Copies of the test key and certificate in `dir`, so that a run that wrongly writes
// over them cannot damage the fixtures.
std::vector<std::string> own_key_copies(const test::TempDir& dir) {
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
  fs::copy_file(test::data_path("signing/rsa2048.key.pem"), key);
  fs::copy_file(test::data_path("signing/rsa2048.cert.pem"), cert);
  return {"--key", key, "--cert", cert};
}

// Destinations that are not regular files, or that hold the key, and inputs that are
// one file under two names: each ends the run before any job, and nothing is touched.
TEST_F(Faults, DestinationsRefusedBeforeAnyJob) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const Bytes original = test::read_file(apk);
  const std::vector<std::string> key = own_key_copies(dir_);
  const Bytes key_bytes = test::read_file(key[1]), cert_bytes = test::read_file(key[3]);

  const std::string directory = dir_.file("existing.d");
  fs::create_directory(directory);
  test::write_file(directory + "/kept", "the user's file");
  const std::string dir_link = dir_.file("dir-link.apk");
  fs::create_directory_symlink(directory, dir_link);
  const std::string fifo = dir_.file("fifo.apk");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string out_dir = dir_.file("out");
  fs::create_directories(out_dir + "/app.apk");
  const std::string cert_link = dir_.file("cert-link.pem");
  fs::create_symlink(key[3], cert_link);
  const std::string hard_link = dir_.file("hard.apk");
  fs::create_hard_link(apk, hard_link);
  const std::string named_like_temp = dir_.file(".o.apk.brelvantix-tmp");
  fs::copy_file(apk, named_like_temp);
  const std::string dangling = dir_.file("dangling.apk");
  fs::create_symlink("nowhere/o.apk", dangling);
  // Links in output directories: one to another input, two to one file.
  const std::string other = dir_.file("other.apk");
  fs::copy_file(apk, other);
  const std::string to_input_dir = dir_.file("to-input");
  fs::create_directory(to_input_dir);
  fs::create_symlink("../other.apk", to_input_dir + "/app.apk");
  const std::string shared_dir = dir_.file("shared");
  fs::create_directory(shared_dir);
  const std::string shared = dir_.file("shared.apk");
  test::write_file(shared, "a file two links lead to");
  fs::create_symlink("../shared.apk", shared_dir + "/app.apk");
  fs::create_symlink("../shared.apk", shared_dir + "/other.apk");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string temp = named_like_temp;
  // An input named like the temporary file that another input's output makes beside it.
  const std::string named = dir_.file("named");
  fs::create_directory(named);
  fs::copy_file(apk, named + "/app.apk");
  fs::copy_file(apk, named + "/.app.apk.brelvantix-tmp");
  const std::string od = dir_.file("od");
  const Case kCases[] = {
      {"--out-dir, one input named like the temporary file of another",
       {"--out-dir", od, named + "/.app.apk.brelvantix-tmp", named + "/app.apk"},
       "brelvantix: error: two inputs would both be written to " + od +
           "/.app.apk.brelvantix-tmp\n"},
      {"--out naming a directory",
       {"--out", directory, apk},
       "brelvantix: error: " + directory + " is a directory\n"},
      {"--out naming a link to a directory",
       {"--out", dir_link, apk},
       "brelvantix: error: " + dir_link + " is a directory\n"},
      {"--out naming a FIFO",
       {"--out", fifo, apk},
       "brelvantix: error: " + fifo + " is not a regular file\n"},
      {"--out-dir holding a directory of the input's name",
       {"--out-dir", out_dir, apk},
       "brelvantix: error: " + out_dir + "/app.apk is a directory\n"},
      {"--out naming the key file",
       {"--out", key[1], apk},
       "brelvantix: error: " + key[1] + " holds the signing key material\n"},
      {"--out naming the certificate through a link",
       {"--out", cert_link, apk},
       "brelvantix: error: " + cert_link + " holds the signing key material\n"},
      {"two hard links signed in place",
       {apk, hard_link},
       "brelvantix: error: " + apk + " and " + hard_link + " are the same file\n"},
      {"--out naming a dangling link",
       {"--out", dangling, apk},
       "brelvantix: error: " + dangling + " is a dangling symbolic link\n"},
      {"--out naming a file as a directory",
       {"--out", cert_link + "/", apk},
       "brelvantix: error: " + cert_link + "/: Not a directory (os error 20)\n"},
      {"--out naming nothing as a directory",
       {"--out", dir_.file("o.apk") + "/", apk},
       "brelvantix: error: " + dir_.file("o.apk") + "/: Not a directory (os error 20)\n"},
      {"--out-dir holding a link to another input",
       {"--out-dir", to_input_dir, apk, other},
       "brelvantix: error: " + to_input_dir + "/app.apk and " + other + " are the same file\n"},
      {"--out-dir holding two links to one file",
       {"--out-dir", shared_dir, apk, other},
       "brelvantix: error: two inputs would both be written to " + shared_dir + "/other.apk\n"},
      {"an input named like the temporary file of its destination",
       {"--out", dir_.file("o.apk"), named_like_temp},
       failure(named_like_temp, temp + ": File exists (os error 17)")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(od);
    ChildResult run = run_tool_child(concat_args(key, c.args), {}, dir_.file("err"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(test::read_file(apk), original);
    EXPECT_EQ(test::read_file(named_like_temp), original);
    EXPECT_EQ(test::read_file(key[1]), key_bytes);
    EXPECT_EQ(test::read_file(key[3]), cert_bytes);
    EXPECT_TRUE(fs::is_symlink(cert_link) && fs::is_symlink(dir_link));
    EXPECT_EQ(test::read_text(directory + "/kept"), "the user's file");
    EXPECT_TRUE(fs::is_directory(out_dir + "/app.apk"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(dir_.file("o.apk")));
    EXPECT_TRUE(fs::is_symlink(dangling) && !fs::exists(dangling));
    EXPECT_EQ(test::read_file(other), original);
    EXPECT_EQ(test::read_text(shared), "a file two links lead to");
    for (const std::string& link :
         {to_input_dir + "/app.apk", shared_dir + "/app.apk", shared_dir + "/other.apk"}) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
    EXPECT_EQ(temp_files_in(dir_.path()), 1u) << "only the input named like one";
    EXPECT_EQ(temp_files_in(out_dir), 0u);
    EXPECT_FALSE(fs::exists(od + "/app.apk"));
  }
}

// Something already at the temporary name of the destination: replaced by a fresh
// file of the run's own, never written through.
TEST_F(Faults, SomethingAtTheTemporaryName) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::string target = dir_.file("target");
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"a planted link", true}, Case{"a leftover of a killed run", false}}) {
    SCOPED_TRACE(c.name);
    test::write_file(target, "somebody's file");
    if (c.link) {
      fs::create_symlink(target, temp);
    } else {
      test::write_file(temp, "half a signed APK");
    }
    ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {"--out", destination, apk}),
                                     {}, dir_.file("err"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_text(target), "somebody's file");
    EXPECT_FALSE(fs::is_symlink(destination));
    expect_verifies(destination);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    fs::remove(destination);
  }
}

// Signing in place through a symbolic link signs the file it points to, with and
// without a rewrite of the entries; the link stays a link.
TEST_F(Faults, InPlaceThroughASymbolicLink) {
  fs::create_directory(dir_.file("real"));
  struct Case {
    const char* name;
    const char* apk_args;
  };
  const Case kCases[] = {
      {"tail only", "--align"},
      {"rewrite", "--so 3 --so-size 300000 --misalign 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file("real/app.apk");
    const std::string link = dir_.file("link.apk");
    make_apk(target, c.apk_args);
    const Bytes original = test::read_file(target);
    fs::create_symlink("real/app.apk", link);
    ChildResult run = run_tool_child(concat_args(key_args(kRsa2048), {link}), {}, dir_.file("err"));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real/app.apk");
    EXPECT_NE(test::read_file(target), original) << "the target is signed";
    expect_verifies(target);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(temp_files_in(dir_.file("real")), 0u);
    fs::remove(link);
    fs::remove(target);
  }
}

// A destination that is a symbolic link is written through, as an input signed in place
// is: the file it leads to is replaced, the link stays, and the temporary file lies
// beside that file. /dev/stdout is such a link, into /proc.
TEST_F(Faults, DestinationLinksWrittenThrough) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const std::string out = dir_.file("out");
  const std::string dist = dir_.file("dist");
  fs::create_directory(out);
  fs::create_directory(dist);
  const std::string target = dist + "/app.apk";
  struct Case {
    const char* name;
    std::string link;         // made in out/
    std::string link_target;  // what it holds
    std::vector<std::string> args;
    bool target_is_stdout;  // the run's standard output is redirected to the target
  };
  const Case kCases[] = {
      {"--out naming a link into another directory",
       out + "/app.apk",
       "../dist/app.apk",
       {"--out", out + "/app.apk"},
       false},
      {"--out-dir, its entry a link",
       out + "/app.apk",
       "../dist/app.apk",
       {"--out-dir", out},
       false},
      {"--out naming a link to the standard output, redirected to a file",
       out + "/stdout",
       "/proc/self/fd/1",
       {"--out", out + "/stdout"},
       true},
  };
  const Bytes previous = test::bytes_of("the file the link leads to, as it was before the run");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(target, previous);
    fs::create_symlink(c.link_target, c.link);
    ChildOptions options;
    if (c.target_is_stdout) options.stdout_path = target;
    ChildResult run = run_tool_child(concat_args(concat_args(key_args(kRsa2048), c.args), {apk}),
                                     options, dir_.file("err"));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::is_symlink(c.link)) << "the link stays a link";
    EXPECT_EQ(fs::read_symlink(c.link), c.link_target);
    EXPECT_NE(test::read_file(target), previous) << "the file it leads to is signed";
    expect_verifies(target);
    EXPECT_EQ(temp_files_in(out), 0u);
    EXPECT_EQ(temp_files_in(dist), 0u);
    fs::remove(c.link);
  }
}

// An in-place rewrite writes a new file: it must come out with the input's permission
// bits and owner, and nobody else may read it while it is written.
TEST_F(Faults, InPlaceRewriteKeepsModeAndOwner) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;  // as root: the input belongs to user 65534
  };
  const Case kCases[] = {
      {"private input", 0600, false},
      {"group-readable input", 0640, false},
      {"executable bits kept", 0750, false},
      {"input of another user", 0640, true},
  };
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--so 8 --so-size 4000000 --misalign 1");
  const std::string apk = dir_.file("app.apk");
  const std::string temp = dir_.file(".app.apk.brelvantix-tmp");
  size_t observed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !root) continue;  // only root can hand a file to another user
    fs::copy_file(source, apk, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(apk.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(apk.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(apk.c_str(), &before), 0);
    pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), {"--threads", "2", apk}), {}, dir_.file("err"));
    struct stat during {};
    if (watch_child(pid, [&] { return ::stat(temp.c_str(), &during) == 0; })) {
      ++observed;
      EXPECT_EQ(during.st_mode & 07777, 0600u) << "the temporary file while it is written";
    }
    ChildResult run = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat after {};
    ASSERT_EQ(::stat(apk.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten into a new file";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    expect_verifies(apk);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
  EXPECT_GT(observed, 0u) << "the temporary file was never seen while written";
}

// Two runs started together on one destination: the later one finds the other's live
// temporary file at the name, or the destination written by the other since it looked,
// and fails without touching either; the destination ends up a complete signed APK.
TEST_F(Faults, TwoRunsOnOneDestination) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align --so 6 --so-size 3000000");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::vector<std::string> args =
      concat_args(key_args(kRsa2048), {"--threads", "1", "--out", destination, apk});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pid_t first = start_tool(args, {}, dir_.file("err1"));
    pid_t second = start_tool(args, {}, dir_.file("err2"));
    ChildResult a = wait_tool(first, dir_.file("err1"));
    ChildResult b = wait_tool(second, dir_.file("err2"));
    EXPECT_TRUE(a.status == 0 || b.status == 0) << a.err << b.err;
    for (const ChildResult* r : {&a, &b}) {
      if (r->status == 0) continue;
      EXPECT_EQ(r->status, 1);
      EXPECT_TRUE(r->err == failure(apk, temp + " is being written by another run") ||
                  r->err ==
                      failure(apk, destination + " changed while the APK was being signed; nothing "
                                                 "was replaced"))
          << r->err;
    }
    expect_verifies(destination);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    fs::remove(destination);
  }
}

// A run's temporary file is its own until it is in place: another run on the same
// destination that finds it there, while the first one is about to put it in place (held
// there, as a slow machine holds it), fails at once and removes nothing; the first one
// then puts its own complete file in place. Taken for a leftover, the file was removed
// and replaced by the second run's, which the first one then put in place unfinished, or
// whose rename the first one then failed. Where the file system offers no lock, the file
// is taken for a leftover as before, and the first run, its file gone, fails saying so
// instead of reporting a success.
TEST_F(Faults, LiveTemporaryFileIsNoLeftover) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align --so 3 --so-size 1000000");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::vector<std::string> args =
      concat_args(key_args(kRsa2048), {"--out", destination, apk});
  struct Case {
    const char* name;
    bool existing;  // the destination is there already: the first run exchanges names
    bool locks;     // the file system offers locks
    // Both runs' file system: none where it offers no locks; NFS's exclusive locks only
    // for a descriptor open for writing.
    std::vector<std::string> faults;
  };
  const std::vector<std::string> no_locks = {"BRELVANTIX_FAULT_FLOCK=" + std::to_string(ENOLCK)};
  const std::vector<std::string> nfs_locks = {"BRELVANTIX_FAULT_FLOCK_NEEDS_WRITE=1"};
  const Case kCases[] = {{"a new destination", false, true, {}},
                         {"over an existing one", true, true, {}},
                         {"a file system without locks", false, false, no_locks},
                         {"locks only for writing, as NFS", false, true, nfs_locks},
                         {"locks only for writing, over an existing one", true, true, nfs_locks}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    if (c.existing) test::write_file(destination, "previous");
    HeldCall hold(dir_,
                  std::string(c.existing ? "before-exchange:" : "before-rename:") + destination);
    const pid_t first =
        start_tool(args, with_faults(concat_args(hold.faults(), c.faults)), dir_.file("err1"));
    ASSERT_TRUE(hold.reached(first)) << wait_tool(first, dir_.file("err1")).err;
    const std::optional<brelvantix::FileId> live = test::file_at(temp);
    ASSERT_TRUE(live);
    ChildResult second =
        run_tool_child(args, c.faults.empty() ? ChildOptions{} : with_faults(c.faults),
                       dir_.file("err2"));
    hold.let_go();
    ChildResult first_result = wait_tool(first, dir_.file("err1"));
    if (c.locks) {
      EXPECT_EQ(second.status, 1);
      EXPECT_EQ(second.err, failure(apk, temp + " is being written by another run"));
      EXPECT_EQ(first_result.status, 0) << first_result.err;
      EXPECT_EQ(test::file_at(destination), live) << "the first run's own file is in place";
    } else {
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_EQ(first_result.status, 1);
      EXPECT_EQ(first_result.err, failure(apk, temp + " was replaced while it was written"));
    }
    expect_verifies(destination);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// The run's own replacement of a destination is no change of another of its inputs: with
// `--out-dir od od/b.apk a.apk`, od/b.apk is signed in place while od/a.apk, a hard link
// of it, is replaced by a's output, which moves b's change time. The job that replaces
// od/a.apk waits for its turn until b is done, and both are signed. The run is held
// where the two would be at once without turns: b realigned, in its rewrite (after its
// stamp was taken, and outside the end hold, which a's commit takes too), and a right
// before its exchange; with turns a waits for b instead, which the test sees as a lock
// another thread holds for a while. Without turns, a's exchange is let go first, and b
// failed "input changed while it was being signed", its bytes as they were.
TEST_F(Faults, OwnReplacementIsNoChangeOfAnInput) {
  fs::create_directory(dir_.file("od"));
  const std::string a = dir_.file("a.apk"), b = dir_.file("od/b.apk");
  const std::string a_out = dir_.file("od/a.apk");
  make_apk(a, "--align");
  make_apk(b, "--so 4 --so-size 1000000 --misalign 1");
  const Bytes a_bytes = test::read_file(a);
  ASSERT_EQ(::link(b.c_str(), a_out.c_str()), 0);
  const std::optional<brelvantix::FileId> b_file = test::file_at(b);

  HeldCall b_rewrite(dir_, "pwrite:" + dir_.file("od/.b.apk.brelvantix-tmp"));
  HeldCall waiting(dir_, "contended", HeldCall::Order::Second);
  HeldCall a_exchange(dir_, "before-exchange:" + a_out, HeldCall::Order::Third);
  const pid_t pid = start_tool(
      concat_args(key_args(kRsa2048), {"-j", "2", "--out-dir", dir_.file("od"), b, a}),
      with_faults(concat_args(concat_args(b_rewrite.faults(), waiting.faults()), a_exchange.faults())),
      dir_.file("err"));
  ASSERT_TRUE(
      watch_child(pid, [&] { return waiting.held() || (b_rewrite.held() && a_exchange.held()); }))
      << wait_tool(pid, dir_.file("err")).err;
  if (!waiting.held()) {
    // At once: a's output takes od/a.apk's name first, while b is being signed.
    a_exchange.let_go();
    EXPECT_TRUE(watch_child(pid, [&] { return test::file_at(a_out) != b_file; }));
  }
  for (const HeldCall* hold : {&b_rewrite, &waiting, &a_exchange}) hold->let_go();
  const ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_verifies(b);
  expect_verifies(a_out);
  EXPECT_EQ(test::read_file(a), a_bytes);
  EXPECT_EQ(temp_files_in(dir_.file("od")), 0u);
}

// Nor is it a change of an input that is only read: with `--out-dir od od/a.apk c.apk`,
// c.apk a hard link of od/a.apk, a's tail is written into the very file c's job reads.
// The two take turns (the plan knows the two names are one file), in either order, and
// both are signed. The run is held where both would be at once without turns: a at its
// tail write (the file then changed), c at the tail of its own output (its input's stamp
// taken long before); with turns one of them waits for the other instead. Without turns,
// a's tail is let go to its end first, and c failed "input changed while it was being
// signed" (7 of 8 runs of a 200 MB APK, without holds).
TEST_F(Faults, OwnInPlaceSigningIsNoChangeOfAnInputOnlyRead) {
  fs::create_directory(dir_.file("od"));
  const std::string a = dir_.file("od/a.apk"), c = dir_.file("c.apk");
  const std::string c_out = dir_.file("od/c.apk");
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align --so 2 --so-size 1000000");
  // a's length once signed: its tail is all written at that length.
  const std::string probe = dir_.file("probe.apk");
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", probe, source})).status, 0);
  const uintmax_t a_signed_length = fs::file_size(probe);
  for (const bool c_first : {false, true}) {
    SCOPED_TRACE(c_first ? "c.apk typed first" : "od/a.apk typed first");
    for (const std::string& path : {a, c, c_out}) fs::remove(path);
    test::write_file(a, test::read_file(source));
    ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
    HeldCall a_tail(dir_, "pwrite:" + a);
    HeldCall waiting(dir_, "contended", HeldCall::Order::Second);
    HeldCall c_tail(dir_, "pwrite:" + dir_.file("od/.c.apk.brelvantix-tmp"),
                    HeldCall::Order::Third);
    const std::vector<std::string> inputs =
        c_first ? std::vector<std::string>{c, a} : std::vector<std::string>{a, c};
    const pid_t pid = start_tool(
        concat_args(key_args(kRsa2048), concat_args({"-j", "2", "--out-dir", dir_.file("od")}, inputs)),
        with_faults(concat_args(concat_args(a_tail.faults(), waiting.faults()), c_tail.faults())),
        dir_.file("err"));
    ASSERT_TRUE(
        watch_child(pid, [&] { return waiting.held() || (a_tail.held() && c_tail.held()); }))
        << wait_tool(pid, dir_.file("err")).err;
    if (!waiting.held()) {
      a_tail.let_go();
      EXPECT_TRUE(watch_child(pid, [&] { return fs::file_size(a) == a_signed_length; }));
    }
    for (const HeldCall* hold : {&a_tail, &waiting, &c_tail}) hold->let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_verifies(a);
    expect_verifies(c_out);
    EXPECT_EQ(temp_files_in(dir_.file("od")), 0u);
  }
}

// A link typed as an input, to a file that another job of the run realigns in place: the
// realignment writes a new file and never the one the link led to, so the job that reads
// it does not wait for it, and both are signed. Waiting its turn, the reader then found
// its link leading to the run's own new file and failed "input changed while it was being
// signed" (20 of 20 runs at -j 2 and -j 8; without turns they were signed). The run is held
// where both would be at once: the realignment right before its exchange, the reader at
// the tail of its own output; a turn that waits would show as a lock another thread holds.
TEST_F(Faults, LinkToAnInputRealignedInPlace) {
  fs::create_directory(dir_.file("od"));
  const std::string a = dir_.file("od/a.apk"), c = dir_.file("c.apk");
  make_apk(a, "--so 2 --so-size 300000 --misalign 1");
  fs::create_symlink("od/a.apk", c);
  HeldCall a_exchange(dir_, "before-exchange:" + a);
  HeldCall waiting(dir_, "contended", HeldCall::Order::Second);
  HeldCall c_tail(dir_, "pwrite:" + dir_.file("od/.c.apk.brelvantix-tmp"), HeldCall::Order::Third);
  const pid_t pid = start_tool(
      concat_args(key_args(kRsa2048), {"-j", "2", "--out-dir", dir_.file("od"), a, c}),
      with_faults(concat_args(concat_args(a_exchange.faults(), waiting.faults()), c_tail.faults())),
      dir_.file("err"));
  ASSERT_TRUE(
      watch_child(pid, [&] { return waiting.held() || (a_exchange.held() && c_tail.held()); }))
      << wait_tool(pid, dir_.file("err")).err;
  EXPECT_FALSE(waiting.held()) << "one job waited for the other";
  for (const HeldCall* hold : {&a_exchange, &waiting, &c_tail}) hold->let_go();
  const ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_verifies(a);
  expect_verifies(dir_.file("od/c.apk"));
  EXPECT_TRUE(fs::is_symlink(c));
  EXPECT_EQ(temp_files_in(dir_.file("od")), 0u);
}

// Success only where the destination holds the run's own file. Another process that may
// change the directory (its owner) swaps the temporary file for one of its own right
// before the run puts it in place: the run fails, saying what happened, the file it would
// have replaced is back (or was never touched), and nothing that is not the run's own is
// removed. An exchange reported success with the other file in place, and in place the
// input itself was deleted.
TEST_F(Faults, SuccessOnlyWhereTheDestinationHoldsTheOutput) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  const std::string theirs = dir_.file("theirs");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string held;               // the call held while the files are swapped
    const std::string& target;      // where the signed APK was to go
    const std::string& before;      // the input's bytes
    bool existing;                  // the destination was there before (`--out`)
    std::string message;            // after the input's path
    bool removed = false;           // the temporary file removed instead of swapped
  };
  const std::string input_temp = dir_.file(".app.apk.brelvantix-tmp");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const Case kCases[] = {
      {"--out over an existing file",
       {"--out", destination, input},
       "before-exchange:o.apk",
       destination,
       source,
       true,
       temp + " was replaced while it was written"},
      {"--out to a new file",
       {"--out", destination, input},
       "before-rename:o.apk",
       destination,
       source,
       false,
       "another file took the place of the signed APK at " + destination},
      {"in place, realigned",
       {input},
       "before-exchange:app.apk",
       input,
       misaligned,
       false,
       input_temp + " was replaced while it was written"},
      {"--out to a new file, the temporary file removed",
       {"--out", destination, input},
       "before-rename:o.apk",
       destination,
       source,
       false,
       temp + " was replaced while it was written",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : {destination, temp, input_temp, theirs}) fs::remove(f);
    const Bytes input_bytes = test::read_file(c.before);
    test::write_file(input, input_bytes);
    if (c.existing) test::write_file(destination, "previous");
    const Bytes target_before = test::read_file(c.target);
    test::write_file(theirs, "theirs");
    HeldCall hold(dir_, c.held);
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), c.args),
                                 with_faults(hold.faults()), dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    const std::string& their_temp = c.target == input ? input_temp : temp;
    if (c.removed) {
      ASSERT_TRUE(fs::remove(their_temp));
    } else {
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, their_temp.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
    }
    hold.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, c.message));
    EXPECT_EQ(test::read_file(input), input_bytes) << "the input is as it was";
    if (c.removed) {
      EXPECT_FALSE(fs::exists(c.target));
    } else if (c.existing || c.target == input) {
      EXPECT_EQ(test::read_file(c.target), target_before) << "the destination is as it was";
      EXPECT_EQ(test::read_text(their_temp), "theirs") << "their file is not removed";
    } else {
      EXPECT_EQ(test::read_text(c.target), "theirs") << "their file is not removed";
    }
  }
}

// An exchange whose old file then can neither be removed (`--out` over an existing file),
// nor kept on disk by a flush of the directory (an input realigned in place), nor
// exchanged back: the file system went read-only right after the exchange. The APK fails
// with the error, which says that the destination holds the signed APK and the temporary
// name the file it replaced. In place it used to say only "write: Input/output error (os
// error 5)", the original input left at the temporary name unmentioned.
TEST_F(Faults, ReadOnlyRightAfterTheExchange) {
  const std::string input = dir_.file("app.apk");
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::string input_temp = dir_.file(".app.apk.brelvantix-tmp");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    const std::string& before;      // the input's bytes
    std::vector<std::string> faults;
    const std::string& target;  // where the signed APK goes
    const std::string& replaced_at;
    std::string replaced;  // what the file replaced holds
    std::string error;     // before what is said of where the files are
  };
  const Case kCases[] = {
      {"--out over an existing file",
       {"--out", destination, input},
       source,
       {},
       destination,
       temp,
       "previous",
       "replace " + destination + " with " + temp + ": Read-only file system (os error 30)"},
      {"in place, realigned, the directory's flush failing",
       {input},
       misaligned,
       {"BRELVANTIX_FAULT_FSYNC=" + std::to_string(EIO)},
       input,
       input_temp,
       "",
       "write: Input/output error (os error 5)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {destination, temp, input_temp}) fs::remove(path);
    const Bytes input_bytes = test::read_file(c.before);
    test::write_file(input, input_bytes);
    test::write_file(destination, "previous");
    const ChildResult r = run_tool_child(
        concat_args(key_args(kRsa2048), c.args),
        with_faults(concat_args({"BRELVANTIX_FAULT_READ_ONLY_AFTER_EXCHANGE=1"}, c.faults)),
        dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, c.error + "; " + c.target + " holds the signed APK and " +
                                        c.replaced_at + " the file it replaced"));
    expect_verifies(c.target);
    if (c.replaced.empty()) {
      EXPECT_EQ(test::read_file(c.replaced_at), input_bytes);
    } else {
      EXPECT_EQ(test::read_text(c.replaced_at), c.replaced);
    }
  }
}

// The file a run replaces stands at the temporary name from the exchange until the run
// removes it. Another run on the same destination that finds it there meanwhile (the
// first one held right after its exchange, as a slow machine holds it) takes it for
// live: that APK fails at once and nothing is removed; the first run then finishes with
// its own signed APK in place. Taken for a leftover, the file was removed and the second
// run's temporary file made in its place, which the first run then exchanged back into
// the destination: an input signed in place existed nowhere, original or signed, and both
// runs said "nothing was replaced". On a file system without locks the second run takes
// it for a leftover as before, and the first run, whose signed APK the second one then
// replaced, says so.
TEST_F(Faults, ReplacedFileIsNoLeftover) {
  const std::string x_source = dir_.file("x-source.apk"), y = dir_.file("y.apk");
  make_apk(x_source, "--so 2 --so-size 300000 --misalign 1");
  make_apk(y, "--align --seed 2");
  const std::string x = dir_.file("x.apk"), destination = dir_.file("o.apk");
  // What the first run makes of x, and the second of y (RSA signatures are deterministic).
  const std::string expected = dir_.file("expected.apk");
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, x_source})).status,
            0);
  const Bytes x_signed = test::read_file(expected);
  fs::remove(expected);
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, y})).status, 0);
  const Bytes y_signed = test::read_file(expected);
  fs::remove(expected);
  const std::vector<std::string> no_locks = {"BRELVANTIX_FAULT_FLOCK=" + std::to_string(ENOLCK)};
  const std::vector<std::string> nfs_locks = {"BRELVANTIX_FAULT_FLOCK_NEEDS_WRITE=1"};
  struct Case {
    const char* name;
    std::vector<std::string> first;  // the first run's arguments after the key
    const std::string& target;       // where both runs write
    std::vector<std::string> faults;  // both runs' file system
    bool locks;
  };
  const Case kCases[] = {
      {"x realigned in place, then --out onto it", {x}, x, {}, true},
      {"--out over an existing file twice", {"--out", destination, x}, destination, {}, true},
      {"the same, locks only for writing, as NFS",
       {"--out", destination, x},
       destination,
       nfs_locks,
       true},
      {"the same, without locks", {"--out", destination, x}, destination, no_locks, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(x, test::read_file(x_source));
    test::write_file(destination, "previous");
    const std::string temp =
        dir_.file("." + fs::path(c.target).filename().string() + ".brelvantix-tmp");
    HeldCall exchanged(dir_, "exchange");
    const pid_t first = start_tool(concat_args(key_args(kRsa2048), c.first),
                                   with_faults(concat_args(exchanged.faults(), c.faults)),
                                   dir_.file("err1"));
    ASSERT_TRUE(exchanged.reached(first)) << wait_tool(first, dir_.file("err1")).err;
    const ChildResult second =
        run_tool_child(concat_args(key_args(kRsa2048), {"--out", c.target, y}),
                       c.faults.empty() ? ChildOptions{} : with_faults(c.faults),
                       dir_.file("err2"));
    exchanged.let_go();
    const ChildResult first_result = wait_tool(first, dir_.file("err1"));
    if (c.locks) {
      EXPECT_EQ(second.status, 1);
      EXPECT_EQ(second.err, failure(y, temp + " is being written by another run"));
      EXPECT_EQ(first_result.status, 0) << first_result.err;
      EXPECT_EQ(test::read_file(c.target), x_signed) << "the first run's signed APK";
    } else {
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_EQ(first_result.status, 1);
      EXPECT_EQ(first_result.err,
                failure(x, "another file took the place of the signed APK at " + c.target));
      EXPECT_EQ(test::read_file(c.target), y_signed) << "the second run's signed APK";
    }
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// The file a run replaces, removed from the temporary name right after the exchange (as a
// clean-up of leftovers would), is gone, as the run meant it to be: the destination
// holds the signed APK, and the run succeeds. It failed, in place with "input changed
// while it was being signed", over an existing file with "… changed while the APK was
// being signed; nothing was replaced", the signed APK in place all the same.
TEST_F(Faults, OldFileGoneAfterTheExchangeIsNoFailure) {
  const std::string x_source = dir_.file("x-source.apk");
  make_apk(x_source, "--so 2 --so-size 300000 --misalign 1");
  const std::string x = dir_.file("x.apk"), destination = dir_.file("o.apk");
  const std::string expected = dir_.file("expected.apk");
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, x_source})).status,
            0);
  const Bytes x_signed = test::read_file(expected);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    const std::string& target;
  };
  const Case kCases[] = {{"in place, realigned", {x}, x},
                         {"--out over an existing file", {"--out", destination, x}, destination}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(x, test::read_file(x_source));
    test::write_file(destination, "previous");
    const std::string temp =
        dir_.file("." + fs::path(c.target).filename().string() + ".brelvantix-tmp");
    HeldCall exchanged(dir_, "exchange");
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), c.args),
                                 with_faults(exchanged.faults()), dir_.file("err"));
    ASSERT_TRUE(exchanged.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    ASSERT_TRUE(fs::remove(temp));
    exchanged.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(c.target), x_signed);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// A run whose new temporary file another run took for a leftover before it was locked
// (run 1 held between the creation and the lock, run 2 held as it is about to remove that
// file, holding its lock) leaves the name alone: that run made its own file there, which
// run 1 removed by name, looking first and unlinking after (held in between), so that
// both failed and nothing was written. Now run 1 fails at once, and run 2 signs.
TEST_F(Faults, TakenTemporaryFileRemovesNothing) {
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  make_apk(a, "--align");
  make_apk(b, "--align --seed 2");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  HeldCall first_lock(dir_, "before-flock:" + temp, HeldCall::Order::First, "-1");
  HeldCall first_unlink(dir_, "before-unlink:" + temp, HeldCall::Order::Second, "-1");
  HeldCall second_unlink(dir_, "before-unlink:" + temp, HeldCall::Order::First, "-2");
  HeldCall second_rename(dir_, "before-rename:" + destination, HeldCall::Order::Second, "-2");
  const pid_t first = start_tool(concat_args(key_args(kRsa2048), {"--out", destination, a}),
                                 with_faults(concat_args(first_lock.faults(), first_unlink.faults())),
                                 dir_.file("err1"));
  ASSERT_TRUE(first_lock.reached(first)) << wait_tool(first, dir_.file("err1")).err;
  const pid_t second =
      start_tool(concat_args(key_args(kRsa2048), {"--out", destination, b}),
                 with_faults(concat_args(second_unlink.faults(), second_rename.faults())),
                 dir_.file("err2"));
  ASSERT_TRUE(second_unlink.reached(second)) << wait_tool(second, dir_.file("err2")).err;
  first_lock.let_go();
  watch_child(first, [&] { return first_unlink.held(); });
  second_unlink.let_go();
  EXPECT_TRUE(second_rename.reached(second));
  first_unlink.let_go();
  const ChildResult first_result = wait_tool(first, dir_.file("err1"));
  second_rename.let_go();
  const ChildResult second_result = wait_tool(second, dir_.file("err2"));
  EXPECT_EQ(first_result.status, 1);
  EXPECT_EQ(first_result.err, failure(a, temp + " is being written by another run"));
  EXPECT_EQ(second_result.status, 0) << second_result.err;
  expect_verifies(destination);
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

// The states of a run seen from outside at which a signal is sent.
enum class RunState {
  TempExists,
  DestinationReplaced,
  InPlaceRewriteTemp,
  InPlaceTailWritten,
  InPlaceShorterTailWritten  // re-signed with shortening_args: the file was cut
};

struct RunStateCase {
  const char* name;
  RunState state;
};

const RunStateCase kRunStates[] = {
    {"--out, the temporary file exists", RunState::TempExists},
    {"--out, the destination was replaced", RunState::DestinationReplaced},
    {"in place, the rewrite's temporary file exists", RunState::InPlaceRewriteTemp},
    {"in place, the input's tail changed", RunState::InPlaceTailWritten},
    {"in place, the input cut to a shorter tail", RunState::InPlaceShorterTailWritten},
};

// Sends each of `signals` to a run once it reaches each of `states`. The run either
// finished (status 0) or ended by that signal; either way no temporary file is left,
// and every file is as it was or complete. Returns how many runs the signal ended.
size_t interrupt_runs(const test::TempDir& dir, const std::vector<int>& signals,
                      std::span<const RunStateCase> states) {
  const std::string source = dir.file("source.apk");
  make_apk(source, "--align --so 10 --so-size 5000000 --resources 100");
  const std::string misaligned_source = dir.file("misaligned-source.apk");
  make_apk(misaligned_source, "--so 10 --so-size 5000000 --misalign 1");
  const std::string long_tail_source = dir.file("long-tail-source.apk");
  make_apk_with_a_long_tail(long_tail_source, "--align --so 10 --so-size 5000000");
  const Bytes original = test::read_file(source);
  const Bytes misaligned = test::read_file(misaligned_source);
  const Bytes long_tail = test::read_file(long_tail_source);
  const std::string apk = dir.file("app.apk");
  const std::string destination = dir.file("o.apk");
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  size_t killed = 0;
  for (int signal_number : signals) {
    for (const RunStateCase& c : states) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal_number));
      const bool shorter = c.state == RunState::InPlaceShorterTailWritten;
      const bool in_place = c.state == RunState::InPlaceRewriteTemp ||
                            c.state == RunState::InPlaceTailWritten || shorter;
      const Bytes& input = c.state == RunState::InPlaceRewriteTemp ? misaligned
                           : shorter                               ? long_tail
                                                                   : original;
      test::write_file(apk, input);
      test::write_file(destination, previous);
      struct stat first {};
      EXPECT_EQ(::stat(destination.c_str(), &first), 0);
      std::vector<std::string> args =
          concat_args(shorter ? shortening_args() : key_args(kRsa2048), {"--threads", "2"});
      if (!in_place) args = concat_args(args, {"--out", destination});
      args.push_back(apk);
      pid_t pid = start_tool(args, {}, dir.file("err"));
      auto ready = [&] {
        struct stat st {};
        switch (c.state) {
          case RunState::TempExists:
          case RunState::InPlaceRewriteTemp:
            return temp_files_in(dir.path()) > 0;
          case RunState::DestinationReplaced:
            return ::stat(destination.c_str(), &st) == 0 && st.st_ino != first.st_ino;
          case RunState::InPlaceTailWritten:
          case RunState::InPlaceShorterTailWritten:
            return ::stat(apk.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != input.size();
        }
        return false;
      };
      const bool seen = watch_child(pid, ready);
      ::kill(pid, signal_number);
      ChildResult r = wait_tool(pid, dir.file("err"));
      if (seen) {
        EXPECT_TRUE(r.status == 0 || r.status == 128 + signal_number) << r.status << r.err;
      } else {
        EXPECT_EQ(r.status, 0) << "the state was never seen, so the run must have ended: " << r.err;
      }
      if (r.status != 0) {
        ++killed;
        EXPECT_EQ(r.err, "") << "an interrupted run says nothing";
        EXPECT_FALSE(r.core_dumped);
      }
      EXPECT_EQ(temp_files_in(dir.path()), 0u);
      if (in_place && test::read_file(apk) != input) expect_verifies(apk, !shorter);
      if (!in_place) {
        EXPECT_EQ(test::read_file(apk), input);
        if (test::read_file(destination) != previous) expect_verifies(destination);
      }
    }
  }
  return killed;
}

// SIGINT, SIGTERM and SIGHUP at every state.
TEST_F(Faults, Interrupted) {
  EXPECT_GT(interrupt_runs(dir_, {SIGINT, SIGTERM, SIGHUP}, kRunStates), 0u)
      << "no run was ever interrupted before it ended";
}

// Every other signal that would end the run (SIGQUIT from Ctrl-\ at a terminal, the
// SIGXCPU of a CPU-time limit, a user's SIGUSR1, SIGPIPE sent with kill, a real-time
// signal, ...) is taken the same way: each in the middle of an in-place rewrite, and
// some also in the middle of a tail write.
TEST_F(Faults, EveryTerminatingSignal) {
  std::vector<int> others;
  for (int signal_number : brelvantix::kInterruptSignals) {
    if (signal_number != SIGINT && signal_number != SIGTERM && signal_number != SIGHUP) {
      others.push_back(signal_number);
    }
  }
  // The real-time signals: both ends of the range, their neighbours, and one between.
  for (int signal_number :
       {SIGRTMIN, SIGRTMIN + 1, (SIGRTMIN + SIGRTMAX) / 2, SIGRTMAX - 1, SIGRTMAX}) {
    others.push_back(signal_number);
  }
  const RunStateCase kRewrite[] = {kRunStates[2]};
  const RunStateCase kTailWrite[] = {kRunStates[3]};
  const size_t killed = interrupt_runs(dir_, others, kRewrite) +
                        interrupt_runs(dir_, {SIGQUIT, SIGPIPE, SIGRTMIN}, kTailWrite);
  EXPECT_GT(killed, 0u) << "no run was ever interrupted before it ended";
}

// A signal ignored when the run starts (as nohup ignores SIGHUP) stays ignored.
TEST_F(Faults, IgnoredSignalsStayIgnored) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const std::string fifo = dir_.file("password.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildOptions options;
  options.stdin_path = fifo;
  options.ignored_signals = {SIGHUP, SIGQUIT, SIGUSR1};
  pid_t pid =
      start_tool({"--ks", test::data_path("pkcs12/openssl-default.p12"), "--ks-pass", "stdin", apk},
                 options, dir_.file("err"));
  const int password = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(password, 0);
  // The signals arrive while the run waits for its password, long after it started.
  ASSERT_TRUE(watch_child(pid, [pid] { return waiting_on_standard_input(pid); }));
  for (int signal_number : options.ignored_signals) ::kill(pid, signal_number);
  ASSERT_EQ(::write(password, "android\n", 8), 8);
  ::close(password);
  ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  expect_verifies(apk);
}

// Whether process `pid` has the file at `path` mapped, as /proc/PID/maps shows it.
bool has_mapped(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + path)) return true;
  }
  return false;
}

// Signs with the key of a PKCS#12 store whose password the test writes to the tool's
// standard input only after `act` ran, once the job has mapped `input`: every action
// falls between the job's look at its input and the write. (The job takes the file's
// stamp before it maps it: what was done to it before that is simply the file it signs.)
// The fault shim's `faults`, where any are given, are the run's.
ChildResult sign_acting_once_mapped(const test::TempDir& dir, std::vector<std::string> args,
                                    const std::string& input, const std::function<void()>& act,
                                    const std::vector<std::string>& faults = {}) {
  const std::string fifo = dir.file("password.fifo");
  std::filesystem::remove(fifo);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  args = concat_args({"--ks", test::data_path("pkcs12/openssl-default.p12"), "--ks-pass", "stdin",
                      "--threads", "2"},
                     args);
  ChildOptions options = faults.empty() ? ChildOptions{} : with_faults(faults);
  options.stdin_path = fifo;
  const pid_t pid = start_tool(args, options, dir.file("err"));
  const int password = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // the child reads it
  EXPECT_GE(password, 0);
  if (watch_child(pid, [&] { return has_mapped(pid, input); })) {
    act();
  } else {
    ADD_FAILURE() << "the run ended before it mapped its input";
  }
  EXPECT_EQ(::write(password, "android\n", 8), 8);
  ::close(password);
  return wait_tool(pid, dir.file("err"));
}

// A job that opened its input must sign that file or nothing: another file moved onto
// the input's path, the input renamed away or removed, or its bytes written over (same
// length) while the job runs, and the APK fails with "input changed while it was being
// signed", leaving every file as the other process left it. The key comes from a PKCS#12
// store whose password the test writes to the tool's standard input only after it acted,
// so every action falls between the job's look at its input and the write. The test acts
// once the input is mapped: the job takes the file's stamp before it maps it, and bytes
// written over before that are simply the file it signs. The input was last changed long
// ago, as a build's output usually was, so that the overwrite cannot fall within the
// timestamp granularity of the file's previous change.
TEST_F(Faults, InputChangedWhileSigned) {
  const std::string aligned = dir_.file("aligned-source.apk");
  make_apk(aligned, "--align --so 4 --so-size 2000000");
  const std::string misaligned = dir_.file("misaligned-source.apk");
  make_apk(misaligned, "--so 4 --so-size 2000000 --misalign 1");
  const Bytes new_build = test::bytes_of("the next build, published by the build system");
  enum class Action { MovedOnto, RenamedAway, Removed, Overwritten };
  struct Case {
    const char* name;
    const std::string& source;
    bool out;  // --out o.apk, else in place
    Action action;
  };
  const Case kCases[] = {
      {"tail only, another file moved onto the path", aligned, false, Action::MovedOnto},
      {"tail only, renamed away", aligned, false, Action::RenamedAway},
      {"tail only, removed", aligned, false, Action::Removed},
      {"tail only, 4 KiB written over", aligned, false, Action::Overwritten},
      {"rewrite, another file moved onto the path", misaligned, false, Action::MovedOnto},
      {"rewrite, renamed away", misaligned, false, Action::RenamedAway},
      {"rewrite, removed", misaligned, false, Action::Removed},
      {"rewrite, 4 KiB written over", misaligned, false, Action::Overwritten},
      {"--out, 4 KiB written over", aligned, true, Action::Overwritten},
  };
  const std::string input = dir_.file("app.apk");
  const std::string moved = dir_.file("moved.apk");
  const std::string destination = dir_.file("o.apk");
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes original = test::read_file(c.source);
    test::write_file(input, original);
    const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), an_hour_ago, 0), 0);
    test::write_file(destination, previous);
    fs::remove(moved);
    std::vector<std::string> args;
    if (c.out) args = {"--out", destination};
    args.push_back(input);
    Bytes expected_input = original;
    ChildResult r = sign_acting_once_mapped(dir_, args, input, [&] {
      switch (c.action) {
        case Action::MovedOnto:
          test::write_file(dir_.file("new.apk"), new_build);
          ASSERT_EQ(::rename(dir_.file("new.apk").c_str(), input.c_str()), 0);
          expected_input = new_build;
          break;
        case Action::RenamedAway:
          ASSERT_EQ(::rename(input.c_str(), moved.c_str()), 0);
          break;
        case Action::Removed:
          ASSERT_EQ(::unlink(input.c_str()), 0);
          break;
        case Action::Overwritten: {
          const Bytes other = test::random_bytes(4096, 9);
          const int fd = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 8192), 4096);
          ::close(fd);
          std::copy(other.begin(), other.end(), expected_input.begin() + 8192);
          break;
        }
      }
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure(input, "input changed while it was being signed"));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(test::read_file(destination), previous);
    if (c.action == Action::RenamedAway) {
      EXPECT_EQ(test::read_file(moved), original) << "the file renamed away is untouched";
    }
    if (c.action == Action::RenamedAway || c.action == Action::Removed) {
      EXPECT_FALSE(fs::exists(input)) << "never recreated at its old path";
    } else {
      EXPECT_EQ(test::read_file(input), expected_input);
    }
  }
}

// Tells whether anybody opened a file from now on, by whatever path (inotify): the
// kernel notes each open as it is made. A look that opens nothing (O_PATH) is no open.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(events_.get(), path.c_str(), IN_OPEN), 0) << path;
  }
  bool opened() const {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    return ::read(events_.get(), event, sizeof event) > 0;
  }

 private:
  brelvantix::Fd events_;
};

// What the job opens at its input's name is what it looked at there. Put at the name
// between the look and the open: another APK, renamed there, which is neither signed in
// the input's place nor written; a link, which is never followed (it led to a FIFO, whose
// opening would wake a writer waiting at it). Either way the APK fails as an input that
// changed.
TEST_F(Faults, InputsNameTakenBetweenItsLookAndItsOpen) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string next_build = dir_.file("next-build.apk");
  make_apk(next_build, "--align --seed 2");
  const Bytes next_bytes = test::read_file(next_build);
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  enum class Put { AnotherApk, LinkToAFifo };
  struct Case {
    const char* name;
    bool out;  // --out o.apk, else in place
    Put put;
  };
  const Case kCases[] = {
      {"in place, another APK renamed there", false, Put::AnotherApk},
      {"--out, another APK renamed there", true, Put::AnotherApk},
      {"in place, a link to a FIFO", false, Put::LinkToAFifo},
      {"--out, a link to a FIFO", true, Put::LinkToAFifo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(input);
    fs::remove(destination);
    test::write_file(input, test::read_file(source));
    OpenWatch watch(fifo);
    HeldCall hold(dir_, "before-open:" + input);
    std::vector<std::string> args = key_args(kRsa2048);
    if (c.out) args = concat_args(args, {"--out", destination});
    args.push_back(input);
    const pid_t pid = start_tool(args, with_faults(hold.faults()), dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid))
        << "the run never opened its input: " << wait_tool(pid, dir_.file("err")).err;
    if (c.put == Put::AnotherApk) {
      test::write_file(dir_.file("published.apk"), next_bytes);
      ASSERT_EQ(::rename(dir_.file("published.apk").c_str(), input.c_str()), 0);
    } else {
      fs::remove(input);
      fs::create_symlink(fifo, input);
    }
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, "input changed while it was being signed"));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    if (c.put == Put::AnotherApk) {
      EXPECT_TRUE(test::read_file(input) == next_bytes) << "neither signed nor written";
    } else {
      EXPECT_TRUE(fs::is_symlink(input));
      EXPECT_FALSE(watch.opened()) << "the link was followed";
    }
  }
}

// An input that is only read (--out, --out-dir) is signed as the file the job opened,
// whatever is done meanwhile to its names and attributes: renamed away, removed, given a
// second name, a second name removed (as a job of the same run does when it replaces a
// destination that is a hard link of another input), new permissions. Each of these moves
// the file's change time, which only an input signed in place is held to; so a job that
// fails meanwhile for another reason (its tail cannot be written) says that reason.
TEST_F(Faults, InputOnlyReadMayMoveMeanwhile) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align --so 2 --so-size 300000");
  const Bytes original = test::read_file(source);
  const std::string input = dir_.file("app.apk");
  const std::string other_name = dir_.file("other-name.apk");
  struct Case {
    const char* name;
    bool out_dir;    // --out-dir od, else --out o.apk
    bool two_names;  // the input has a second name from the start
    std::function<void()> act;
    const std::string& left;  // where the input's file is found afterwards
  };
  const Case kCases[] = {
      {"--out, renamed away", false, false,
       [&] { ASSERT_EQ(::rename(input.c_str(), other_name.c_str()), 0); }, other_name},
      {"--out-dir, removed (its other name kept)", true, true,
       [&] { ASSERT_EQ(::unlink(input.c_str()), 0); }, other_name},
      {"--out, given a second name", false, false,
       [&] { ASSERT_EQ(::link(input.c_str(), other_name.c_str()), 0); }, input},
      {"--out-dir, a second name removed", true, true,
       [&] { ASSERT_EQ(::unlink(other_name.c_str()), 0); }, input},
      {"--out, new permissions", false, false, [&] { ASSERT_EQ(::chmod(input.c_str(), 0600), 0); },
       input},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool tail_write_fails : {false, true}) {
      SCOPED_TRACE(tail_write_fails ? "its tail write failing" : "signed");
      fs::remove_all(dir_.file("od"));
      fs::remove(dir_.file("o.apk"));
      fs::remove(other_name);
      test::write_file(input, original);
      if (c.two_names) {
        ASSERT_EQ(::link(input.c_str(), other_name.c_str()), 0);
      }
      const std::string output = c.out_dir ? dir_.file("od/app.apk") : dir_.file("o.apk");
      const std::vector<std::string> args =
          c.out_dir ? std::vector<std::string>{"--out-dir", dir_.file("od"), input}
                    : std::vector<std::string>{"--out", output, input};
      const std::vector<std::string> faults =
          tail_write_fails ? std::vector<std::string>{"BRELVANTIX_FAULT_PWRITE_FAIL=1"}
                           : std::vector<std::string>{};
      ChildResult r = sign_acting_once_mapped(
          dir_, args, input,
          [&] {
            test::wait_for_the_clock_to_pass(input);
            c.act();
          },
          faults);
      if (tail_write_fails) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failure(input, "write: Input/output error (os error 5)"));
        EXPECT_FALSE(fs::exists(output));
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_verifies(output);
      }
      EXPECT_EQ(test::read_file(c.left), original) << "the input is only read";
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
      if (c.out_dir) {
        EXPECT_EQ(temp_files_in(dir_.file("od")), 0u);
      }
    }
  }
}

// Every abnormal end (a thread that cannot start, an allocation that fails) goes one way:
// an in-place tail write of another job finishes first, one of the failing job's own is
// put back, the temporary files are removed, one line is printed and the process aborts.
TEST_F(Faults, AbnormalEnds) {
  const std::string big = dir_.file("big-source.apk");
  make_apk(big, "--align --so 6 --so-size 4000000 --resources 100");
  const std::string small = dir_.file("small-source.apk");
  make_apk(small, "--align");
  const std::string misaligned = dir_.file("misaligned-source.apk");
  make_apk(misaligned, "--so 8 --so-size 5000000 --misalign 1");
  const std::string long_tail = dir_.file("long-tail-source.apk");
  make_apk_with_a_long_tail(long_tail, "--align");
  const std::string spawn =
      "failed to spawn thread: Resource temporarily unavailable (os error 11)";
  const std::string memory = "out of memory";
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> sources;  // copied to in0.apk, in1.apk, ...
    std::vector<std::string> args;     // before the inputs
    const std::string& message;
    bool first_input_signed;  // else every input stays as it was
    bool fails_allocations;
    // Standard input, output and error closed: the line goes nowhere, and above all not
    // into a file the run opened in the place of standard error (the watcher's two
    // descriptors would take 0 and 1, and the input 2).
    bool streams_closed;
  };
  const Case kCases[] = {
      {"a thread that cannot start, --out",
       {"BRELVANTIX_FAULT_SPAWN_AFTER=2"},
       {big},
       {"--threads", "4", "--out", dir_.file("o.apk")},
       spawn,
       false,
       false,
       false},
      {"a thread that cannot start, in place with a rewrite",
       {"BRELVANTIX_FAULT_SPAWN_AFTER=2"},
       {misaligned},
       {"--threads", "4"},
       spawn,
       false,
       false,
       false},
      {"a thread that cannot start during another job's in-place tail write",
       {"BRELVANTIX_FAULT_AFTER_PWRITE=spawn",
        "BRELVANTIX_FAULT_PWRITE_PATH=" + dir_.file("in0.apk")},
       {small, misaligned},
       {"-j", "2", "--threads", "2"},
       spawn,
       true,
       false,
       false},
      {"an allocation that fails, --out",
       {"BRELVANTIX_FAULT_ALLOC_FROM=1048576"},
       {big},
       {"--zipalign", "always", "--threads", "4", "--out", dir_.file("o.apk")},
       memory,
       false,
       true,
       false},
      {"an allocation that fails, in place with a rewrite",
       {"BRELVANTIX_FAULT_ALLOC_FROM=1048576"},
       {misaligned},
       {"--threads", "4"},
       memory,
       false,
       true,
       false},
      {"an allocation that fails during another job's in-place tail write",
       {"BRELVANTIX_FAULT_AFTER_PWRITE=alloc",
        "BRELVANTIX_FAULT_PWRITE_PATH=" + dir_.file("in0.apk")},
       {small, misaligned},
       {"-j", "2", "--threads", "2"},
       memory,
       true,
       true,
       false},
      {"an allocation that fails inside the job's own in-place tail write",
       {"BRELVANTIX_FAULT_PWRITE_FAIL=2-2", "BRELVANTIX_FAULT_ON_FAILURE=alloc"},
       {small},
       {},
       memory,
       false,
       true,
       false},
      {"an allocation that fails after a shorter tail's flush failed, the file cut already",
       {"BRELVANTIX_FAULT_FDATASYNC=5", "BRELVANTIX_FAULT_ON_FAILURE=alloc"},
       {long_tail},
       shortening_args(),
       memory,
       false,
       true,
       false},
      {"an allocation that fails right after the temporary file is made, --out",
       {"BRELVANTIX_FAULT_ALLOC_AFTER_TEMP=1"},
       {big},
       {"--out", dir_.file("o.apk")},
       memory,
       false,
       true,
       false},
      {"an allocation that fails right after the temporary file is made, in place with a rewrite",
       {"BRELVANTIX_FAULT_ALLOC_AFTER_TEMP=1"},
       {misaligned},
       {},
       memory,
       false,
       true,
       false},
      {"an allocation that fails, in place with a rewrite, standard streams closed",
       {"BRELVANTIX_FAULT_ALLOC_FROM=1048576"},
       {misaligned},
       {"--threads", "4"},
       memory,
       false,
       true,
       true},
  };
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fails_allocations && !kCanFailAllocations) continue;
    test::write_file(dir_.file("o.apk"), previous);
    std::vector<std::string> inputs;
    std::vector<Bytes> originals;
    for (const std::string& source : c.sources) {
      inputs.push_back(dir_.file("in" + std::to_string(inputs.size()) + ".apk"));
      originals.push_back(test::read_file(source));
      test::write_file(inputs.back(), originals.back());
    }
    std::vector<std::string> args = concat_args(concat_args(key_args(kRsa2048), c.args), inputs);
    ChildOptions options = with_faults(c.faults);
    if (c.streams_closed) {
      options.stdin_path = "-";
      options.stdout_path = "-";
      options.stderr_stream = ChildOptions::Stderr::Closed;
    }
    ChildResult r = run_tool_child(args, options, dir_.file("err"));
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_EQ(r.err, c.streams_closed ? "" : "brelvantix: internal error: " + c.message + "\n");
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(test::read_file(dir_.file("o.apk")), previous);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(inputs[i]);
      if (i == 0 && c.first_input_signed) {
        EXPECT_NE(test::read_file(inputs[i]), originals[i]);
        expect_verifies(inputs[i]);
      } else {
        EXPECT_EQ(test::read_file(inputs[i]), originals[i]);
      }
    }
  }
}

// An abnormal end inside the job's own in-place tail write whose restore fails too: a
// second line says the file is damaged, after the internal error's own.
TEST_F(Faults, AbnormalEndThatCannotRestore) {
  if (!kCanFailAllocations) GTEST_SKIP() << "allocation failures cannot be injected here";
  const std::string source = dir_.file("aligned-source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string input = dir_.file("app.apk");
  test::write_file(input, original);
  // The second piece of the tail fails, and so does every write after it: the
  // allocation of the error's message fails, and the restore's write too.
  ChildResult r = run_tool_child(
      concat_args(key_args(kRsa2048), {input}),
      with_faults({"BRELVANTIX_FAULT_PWRITE_FAIL=2", "BRELVANTIX_FAULT_ON_FAILURE=alloc"}),
      dir_.file("err"));
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "brelvantix: internal error: out of memory\nbrelvantix: " + input +
                       ": the original tail could not be restored: Input/output error (os error "
                       "5)\n");
  EXPECT_NE(test::read_file(input), original) << "the line tells the truth";
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

// I/O errors where only some disks produce them: the restore of a failed in-place tail
// write failing too, and a data descriptor that cannot be read during a rewrite.
TEST_F(Faults, InjectedIoErrors) {
  const std::string aligned = dir_.file("aligned-source.apk");
  make_apk(aligned, "--align");
  // A stored entry with a data descriptor, misaligned so the entries are rewritten.
  test::ZipBuilder zip;
  zip.add("AndroidManifest.xml", test::bytes_of("<manifest/>"));
  zip.place_data_at(std::string("classes.dex").size(), 0, 4, 1);
  zip.add("classes.dex", test::random_bytes(5000, 3), 0, {}, 8);
  const std::string descriptor = dir_.file("descriptor-source.apk");
  test::write_file(descriptor, zip.finish());
  struct Case {
    const char* name;
    const std::string& source;
    std::vector<std::string> faults;
    std::string message;
    bool damaged;  // the input is left as the failed write left it
  };
  const Case kCases[] = {
      {"the tail write and its restore both fail",
       aligned,
       {"BRELVANTIX_FAULT_PWRITE_FAIL=2"},
       "write: Input/output error (os error 5); the original tail could not be restored: "
       "Input/output error (os error 5)",
       true},
      {"the read of a data descriptor fails",
       descriptor,
       {"BRELVANTIX_FAULT_PREAD_SIZE=4"},
       "rewrite: Input/output error (os error 5)",
       false},
  };
  const std::string input = dir_.file("app.apk");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes original = test::read_file(c.source);
    test::write_file(input, original);
    ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), {input}), with_faults(c.faults),
                                   dir_.file("err"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure(input, c.message));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    const Bytes now = test::read_file(input);
    if (!c.damaged) {
      EXPECT_EQ(now, original);
      continue;
    }
    // The first piece of the tail went out: the file is no longer the APK it was, which
    // is what the message says. The entries before the tail are untouched.
    EXPECT_NE(now, original);
    const uint64_t entries_end = test::get_le(original, original.size() - 6, 4);
    ASSERT_GE(now.size(), entries_end);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<ptrdiff_t>(entries_end),
                           now.begin()));
  }
}

// Standard output that nobody receives fails the run, as in coreutils; a run that writes
// nothing there is not affected.
TEST_F(Faults, StandardOutputNobodyReceives) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdout_path;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"-h to a full device",
       {"-h"},
       "/dev/full",
       1,
       "brelvantix: error: stdout: No space left on device (os error 28)\n"},
      {"--help with standard output closed",
       {"--help"},
       "-",
       1,
       "brelvantix: error: stdout: Bad file descriptor (os error 9)\n"},
      {"signing with standard output on a full device", concat_args(key_args(kRsa2048), {apk}),
       "/dev/full", 0, ""},
      // The write fails, and its SIGPIPE, raised at the writing thread alone, is no
      // interrupt.
      {"-h into a pipe nobody reads",
       {"-h"},
       "|",
       1,
       "brelvantix: error: stdout: Broken pipe (os error 32)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.stdout_path = c.stdout_path;
    ChildResult r = run_tool_child(c.args, options, dir_.file("err"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  expect_verifies(apk);
  // Nobody reads the report either: the APK is signed all the same and the run succeeds.
  const Bytes before = test::read_file(apk);
  ChildOptions broken;
  broken.stderr_stream = ChildOptions::Stderr::PipeNobodyReads;
  ChildResult r =
      run_tool_child(concat_args(key_args(kEc256), {"--timing", apk}), broken, dir_.file("err"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(test::read_file(apk), before);
  expect_verifies(apk);
}

// Too few descriptors to watch signals (ulimit -n 4: the loader has taken the fourth and
// given it back, the signalfd takes it, and nothing is left for the eventfd). Help needs
// no watcher and still prints; a signing run stops at once with one line, before
// anything is created or written, where an unwatched signal could cut it in half.
TEST_F(Faults, TooFewDescriptorsToWatchSignals) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string apk = dir_.file("app.apk");
  const std::string refusal =
      "brelvantix: error: cannot watch signals: Too many open files (os error 24)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case kCases[] = {
      {"-h", {"-h"}, 0, std::string(brelvantix::USAGE), ""},
      {"in place", concat_args(key_args(kRsa2048), {apk}), 1, "", refusal},
      {"--out-dir that is not there yet",
       concat_args(key_args(kRsa2048), {"--out-dir", dir_.file("new/dir"), apk}), 1, "", refusal},
      {"--out to a new file", concat_args(key_args(kRsa2048), {"--out", dir_.file("new.apk"), apk}),
       1, "", refusal},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(apk, original);
    ChildOptions options;
    options.open_files_limit = 4;
    ChildResult r = run_tool_child(c.args, options, dir_.file("err"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::read_file(apk), original);
    EXPECT_FALSE(fs::exists(dir_.file("new"))) << "the --out-dir directory was created";
    EXPECT_FALSE(fs::exists(dir_.file("new.apk")));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// Names of 240 to 255 bytes, whose temporary names would pass the file system's limit.
TEST_F(Faults, LongFileNames) {
  const std::string name = std::string(246, 'n') + ".apk";
  fs::create_directory(dir_.file("in"));
  const std::string input = dir_.file("in/" + name);
  struct Case {
    const char* name;
    const char* apk_args;
    bool out_dir;
  };
  const Case kCases[] = {
      {"--out-dir", "--align", true},
      {"in place with a rewrite", "--so 3 --so-size 300000 --misalign 1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    make_apk(input, c.apk_args);
    const Bytes original = test::read_file(input);
    std::vector<std::string> args = key_args(kRsa2048);
    if (c.out_dir) args = concat_args(args, {"--out-dir", dir_.file("out")});
    args.push_back(input);
    ChildResult r = run_tool_child(args, {}, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string signed_path = c.out_dir ? dir_.file("out/" + name) : input;
    expect_verifies(signed_path);
    EXPECT_EQ(temp_files_in(dir_.file("in")), 0u);
    if (c.out_dir) {
      EXPECT_EQ(test::read_file(input), original);
      EXPECT_EQ(temp_files_in(dir_.file("out")), 0u);
    }
  }
}

// An in-place job's messages name its input as typed, relative paths included.
TEST_F(Faults, InPlaceMessagesShowThePathAsTyped) {
  make_apk(dir_.file("ip2.apk"), "--so 3 --so-size 300000 --misalign 1");
  const Bytes original = test::read_file(dir_.file("ip2.apk"));
  fs::create_directory(dir_.file(".ip2.apk.brelvantix-tmp"));
  ChildOptions options;
  options.cwd = dir_.path();
  ChildResult r =
      run_tool_child(concat_args(key_args(kRsa2048), {"ip2.apk"}), options, dir_.file("err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure("ip2.apk", ".ip2.apk.brelvantix-tmp: Is a directory (os error 21)"));
  EXPECT_EQ(test::read_file(dir_.file("ip2.apk")), original);
  EXPECT_TRUE(fs::is_directory(dir_.file(".ip2.apk.brelvantix-tmp")));
}

// A POSIX access ACL as the kernel stores it, from (tag, permissions, id) entries in
// the kernel's order.
struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10,
                   kAclOther = 0x20;
constexpr uint32_t kAclNoId = 0xffffffffu;

Bytes posix_acl(std::initializer_list<AclEntry> entries) {
  Bytes acl;
  test::put_le(acl, 2, 4);  // version
  for (const AclEntry& e : entries) {
    test::put_le(acl, e.tag, 2);
    test::put_le(acl, e.perm, 2);
    test::put_le(acl, e.id, 4);
  }
  return acl;
}

// Mode 0640 plus read for user 65534: user::rw-, user:65534:r--, group::---, mask::r--,
// other::---.
Bytes acl_with_a_reader() {
  return posix_acl({{kAclUserObj, 6, kAclNoId},
                    {kAclUser, 4, 65534},
                    {kAclGroupObj, 0, kAclNoId},
                    {kAclMask, 4, kAclNoId},
                    {kAclOther, 0, kAclNoId}});
}

std::optional<Bytes> access_acl(const std::string& path) {
  Bytes value(256);
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

// The file a case replaces: an old destination of --out, or a misaligned input that a
// rewrite in place replaces.
void make_file_to_replace(const std::string& target, bool out, const std::string& misaligned) {
  if (out) {
    test::write_file(target, "the destination as it was before the run");
  } else {
    fs::copy_file(misaligned, target, fs::copy_options::overwrite_existing);
  }
}

// A file replaced by a rewrite in place, or by --out over it, grants nobody more than it
// did: it keeps its owner and group where the runner may give them, its ACL and its
// other extended attributes, and loses group bits, ACL entries or set-ID bits it could
// not keep, as cp -p does. Run as root, with the runner switched to other users.
TEST_F(Faults, ReplacedFilesGrantNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string misaligned = dir_.file("misaligned-source.apk");
  make_apk(misaligned, "--so 3 --so-size 300000 --misalign 1");
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  std::vector<std::string> key = own_key_copies(dir_);
  for (const std::string& file : {key[1], key[3], aligned})
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const Bytes acl = acl_with_a_reader();
  struct Case {
    const char* name;
    bool out;  // --out over the file, else a rewrite of it in place
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool with_acl;
    std::optional<uid_t> runner;  // absent: root
    std::vector<gid_t> runner_groups;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  };
  const Case kCases[] = {
      {"a group member rewrites a shared file",
       false,
       2001,
       3001,
       0660,
       false,
       2002,
       {3001},
       2002,
       3001,
       0660},
      {"a user outside the file's group rewrites it",
       false,
       2001,
       3001,
       0666,
       false,
       2002,
       {},
       2002,
       2002,
       0606},
      {"its owner rewrites a file with an ACL",
       false,
       2001,
       2001,
       0640,
       true,
       2001,
       {},
       2001,
       2001,
       0640},
      {"its owner rewrites a setgid file of a group it is not in",
       false,
       2001,
       3001,
       02750,
       false,
       2001,
       {},
       2001,
       2001,
       0700},
      {"its owner rewrites a setuid file",
       false,
       2001,
       2001,
       04755,
       false,
       2001,
       {},
       2001,
       2001,
       0755},
      {"root rewrites a setuid file of another user",
       false,
       2001,
       2001,
       04755,
       false,
       std::nullopt,
       {},
       2001,
       2001,
       04755},
      {"--out over an existing private file",
       true,
       0,
       0,
       0600,
       false,
       std::nullopt,
       {},
       0,
       0,
       0600},
      {"--out over a file of another user",
       true,
       65534,
       65534,
       0640,
       false,
       std::nullopt,
       {},
       65534,
       65534,
       0640},
      {"--out over a file with an ACL", true, 0, 0, 0640, true, std::nullopt, {}, 0, 0, 0640},
  };
  const std::string target = dir_.file("app.apk");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    make_file_to_replace(target, c.out, misaligned);
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.with_acl &&
        ::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      ADD_FAILURE() << "cannot set an ACL here: " << std::strerror(errno);
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ChildOptions options;
    options.user = c.runner;
    options.groups = c.runner_groups;
    std::vector<std::string> args = key;
    if (c.out) args = concat_args(args, {"--out", target, aligned});
    if (!c.out) args.push_back(target);
    ChildResult r = run_tool_child(args, options, dir_.file("err"));
    ASSERT_NE(r.status, 124) << "cannot switch users here";
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took its place";
    EXPECT_EQ(after.st_uid, c.want_uid);
    EXPECT_EQ(after.st_gid, c.want_gid);
    EXPECT_EQ(after.st_mode & 07777, c.want_mode);
    if (c.with_acl) {
      EXPECT_EQ(access_acl(target), acl);
    } else {
      EXPECT_EQ(access_acl(target), std::nullopt);
    }
    expect_verifies(target);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    fs::remove(target);
  }
}

// A file whose extended attributes cannot be read (the list or a value; a failing disk,
// no memory) may have had an ACL that kept people out: the file that replaces it keeps
// only its owner's bits. Here mode 0660 whose ACL keeps the owning group out and lets
// one named user write.
TEST_F(Faults, UnreadableAttributesGrantNothing) {
  const std::string misaligned = dir_.file("misaligned-source.apk");
  make_apk(misaligned, "--so 3 --so-size 300000 --misalign 1");
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const Bytes acl = posix_acl({{kAclUserObj, 6, kAclNoId},
                               {kAclUser, 6, 65534},
                               {kAclGroupObj, 0, kAclNoId},
                               {kAclMask, 6, kAclNoId},
                               {kAclOther, 0, kAclNoId}});
  struct Case {
    const char* name;
    bool out;  // --out over the file, else a rewrite of it in place
    std::string fault;
  };
  const Case kCases[] = {
      {"in place, listing the attributes fails (EIO)", false, "BRELVANTIX_FAULT_XATTR_LIST=5"},
      {"in place, listing the attributes fails (ENOMEM)", false, "BRELVANTIX_FAULT_XATTR_LIST=12"},
      {"in place, reading the ACL fails", false, "BRELVANTIX_FAULT_XATTR_GET=5"},
      {"--out over it, listing the attributes fails", true, "BRELVANTIX_FAULT_XATTR_LIST=5"},
  };
  const std::string target = dir_.file("app.apk");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    make_file_to_replace(target, c.out, misaligned);
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
    if (::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "cannot set an ACL here: " << std::strerror(errno);
    }
    std::vector<std::string> args = key_args(kRsa2048);
    if (c.out) args = concat_args(args, {"--out", target, aligned});
    if (!c.out) args.push_back(target);
    ChildResult r = run_tool_child(args, with_faults({c.fault}), dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u) << "only the owner's bits";
    EXPECT_EQ(access_acl(target), std::nullopt);
    expect_verifies(target);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    fs::remove(target);
  }
}

// ---- Edges of the tail write, destinations resolved once, drop directories, signals ----

// Ends of an in-place tail write that come after bytes of it went out: the cut to the
// new length fails, or the input leaves its path while the tail is written (renamed
// away, or another file moved onto it). Whether the new tail is longer than the old one
// or shorter (the file then cut already), the file written is put back byte for byte.
TEST_F(Faults, TailWriteUndoneAfterItsBytesWentOut) {
  const std::string aligned = dir_.file("aligned-source.apk");
  make_apk(aligned, "--align --so 2 --so-size 300000");
  const std::string long_tail = dir_.file("long-tail-source.apk");
  make_apk_with_a_long_tail(long_tail, "--align --so 2 --so-size 300000");
  struct Length {
    const char* name;
    const std::string& source;
    std::vector<std::string> key;
  };
  const Length kLengths[] = {{"a longer tail", aligned, key_args(kRsa2048)},
                             {"a shorter tail", long_tail, shortening_args()}};
  enum class Then { Nothing, RenamedAway, MovedOnto };
  const std::string input = dir_.file("app.apk");
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // the hold, when `then` needs one, comes on top
    Then then;
    const char* message;
  };
  const Case kCases[] = {
      {"the cut fails",
       {"BRELVANTIX_FAULT_FTRUNCATE=5"},
       Then::Nothing,
       "truncate: Input/output error (os error 5)"},
      {"renamed away while its tail is written",
       {},
       Then::RenamedAway,
       "input changed while it was being signed"},
      {"another file moved onto its path while its tail is written",
       {},
       Then::MovedOnto,
       "input changed while it was being signed"},
  };
  const std::string kept = dir_.file("kept.apk");  // a second name of the file written
  const std::string moved = dir_.file("moved.apk");
  const Bytes new_build = test::bytes_of("the next build, published by the build system");
  for (const Length& length : kLengths) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(length.name) + ", " + c.name);
      const Bytes original = test::read_file(length.source);
      test::write_file(input, original);
      fs::remove(kept);
      fs::remove(moved);
      fs::create_hard_link(input, kept);
      HeldCall hold(dir_, "pwrite:" + input);
      std::vector<std::string> faults = c.faults;
      if (c.then != Then::Nothing) faults = concat_args(faults, hold.faults());
      pid_t pid =
          start_tool(concat_args(length.key, {input}), with_faults(faults), dir_.file("err"));
      if (c.then != Then::Nothing) {
        EXPECT_TRUE(hold.reached(pid)) << "the tail write was never reached";
        if (c.then == Then::RenamedAway) {
          EXPECT_EQ(::rename(input.c_str(), moved.c_str()), 0);
        } else {
          test::write_file(dir_.file("new.apk"), new_build);
          EXPECT_EQ(::rename(dir_.file("new.apk").c_str(), input.c_str()), 0);
        }
        hold.let_go();
      }
      ChildResult r = wait_tool(pid, dir_.file("err"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, failure(input, c.message));
      EXPECT_EQ(test::read_file(kept), original) << "the file written is as it was";
      if (c.then == Then::MovedOnto) {
        EXPECT_EQ(test::read_file(input), new_build) << "the file moved there is not ours";
      }
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    }
  }
}

// The links of other users that the kernel will not follow (fs.protected_symlinks: a
// link in a sticky, world-writable directory such as /tmp, followed by someone other
// than its owner and the directory's, where a lookup ends on it): as a destination the
// run ends before any job with the kernel's refusal, and in place the APK fails with it;
// whatever the link leads to is never written, the key least of all. A link met on the
// way to the last component is followed: the kernel checks only the ones a lookup ends
// on. With the kernel itself where it is set so (`real_kernel`), else with the fault
// shim refusing as the kernel does.
void expect_links_refused(const test::TempDir& dir, bool real_kernel) {
  const std::string apk = dir.file("app.apk");
  make_apk(apk, "--align");
  const std::vector<std::string> key = own_key_copies(dir);
  const Bytes key_bytes = test::read_file(key[1]);
  const std::string precious = dir.file("precious");
  const Bytes precious_bytes = test::bytes_of("a file of root's that a link leads to");
  const std::string precious_dir = dir.file("precious-dir");
  fs::create_directory(precious_dir);
  const Bytes apk_bytes = test::read_file(apk);
  // With the kernel: a sticky directory open to all, and links in it of another user.
  const std::string sticky = dir.file(real_kernel ? "sticky" : "plain");
  fs::create_directory(sticky);
  if (real_kernel) {
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string link;
    std::string target;
    std::string via;                // when not empty: a link of ours to `link`
    std::vector<std::string> args;  // after the key
    std::string err;
    std::string written;  // the file the run writes, when the link is followed
  };
  const std::string link = sticky + "/app.apk";
  const std::string dir_link = sticky + "/dir";
  const std::string ours = dir.file("ours.apk");
  auto refused = [](const std::string& path) {
    return "brelvantix: error: " + path + ": Permission denied (os error 13)\n";
  };
  const Case kCases[] = {
      {"--out through it, to a file", link, precious, "", {"--out", link, apk}, refused(link), ""},
      {"--out through it, to the key", link, key[1], "", {"--out", link, apk}, refused(link), ""},
      {"--out-dir, its entry", link, precious, "", {"--out-dir", sticky, apk}, refused(link), ""},
      {"--out through a link of ours that leads to it",
       link,
       precious,
       ours,
       {"--out", ours, apk},
       refused(ours),
       ""},
      {"--out naming it, a link to a directory, with a trailing slash",
       dir_link,
       precious_dir,
       "",
       {"--out", dir_link + "/", apk},
       refused(dir_link + "/"),
       ""},
      {"--out-dir naming it, a link to a directory",
       dir_link,
       precious_dir,
       "",
       {"--out-dir", dir_link, apk},
       refused(dir_link),
       ""},
      {"--out through it, a link to a directory on the way: followed",
       dir_link,
       precious_dir,
       "",
       {"--out", dir_link + "/app.apk", apk},
       "",
       precious_dir + "/app.apk"},
      {"signed in place through it",
       link,
       apk,
       "",
       {link},
       failure(link, "Permission denied (os error 13)"),
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(precious, precious_bytes);
    for (const std::string& path : {link, dir_link, ours}) fs::remove(path);
    fs::create_symlink(c.target, c.link);
    if (!c.via.empty()) fs::create_symlink(c.link, c.via);
    if (real_kernel) {
      ASSERT_EQ(::lchown(c.link.c_str(), 2001, 2001), 0);
    }
    ChildOptions options;
    if (!real_kernel) options = with_faults({"BRELVANTIX_FAULT_PROTECTED_LINK=" + c.link});
    ChildResult r = run_tool_child(concat_args(key, c.args), options, dir.file("err"));
    EXPECT_EQ(r.status, c.written.empty() ? 1 : 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::read_file(precious), precious_bytes);
    EXPECT_EQ(test::read_file(key[1]), key_bytes);
    EXPECT_EQ(test::read_file(apk), apk_bytes);
    if (c.written.empty()) {
      EXPECT_TRUE(fs::is_empty(precious_dir));
    } else {
      expect_verifies(c.written);
      fs::remove(c.written);
    }
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(temp_files_in(dir.path()), 0u);
    EXPECT_EQ(temp_files_in(sticky), 0u);
  }
}

TEST_F(Faults, LinksTheKernelWillNotFollow) { expect_links_refused(dir_, false); }

// The same with the kernel's own refusal, where this machine has it: CI leaves the
// kernel's settings as it finds them.
TEST_F(Faults, LinksTheKernelItselfRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant links of another user";
  if (test::read_text("/proc/sys/fs/protected_symlinks") != "1\n") {
    GTEST_SKIP() << "fs.protected_symlinks is not 1 on this machine, so the kernel follows "
                    "every link; the fault shim's refusal is tested in "
                    "Faults.LinksTheKernelWillNotFollow";
  }
  expect_links_refused(dir_, true);
}

// A run held between its plan and its jobs: it reads its key from a FIFO, which the test
// feeds only once it has changed what it means to change in between.
class HeldAtItsKey {
 public:
  explicit HeldAtItsKey(const test::TempDir& dir) : fifo_(dir.file("key.fifo")) {
    fs::remove(fifo_);
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  ~HeldAtItsKey() {
    if (writer_ >= 0) ::close(writer_);
  }
  // Runs the tool with `args` after the key, makes `change` once the run has made its plan
  // and waits for its key, then `after_key` once the key is written, and gives what the
  // run came to; absent (and a failure added) when the run ended before it read its key.
  std::optional<ChildResult> run(const std::vector<std::string>& args, const ChildOptions& options,
                                 const std::string& err, const std::function<void()>& change,
                                 const std::function<void()>& after_key = {}) {
    const std::vector<std::string> key = {"--key", fifo_, "--cert",
                                          test::data_path("signing/rsa2048.cert.pem")};
    pid_t pid = start_tool(concat_args(key, args), options, err);
    pid_ = pid;
    if (!watch_child(pid, [&] {
          writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer_ >= 0;
        })) {
      ADD_FAILURE() << "the run ended before it read its key: " << wait_tool(pid, err).err;
      return std::nullopt;
    }
    change();
    const Bytes pem = test::read_file(test::data_path("signing/rsa2048.key.pem"));
    EXPECT_EQ(::fcntl(writer_, F_SETFL, 0), 0);
    EXPECT_EQ(::write(writer_, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(std::exchange(writer_, -1));
    if (after_key) after_key();
    return wait_tool(pid, err);
  }
  // The run's process, once run() started it.
  pid_t pid() const { return pid_; }

 private:
  std::string fifo_;
  int writer_ = -1;
  pid_t pid_ = -1;
};

// A destination is resolved once, when the run is planned, and the output goes to the
// file the plan looked at: a link retargeted afterwards (here while the run reads its
// key from a FIFO, before any job starts) changes nothing, and the name the output takes
// must still hold the file the plan found there, or nothing; else that APK fails and
// nothing is replaced.
TEST_F(Faults, DestinationChangedAfterThePlan) {
  const bool root = ::geteuid() == 0;
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const std::string other = dir_.file("other.apk");
  fs::copy_file(apk, other);
  const Bytes apk_bytes = test::read_file(apk);
  fs::create_directory(dir_.file("dist"));
  fs::create_directory(dir_.file("out"));
  const std::string target = dir_.file("dist/app.apk");  // where the link leads at the plan
  const std::string link = dir_.file("out/app.apk");
  const std::string fifo = dir_.file("fifo");
  const std::string device = dir_.file("null-device");
  const std::string unrelated = dir_.file("unrelated");
  // A link to a directory on the way: dl/app.apk, with dl leading to dist at the plan.
  const std::string directory_link = dir_.file("dl");
  const std::string elsewhere = dir_.file("elsewhere");
  fs::create_directory(elsewhere);
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  const Bytes unrelated_bytes = test::bytes_of("somebody's file");
  enum class Change {
    DirectoryRetargeted,              // dl made to lead to elsewhere
    DirectoryRetargetedNothingThere,  // the same, where the plan found no file
    LinkToFifo,
    LinkToDevice,
    LinkToUnrelatedFile,
    LinkToAnotherInput,
    FileReplaced,
    FileReplacedByFifo,
    FileRemoved
  };
  struct Case {
    const char* name;
    Change change;
    bool out_dir;  // --out-dir out with app.apk and other.apk, else --out
  };
  const Case kCases[] = {
      {"--out through a directory link retargeted", Change::DirectoryRetargeted, false},
      {"--out through a directory link retargeted, nothing there at the plan",
       Change::DirectoryRetargetedNothingThere, false},
      {"--out, its link retargeted to a FIFO", Change::LinkToFifo, false},
      {"--out, its link retargeted to a device node", Change::LinkToDevice, false},
      {"--out, its link retargeted to an unrelated file", Change::LinkToUnrelatedFile, false},
      {"--out-dir, an entry retargeted to another input", Change::LinkToAnotherInput, true},
      {"--out, the file there replaced by another", Change::FileReplaced, false},
      {"--out, the file there replaced by a FIFO", Change::FileReplacedByFifo, false},
      {"--out, the file there removed", Change::FileRemoved, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.change == Change::LinkToDevice && !root) continue;  // mknod of a device needs root
    const bool via_directory = c.change == Change::DirectoryRetargeted ||
                               c.change == Change::DirectoryRetargetedNothingThere;
    const bool through_link = !via_directory && c.change != Change::FileReplaced &&
                              c.change != Change::FileReplacedByFifo &&
                              c.change != Change::FileRemoved;
    for (const std::string& path : {link, target, fifo, device, unrelated, directory_link,
                                    dir_.file("out/other.apk"), elsewhere + "/app.apk"}) {
      fs::remove(path);
    }
    test::write_file(unrelated, unrelated_bytes);
    test::write_file(other, apk_bytes);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    if (root) {
      ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    // The destination the plan finds: a link to dist/app.apk, a plain file, or dl/app.apk.
    const std::string planned_file = through_link || via_directory ? target : link;
    if (c.change != Change::DirectoryRetargetedNothingThere)
      test::write_file(planned_file, previous);
    if (through_link) fs::create_symlink("../dist/app.apk", link);
    if (via_directory) fs::create_directory_symlink("dist", directory_link);
    const std::string typed = via_directory ? directory_link + "/app.apk" : link;
    const std::vector<std::string> args =
        c.out_dir ? std::vector<std::string>{"--out-dir", dir_.file("out"), apk, other}
                  : std::vector<std::string>{"--out", typed, apk};
    auto retarget = [&](const std::string& to) {
      fs::remove(link);
      fs::create_symlink(to, link);
    };
    auto change = [&] {
      switch (c.change) {
        case Change::DirectoryRetargeted:
        case Change::DirectoryRetargetedNothingThere:
          fs::remove(directory_link);
          fs::create_directory_symlink("elsewhere", directory_link);
          break;
        case Change::LinkToFifo:
          retarget(fifo);
          break;
        case Change::LinkToDevice:
          retarget(device);
          break;
        case Change::LinkToUnrelatedFile:
          retarget(unrelated);
          break;
        case Change::LinkToAnotherInput:
          retarget("../other.apk");
          break;
        case Change::FileReplaced:
          test::write_file(dir_.file("new"), unrelated_bytes);
          fs::rename(dir_.file("new"), link);
          break;
        case Change::FileReplacedByFifo:
          fs::remove(link);
          EXPECT_EQ(::mkfifo(link.c_str(), 0644), 0);
          break;
        case Change::FileRemoved:
          fs::remove(link);
          break;
      }
    };
    std::optional<ChildResult> run = HeldAtItsKey(dir_).run(args, {}, dir_.file("err"), change);
    if (!run) continue;
    const ChildResult& r = *run;
    // What the change left stands as it was.
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (root) {
      EXPECT_TRUE(fs::is_character_file(device));
    }
    EXPECT_EQ(test::read_file(unrelated), unrelated_bytes);
    EXPECT_EQ(test::read_file(other), apk_bytes) << "an input is never a destination";
    EXPECT_EQ(test::read_file(apk), apk_bytes);
    EXPECT_EQ(temp_files_in(dir_.file("out")), 0u);
    EXPECT_EQ(temp_files_in(dir_.file("dist")), 0u);
    EXPECT_EQ(temp_files_in(elsewhere), 0u);
    EXPECT_FALSE(fs::exists(elsewhere + "/app.apk")) << "the plan never looked there";
    if (via_directory) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(target);  // in the directory the link led to at the plan
      continue;
    }
    if (through_link) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(link));
      expect_verifies(target);  // the file the plan resolved the link to
      if (c.out_dir) expect_verifies(dir_.file("out/other.apk"));
      continue;
    }
    if (c.change == Change::FileRemoved) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(link);  // the name was free: nothing there to lose
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              failure(apk, link + " changed while the APK was being signed; nothing was replaced"));
    if (c.change == Change::FileReplacedByFifo) {
      EXPECT_TRUE(fs::is_fifo(link));
    } else {
      EXPECT_EQ(test::read_file(link), unrelated_bytes);
    }
  }
}

// What the plan resolved is what the job uses, whatever changes between the two (here
// while the run reads its key from a FIFO): an input signed in place is the file the plan
// found at its path, or the APK fails as one whose input changed; a destination goes into
// the directory the plan found, held open since, so that no link or directory on the way
// that changes later matters; and where the plan found no directory, the job says so for
// its temporary file without looking again.
TEST_F(Faults, PlanHoldsWhatItResolved) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk"), in = dir_.file("in.apk");
  const std::string link = dir_.file("link.apk"), second_link = dir_.file("second-link.apk");
  const std::string evil = dir_.file("evil");  // where nothing may land
  auto retarget = [](const std::string& to, const std::string& at) {
    fs::remove(at);
    fs::create_symlink(to, at);
  };
  struct Case {
    const char* name;
    std::function<void()> before;   // the files as the plan finds them
    std::vector<std::string> args;  // after the key
    std::function<void()> change;   // after the plan
    std::string err;                // standard error; empty: signed
    std::vector<std::string> signed_files;
  };
  const std::string changed = "input changed while it was being signed";
  const Case kCases[] = {
      {"in place through a link, retargeted to another file",
       [&] { fs::create_symlink("a.apk", link); },
       {link},
       [&] { retarget("b.apk", link); },
       failure(link, changed),
       {}},
      {"--out naming the input through a link (in place), the link retargeted",
       [&] { fs::create_symlink("a.apk", link); },
       {"--out", a, link},
       [&] { retarget("b.apk", link); },
       failure(link, changed),
       {}},
      {"two inputs in place, made one file after the plan",
       [&] {
         fs::create_symlink("a.apk", link);
         fs::create_symlink("b.apk", second_link);
       },
       {"-j", "1", link, second_link},
       [&] { retarget("a.apk", second_link); },
       "brelvantix: error: " + second_link + ": " + changed +
           "\nbrelvantix: error: 1 of 2 APK(s) failed\n",
       {a}},
      {"a directory link that led nowhere at the plan",
       [&] { fs::create_symlink("later", dir_.file("dl")); },
       {"--out", dir_.file("dl/o.apk"), in},
       [&] { fs::create_directory_symlink("evil", dir_.file("later")); },
       failure(in,
               dir_.file("dl/.o.apk.brelvantix-tmp") + ": No such file or directory (os error 2)"),
       {}},
      {"a link to a file where a directory is asked for",
       [&] { fs::create_symlink("a.apk", dir_.file("fl")); },
       {"--out", dir_.file("fl/o.apk"), in},
       [&] { retarget("evil", dir_.file("fl")); },
       failure(in, dir_.file("fl/.o.apk.brelvantix-tmp") + ": Not a directory (os error 20)"),
       {}},
      {"a link before \"..\", retargeted",
       [&] {
         fs::create_directories(dir_.file("sub"));
         fs::create_directories(evil + "/sub");
         fs::create_directory_symlink("sub", dir_.file("l"));
       },
       {"--out", dir_.file("l/../o.apk"), in},
       [&] { retarget("evil/sub", dir_.file("l")); },
       "",
       {dir_.file("o.apk")}},
      {"a directory on the way swapped for a link",
       [&] { fs::create_directories(dir_.file("d")); },
       {"--out", dir_.file("d/o.apk"), in},
       [&] {
         fs::rename(dir_.file("d"), dir_.file("d.old"));
         fs::create_directory_symlink("evil", dir_.file("d"));
       },
       "",
       {dir_.file("d.old/o.apk")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"link.apk", "second-link.apk", "dl", "later", "fl", "l", "sub", "d",
                             "d.old", "o.apk", "evil"}) {
      fs::remove_all(dir_.file(name));
    }
    fs::create_directory(evil);
    for (const std::string& file : {a, b, in}) test::write_file(file, original);
    c.before();
    std::optional<ChildResult> r = HeldAtItsKey(dir_).run(c.args, {}, dir_.file("err"), c.change);
    if (!r) continue;
    EXPECT_EQ(r->status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r->err, c.err);
    for (const std::string& file : {a, b, in}) {
      if (std::ranges::find(c.signed_files, file) != c.signed_files.end()) continue;
      EXPECT_EQ(test::read_file(file), original) << file;
    }
    for (const std::string& file : c.signed_files) expect_verifies(file);
    for (const auto& e : fs::recursive_directory_iterator(evil)) {
      EXPECT_TRUE(e.is_directory()) << e.path() << ": nothing lands where the plan did not lead";
    }
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// One file reached through a bind mount of its directory is still that file: an
// --out-dir entry that leads to another input through the mount is refused (replacing it
// would lose that input), and --out naming the input through it signs it in place.
TEST_F(Faults, SameFileThroughABindMount) {
  if (::geteuid() != 0 || !test::have_command("unshare")) {
    GTEST_SKIP() << "needs root and unshare to bind-mount a directory";
  }
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string src = dir_.file("src"), bind = dir_.file("bind"), od = dir_.file("od");
  for (const std::string& d : {src, bind, od}) fs::create_directory(d);
  fs::create_symlink("../bind/b.apk", od + "/a.apk");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    int status;
    std::string err;
    bool a_signed;
  };
  const Case kCases[] = {
      {"an --out-dir entry that leads to another input",
       {"-j", "1", "--out-dir", od, src + "/a.apk", src + "/b.apk"},
       1,
       "brelvantix: error: " + od + "/a.apk and " + src + "/b.apk are the same file\n",
       false},
      {"--out naming the input", {"--out", bind + "/a.apk", src + "/a.apk"}, 0, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(src + "/a.apk", original);
    test::write_file(src + "/b.apk", original);
    const std::optional<brelvantix::FileId> before =
        test::file_at(src + "/a.apk", brelvantix::Links::Followed);
    const std::string command = "mount --bind " + test::shell_quote(src) + " " +
                                test::shell_quote(bind) + " && exec " +
                                tool_command(concat_args(key_args(kRsa2048), c.args));
    test::ProcessResult r =
        test::run_command("unshare -m sh -c " + test::shell_quote(command) + " 2>&1");
    if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << "cannot bind-mount: " << r.out;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.err);
    EXPECT_EQ(test::read_file(src + "/b.apk"), original) << "an input is never a destination";
    if (c.a_signed) {
      expect_verifies(src + "/a.apk");
      // Signed in place, the tail written into the file itself: not replaced by another.
      EXPECT_EQ(test::file_at(src + "/a.apk", brelvantix::Links::Followed), before)
          << "not signed in place";
    } else {
      EXPECT_EQ(test::read_file(src + "/a.apk"), original);
    }
    EXPECT_TRUE(fs::is_symlink(od + "/a.apk"));
    EXPECT_FALSE(fs::exists(od + "/b.apk"));
    EXPECT_EQ(temp_files_in(src), 0u);
  }
}

// A directory and a read-only bind mount of it are one directory (device and inode) that
// two ways lead into, with other mount flags: each is held apart, so that a destination
// through the read-only mount fails as the kernel has it, and one through the writable
// way is signed, rather than both being written through the writable one.
TEST_F(Faults, ReadOnlyBindMountIsAWayInOfItsOwn) {
  if (::geteuid() != 0 || !test::have_command("unshare")) {
    GTEST_SKIP() << "needs root and unshare to bind-mount a directory";
  }
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string writable = dir_.file("w"), read_only = dir_.file("r"), od = dir_.file("od"),
                    in = dir_.file("in");
  for (const std::string& d : {writable, read_only, od, in}) fs::create_directory(d);
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  for (const char* name : {"a.apk", "b.apk"}) {
    test::write_file(writable + "/" + name, previous);
    fs::copy_file(source, in + "/" + name);
  }
  fs::create_symlink("../w/a.apk", od + "/a.apk");
  fs::create_symlink("../r/b.apk", od + "/b.apk");
  const std::string command =
      "mount --bind " + test::shell_quote(writable) + " " + test::shell_quote(read_only) +
      " && mount -o remount,bind,ro " + test::shell_quote(read_only) + " && exec " +
      tool_command(concat_args(key_args(kRsa2048),
                               {"-j", "1", "--out-dir", od, in + "/a.apk", in + "/b.apk"}));
  test::ProcessResult r =
      test::run_command("unshare -m sh -c " + test::shell_quote(command) + " 2>&1");
  if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << "cannot bind-mount: " << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "brelvantix: error: " + in + "/b.apk: " + od +
                       "/../r/.b.apk.brelvantix-tmp: Read-only file system (os error 30)\n"
                       "brelvantix: error: 1 of 2 APK(s) failed\n");
  expect_verifies(writable + "/a.apk");
  EXPECT_EQ(test::read_file(writable + "/b.apk"), previous);
  EXPECT_EQ(temp_files_in(writable), 0u);
}

// Files of an overlay's lower layer, as a container image's are: the first write or
// rename copies a file up into the upper layer, which keeps its device and inode but
// not its birth time. Signed in place, or replaced by --out, such a file is still the
// file the plan found.
TEST_F(Faults, FilesOfALowerLayer) {
  if (::geteuid() != 0 || !test::have_command("unshare")) {
    GTEST_SKIP() << "needs root and unshare to mount an overlay";
  }
  const std::string lower = dir_.file("lower"), upper = dir_.file("upper"),
                    work = dir_.file("work"), merged = dir_.file("merged");
  for (const std::string& d : {lower, upper, work, merged}) fs::create_directory(d);
  make_apk(lower + "/aligned.apk", "--align");
  make_apk(lower + "/misaligned.apk", "--so 3 --so-size 300000 --misalign 1");
  fs::copy_file(lower + "/aligned.apk", lower + "/in.apk");
  test::write_file(lower + "/o.apk", "the destination as it was before the run");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key, in the merged directory
    std::vector<std::string> signed_files;
  };
  const Case kCases[] = {
      {"signed in place", {"aligned.apk", "misaligned.apk"}, {"aligned.apk", "misaligned.apk"}},
      {"--out over a file", {"--out", "o.apk", "in.apk"}, {"o.apk"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string command = "mount -t overlay overlay -o lowerdir=" + lower +
                                ",upperdir=" + upper + ",workdir=" + work + " " + merged +
                                " && cd " + merged + " && exec " +
                                tool_command(concat_args(key_args(kRsa2048), c.args));
    test::ProcessResult r =
        test::run_command("unshare -m sh -c " + test::shell_quote(command) + " 2>&1");
    if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << "cannot mount: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // What the run wrote is in the upper layer now.
    for (const std::string& file : c.signed_files) expect_verifies(upper + "/" + file);
    EXPECT_EQ(temp_files_in(upper), 0u);
  }
}

// A temporary file's name keeps its destination's own bytes: two destinations whose names
// differ only in bytes that are not UTF-8 (reached here through links, since arguments
// must be UTF-8) each get their own, and neither job takes the other's file.
TEST_F(Faults, TemporaryNamesKeepTheirBytes) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string od = dir_.file("od");
  fs::create_directory(od);
  const std::string first = od + "/\xff.apk", second = od + "/\xfe.apk";
  fs::create_symlink("\xff.apk", od + "/a.apk");
  fs::create_symlink("\xfe.apk", od + "/b.apk");
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  for (const std::string& file : {first, second}) test::write_file(file, previous);
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  fs::copy_file(source, a);
  fs::copy_file(source, b);
  // One job is held in its tail write, into its temporary file, while the other one
  // makes its own, writes it and puts it in place.
  HeldCall hold(dir_, "pwrite");
  pid_t pid = start_tool(concat_args(key_args(kRsa2048), {"-j", "2", "--out-dir", od, a, b}),
                         with_faults(hold.faults()), dir_.file("err"));
  EXPECT_TRUE(hold.reached(pid)) << "no tail write was reached";
  EXPECT_TRUE(watch_child(pid, [&] {
    return test::read_file(first) != previous || test::read_file(second) != previous;
  })) << "the other job never finished";
  hold.let_go();
  ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Through the links: a Java verifier cannot open a name that is not UTF-8.
  expect_verifies(od + "/a.apk");
  expect_verifies(od + "/b.apk");
  EXPECT_NE(test::read_file(first), previous);
  EXPECT_NE(test::read_file(second), previous);
  EXPECT_EQ(temp_files_in(od), 0u);
}

// 64-bit FNV-1a of `name`, as the temporary names of long names carry it.
uint64_t fnv1a(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// No two files of a run take one name. A name too long for ".{name}.brelvantix-tmp"
// keeps a prefix and gains a hash, and another input may be named just that: both would
// make their temporary file under one name, and one job take the other's ("… was replaced
// while it was written"). Nor may a realignment in place make its temporary file where
// another input's output goes: that job would take the output for a leftover and remove
// it. Each is refused before anything is written.
TEST_F(Faults, TemporaryNamesApart) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 3 --so-size 300000 --misalign 1");
  const long name_max = ::pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 64);
  const size_t limit = static_cast<size_t>(name_max);
  // A name as long as the directory takes, whose temporary name must be shortened: a
  // prefix, '~' and 16 hex digits of its hash in ".{}.brelvantix-tmp"; and the name that
  // shortened form is made of, short enough to go into a temporary name whole.
  const std::string suffix = ".brelvantix-tmp";
  const std::string long_name = std::string(limit - 1 - 4, 'n') + ".apk";
  const std::string shortened = long_name.substr(0, limit - 1 - 17 - suffix.size()) +
                                fmt::format("~{:016x}", fnv1a(long_name));
  ASSERT_LE(1 + shortened.size() + suffix.size(), limit);
  const std::string od = dir_.file("od"), x = dir_.file("x"), y = dir_.file("y");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string written_twice;      // as the refusal names it
  };
  const Case kCases[] = {
      {"a realignment in place where another input's output goes",
       {"-j", "1", "--out-dir", od, x + "/.a.apk" + suffix, od + "/a.apk"},
       od + "/.a.apk" + suffix},
      {"--out-dir, a long name and the name its shortened form is made of",
       {"-j", "2", "--out-dir", od, x + "/" + long_name, y + "/" + shortened},
       od + "/." + shortened + suffix},
      {"in place, both realigned, a long name and the name its shortened form is made of",
       {"-j", "2", x + "/" + long_name, x + "/" + shortened},
       x + "/." + shortened + suffix},
      // Realigned, it is a new file, which the other job took for a leftover at its
      // temporary name and removed, and both reported success.
      {"an input realigned in place at another input's temporary name",
       {"-j", "1", "--out-dir", x, x + "/.b.apk" + suffix, y + "/b.apk"},
       x + "/.b.apk" + suffix},
      // The same through a link: what the link leads to is written, at its own name.
      {"an input typed as a link, realigned in place at another input's temporary name",
       {"-j", "1", "--out-dir", x, x + "/l.apk", y + "/b.apk"},
       x + "/l.apk"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& d : {od, x, y}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::copy_file(source, x + "/.a.apk" + suffix);
    fs::copy_file(misaligned, od + "/a.apk");
    fs::copy_file(misaligned, x + "/" + long_name);
    fs::copy_file(misaligned, x + "/" + shortened);
    fs::copy_file(misaligned, y + "/" + shortened);
    fs::copy_file(misaligned, x + "/.b.apk" + suffix);
    fs::copy_file(misaligned, y + "/b.apk");
    fs::create_symlink(".b.apk" + suffix, x + "/l.apk");
    ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), c.args), {}, dir_.file("err"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "brelvantix: error: two inputs would both be written to " + c.written_twice + "\n");
    for (const std::string& d : {od, x, y}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(test::read_file(e.path().string()),
                  test::read_file(name == ".a.apk" + suffix ? source : misaligned))
            << e.path() << ": nothing is written";
      }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(od), fs::directory_iterator()), 1)
        << "no output is made";
  }
}

// A destination that leads to an open file no path reaches (through /dev/fd: a file
// removed since it was opened, a memfd) has no name a new file could take: the run ends
// before any job, and no file is made under the name /proc shows for it ("… (deleted)",
// "/memfd:…").
TEST_F(Faults, DestinationWithoutAPath) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  struct Case {
    const char* name;
    bool memfd;     // else a file removed after it was opened
    bool in_place;  // the file named through /dev/fd is the input, signed in place
  };
  const Case kCases[] = {
      {"--out naming a removed file", false, false},
      {"--out naming a memfd", true, false},
      {"a removed file signed in place", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Left open, without close-on-exec, for the tool to inherit.
    const int fd = c.memfd ? ::memfd_create("brelvantix-test", 0)
                           : ::open(dir_.file("removed.apk").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    if (c.in_place)
      fs::copy_file(apk, dir_.file("removed.apk"), fs::copy_options::overwrite_existing);
    if (!c.memfd) fs::remove(dir_.file("removed.apk"));
    const std::string named = "/dev/fd/" + std::to_string(fd);
    const std::string memfd_name = "/memfd:brelvantix-test (deleted)";
    const std::vector<std::string> args = c.in_place
                                              ? std::vector<std::string>{named}
                                              : std::vector<std::string>{"--out", named, apk};
    ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), args), {}, dir_.file("err"));
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.in_place ? failure(named, "no path leads to the file it names")
                                : "brelvantix: error: " + named +
                                      ": no path leads to the file it names\n");
    EXPECT_FALSE(fs::exists(dir_.file("removed.apk (deleted)")));
    EXPECT_FALSE(fs::exists(memfd_name));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    fs::remove(memfd_name);
  }
}

// An input that only is read needs no name: one reached through /dev/fd (a file removed
// since it was opened, a memfd) is signed to --out like any other, through a look of its
// own that opens nothing. (Signed in place, it has no name to be written through: above.)
TEST_F(Faults, InputWithoutAPathSignedToAnotherFile) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const Bytes original = test::read_file(apk);
  for (const bool memfd : {false, true}) {
    SCOPED_TRACE(memfd ? "a memfd" : "a file removed after it was opened");
    // Left open, without close-on-exec, for the tool to inherit.
    const int fd = memfd ? ::memfd_create("brelvantix-test", 0)
                         : ::open(dir_.file("removed.apk").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, original.data(), original.size(), 0),
              static_cast<ssize_t>(original.size()));
    if (!memfd) fs::remove(dir_.file("removed.apk"));
    const std::string output = dir_.file("o.apk");
    fs::remove(output);
    ChildResult r = run_tool_child(
        concat_args(key_args(kRsa2048), {"--out", output, "/dev/fd/" + std::to_string(fd)}), {},
        dir_.file("err"));
    Bytes after(original.size() + 1);
    const ssize_t length = ::pread(fd, after.data(), after.size(), 0);
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_verifies(output);
    ASSERT_EQ(length, static_cast<ssize_t>(original.size()));
    after.resize(original.size());
    EXPECT_EQ(after, original) << "the input is only read";
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// An input without a name reached through another process's descriptor (/proc/PID/fd/N),
// read with --out, whose descriptor comes to lead to something else once the job found
// that no name holds the file (the process closed it and reused its number): what it
// leads to then is only looked at, never opened (a FIFO there, opened for reading, would
// wait for a writer or wake one), and the APK fails as an input that changed.
TEST_F(Faults, InputWithoutAPathThatLeadsElsewhereOnceFound) {
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const Bytes original = test::read_file(apk);
  const std::string removed = dir_.file("removed.apk");
  brelvantix::Fd file(::open(removed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::pwrite(file.get(), original.data(), original.size(), 0),
            static_cast<ssize_t>(original.size()));
  fs::remove(removed);
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open at both ends: a reader need not wait for a writer.
  brelvantix::Fd fifo_ends(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo_ends.valid());
  OpenWatch watch(fifo);
  const std::string path =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
  const std::string output = dir_.file("o.apk");
  // Held once the job has found that no name holds the file (the link's text, "removed.apk
  // (deleted)", leads nowhere), before it looks at where the path leads.
  HeldCall hold(dir_, "lstat:" + removed + " (deleted)");
  const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {"--out", output, path}),
                               with_faults(hold.faults()), dir_.file("err"));
  ASSERT_TRUE(hold.reached(pid)) << "the run never looked at its input: "
                                 << wait_tool(pid, dir_.file("err")).err;
  ASSERT_EQ(::dup3(fifo_ends.get(), file.get(), O_CLOEXEC), file.get());
  hold.let_go();
  ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, failure(path, "input changed while it was being signed"));
  EXPECT_FALSE(watch.opened()) << "what the path led to was opened";
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

// A drop directory (mode 0733, or 1333 with the sticky bit) can be written and searched
// but not read, so it cannot be opened to be flushed: an input its owner signs in place
// there still is signed, rewritten or not, and on disk before the success (the whole
// file system is flushed instead; Crash.SignedInputSurvivesAPowerLoss shows that part).
TEST_F(Faults, DropDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's directory";
  constexpr uid_t kUser = 2001;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 3 --so-size 300000 --misalign 1");
  struct Case {
    const char* name;
    mode_t directory_mode;
    const std::string& source;
  };
  const Case kCases[] = {
      {"0733, the tail written", 0733, aligned},
      {"0733, the entries rewritten", 0733, misaligned},
      {"1333, the tail written", 01333, aligned},
      {"1333, the entries rewritten", 01333, misaligned},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string drop = dir_.file("drop");
    fs::remove_all(drop);
    fs::create_directory(drop);
    ASSERT_EQ(::chmod(drop.c_str(), c.directory_mode), 0);
    const std::string apk = drop + "/app.apk";
    fs::copy_file(c.source, apk);
    ASSERT_EQ(::chown(apk.c_str(), kUser, kUser), 0);
    const Bytes original = test::read_file(apk);
    ChildOptions options;
    options.user = kUser;
    ChildResult r =
        run_tool_child(concat_args(key_args(kRsa2048), {apk}), options, dir_.file("err"));
    ASSERT_NE(r.status, 124) << "cannot switch users here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::read_file(apk), original);
    expect_verifies(apk);
    EXPECT_EQ(temp_files_in(drop), 0u);
  }
}

// Where /proc is not there (a bare chroot, a container that hides it), every ordinary way
// of signing works as it does with /proc: nothing the tool does needs it, and a file it
// replaces passes its mode on.
TEST_F(Faults, WithoutProc) {
  if (::geteuid() != 0 || !test::have_command("unshare")) {
    GTEST_SKIP() << "needs root and unshare to hide /proc";
  }
  // Their runtimes read /proc themselves (the leak check at exit fails without it).
  if (test::kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 3 --so-size 300000 --misalign 1");
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  const std::string link = dir_.file("link.apk");
  const std::string there = dir_.file("there.apk");
  fs::create_directory(dir_.file("sub"));
  fs::create_directory_symlink("sub", dir_.file("dl"));
  struct Case {
    const char* name;
    const std::string& source;
    std::vector<std::string> args;  // before the input
    std::string typed_input;
    std::string signed_file;
    mode_t mode;  // the signed file's
  };
  const mode_t fresh = 0666 & ~brelvantix::creation_mask();  // the child has our umask
  const Case kCases[] = {
      {"in place, the tail written", aligned, {}, input, input, 0640},
      {"in place, the entries rewritten", misaligned, {}, input, input, 0640},
      {"in place through a symbolic link", misaligned, {}, link, input, 0640},
      {"--out to a new file", aligned, {"--out", destination}, input, destination, fresh},
      {"--out over an existing file", aligned, {"--out", there}, input, there, 0644},
      {"--out through a directory link",
       aligned,
       {"--out", dir_.file("dl/o.apk")},
       input,
       dir_.file("sub/o.apk"),
       fresh},
      {"--out naming the input", aligned, {"--out", input}, input, input, 0640},
      {"--out-dir of the input's own directory",
       aligned,
       {"--out-dir", dir_.path()},
       input,
       input,
       0640},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(c.source, input, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(input.c_str(), 0640), 0);
    for (const std::string& path : {destination, link, dir_.file("sub/o.apk")}) fs::remove(path);
    test::write_file(there, "the destination as it was before the run");
    ASSERT_EQ(::chmod(there.c_str(), 0644), 0);
    fs::create_symlink(input, link);
    const std::vector<std::string> args =
        concat_args(concat_args(key_args(kRsa2048), c.args), {c.typed_input});
    const std::string command = "mount -t tmpfs none /proc && exec " + tool_command(args);
    test::ProcessResult r =
        test::run_command("unshare -m sh -c " + test::shell_quote(command) + " 2>&1");
    if (r.out.find("mount:") != std::string::npos) GTEST_SKIP() << "cannot hide /proc: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    expect_verifies(c.signed_file);
    struct stat st {};
    ASSERT_EQ(::stat(c.signed_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(temp_files_in(dir_.file("sub")), 0u);
  }
}

// A working directory deeper than the longest path the system takes in one call (4096
// bytes): links on the way are followed, and the directory found is held, as anywhere
// else; nothing needs a name of the whole path.
TEST_F(Faults, DeepWorkingDirectory) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  // Made and looked at from a descriptor of it, with short names: absolute paths into it
  // are too long for the system.
  const std::string component(200, 'd');
  std::string deep_path = dir_.path();
  brelvantix::Fd deep(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (deep_path.size() <= 4096 + 200) {
    ASSERT_EQ(::mkdirat(deep.get(), component.c_str(), 0755), 0);
    deep =
        brelvantix::Fd(::openat(deep.get(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(deep.valid());
    deep_path += "/" + component;
  }
  const int at = deep.get();
  auto write_at = [at](const std::string& name, const Bytes& bytes) {
    brelvantix::Fd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid()) << name;
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  auto read_at = [at](const std::string& name) {
    brelvantix::Fd file(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC));
    Bytes bytes;
    uint8_t buffer[65536];
    for (ssize_t n; file.valid() && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  };
  // A signed file, copied out to where a verifier can name it.
  auto expect_signed_at = [&](const std::string& name) {
    test::write_file(dir_.file("copy.apk"), read_at(name));
    expect_verifies(dir_.file("copy.apk"));
  };
  auto link_at = [at](const std::string& target, const std::string& name) {
    ::unlinkat(at, name.c_str(), 0);
    ASSERT_EQ(::symlinkat(target.c_str(), at, name.c_str()), 0);
  };
  for (const char* directory : {"sub", "evil", "real"}) {
    ASSERT_EQ(::mkdirat(at, directory, 0755), 0);
  }
  const Bytes previous = test::bytes_of("the destination as it was before the run");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key, relative to the deep directory
    std::function<void()> change;   // after the plan
    std::string signed_file;
  };
  const Case kCases[] = {
      {"in place through a link", {"link.apk"}, [] {}, "app.apk"},
      {"--out over a file through a link", {"--out", "ol.apk", "app.apk"}, [] {}, "real/o.apk"},
      {"--out through a directory link, retargeted after the plan",
       {"--out", "dl/o.apk", "app.apk"},
       [&] { link_at("evil", "dl"); },
       "sub/o.apk"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_at("app.apk", original);
    write_at("real/o.apk", previous);
    ::unlinkat(at, "sub/o.apk", 0);
    link_at("app.apk", "link.apk");
    link_at("real/o.apk", "ol.apk");
    link_at("sub", "dl");
    ChildOptions options;
    options.cwd = deep_path;
    std::optional<ChildResult> r =
        HeldAtItsKey(dir_).run(c.args, options, dir_.file("err"), c.change);
    if (!r) continue;
    EXPECT_EQ(r->status, 0) << r->err;
    expect_signed_at(c.signed_file);
    brelvantix::Fd evil(::openat(at, "evil", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(::faccessat(evil.get(), "o.apk", F_OK, 0), -1) << "nothing lands there";
  }
  // rm removes a tree deeper than any one path the system takes; the test directory's own
  // clean-up does not.
  EXPECT_EQ(test::run_command("rm -rf " + test::shell_quote(dir_.file(component))).status, 0);
}

// A signal that arrives while the run's last tail write or commit is under way ends the
// run by that signal, even when the watcher looks only once the run's end is there as
// well (the fault shim holds its poll until both are): the shell must see 128 + its
// number, never 0 (bash goes on with the next command of a loop when it sees 0). What is
// under way finishes first, and nothing is left behind.
TEST_F(Faults, SignalArrivingAsTheRunEnds) {
  const std::string aligned = dir_.file("aligned-source.apk");
  make_apk(aligned, "--align --so 2 --so-size 300000");
  const std::string misaligned = dir_.file("misaligned-source.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const std::string input = dir_.file("app.apk");
  struct Case {
    const char* name;
    const std::string& source;
    std::string held;  // what the run is doing when the signal arrives
    int signal_number;
  };
  std::vector<Case> cases = {
      {"the tail write", aligned, "pwrite:" + input, SIGINT},
      {"the tail's flush", aligned, "fdatasync:" + input, SIGTERM},
      {"the exchange of a rewrite", misaligned, "exchange", SIGHUP},
      {"the directory's flush after the exchange", misaligned, "fsync", SIGQUIT},
  };
  for (int signal_number : {SIGUSR1, SIGPIPE, SIGRTMIN, SIGRTMAX}) {
    cases.push_back({"the tail write", aligned, "pwrite:" + input, signal_number});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(c.signal_number));
    test::write_file(input, test::read_file(c.source));
    HeldCall hold(dir_, c.held);
    const std::vector<std::string> faults =
        concat_args(hold.faults(), {"BRELVANTIX_FAULT_LATE_WATCHER=1"});
    pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), {input}), with_faults(faults), dir_.file("err"));
    EXPECT_TRUE(hold.reached(pid)) << "the run ended before it got there";
    ::kill(pid, c.signal_number);
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 128 + c.signal_number) << r.err;
    EXPECT_EQ(r.err, "");
    expect_verifies(input);  // what was under way finished
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// A watcher of signals whose poll fails at every call (EINVAL, as when prlimit lowers the
// descriptor limit below two under a running process; ENOMEM), or that the run's end
// cannot wake (the write to its eventfd fails): the run still ends, neither spinning
// (the fault shim aborts a process that polls 10000 times) nor waiting for ever (the
// short alarm would end it), with its own status, or by the signal sent while its tail
// write was under way, once that write is complete.
TEST_F(Faults, WatcherThatCannotPollOrBeWoken) {
  const std::string source = dir_.file("aligned-source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string input = dir_.file("app.apk");
  const char* const kFaults[] = {"BRELVANTIX_FAULT_POLL=22", "BRELVANTIX_FAULT_POLL=12",
                                 "BRELVANTIX_FAULT_EVENTFD_WRITE=5"};
  for (const char* fault : kFaults) {
    for (const int signal_number : {0, SIGTERM}) {
      SCOPED_TRACE(std::string(fault) + (signal_number != 0 ? ", a signal in the tail write" : ""));
      test::write_file(input, original);
      HeldCall hold(dir_, "pwrite:" + input);
      std::vector<std::string> faults = {fault};
      if (signal_number != 0) faults = concat_args(faults, hold.faults());
      ChildOptions options = with_faults(faults);
      options.timeout_seconds = 20;
      pid_t pid = start_tool(concat_args(key_args(kRsa2048), {input}), options, dir_.file("err"));
      if (signal_number != 0) {
        EXPECT_TRUE(hold.reached(pid)) << "the run ended before its tail write";
        ::kill(pid, signal_number);
        hold.let_go();
      }
      ChildResult r = wait_tool(pid, dir_.file("err"));
      EXPECT_EQ(r.status, signal_number != 0 ? 128 + signal_number : 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_verifies(input);
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    }
  }
}

// With several jobs, a signal sent while one job writes its tail and the others wait
// for their turn: that write finishes, and the others write nothing, even while the
// watcher has not yet looked at the signal (the fault shim holds its poll until the run's
// end is there too, as a watcher thread that a busy machine leaves unscheduled would be).
TEST_F(Faults, NothingIsWrittenAfterASignal) {
  const std::string small = dir_.file("small-source.apk");
  make_apk(small, "--align");
  const std::string big = dir_.file("big-source.apk");
  make_apk(big, "--align --so 4 --so-size 2000000");
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk"), c = dir_.file("c.apk");
  const Bytes small_bytes = test::read_file(small), big_bytes = test::read_file(big);
  size_t shown = 0;
  for (int round = 0; round < 10 && shown == 0; ++round) {
    SCOPED_TRACE(round);
    test::write_file(a, big_bytes);
    test::write_file(b, small_bytes);
    test::write_file(c, big_bytes);
    HeldCall hold(dir_, "pwrite:" + b);
    pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), {"-j", "3", "--threads", "1", a, b, c}),
                   with_faults(concat_args(hold.faults(), {"BRELVANTIX_FAULT_LATE_WATCHER=1"})),
                   dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid)) << "b's tail write was never reached";
    // a and c, bigger, come to their tail writes after b has the lock, and queue for it;
    // one that came first has written its tail already, which makes the file longer.
    auto written = [&big_bytes](const std::string& path) {
      return fs::file_size(path) != big_bytes.size();
    };
    ASSERT_TRUE(watch_child(
        pid, [&] { return threads_waiting_on_one_lock(pid) >= 2 || written(a) || written(c); }));
    const bool queued = !written(a) && !written(c) && threads_waiting_on_one_lock(pid) >= 2;
    ::kill(pid, SIGTERM);
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    expect_verifies(b);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    if (!queued) continue;  // a or c got there first: not the case this test is about
    ++shown;
    EXPECT_EQ(test::read_file(a), big_bytes) << "written after the signal";
    EXPECT_EQ(test::read_file(c), big_bytes) << "written after the signal";
  }
  EXPECT_GT(shown, 0u) << "a and c never queued behind b";
}

// ---- What a job opens, where its output lands, and what it removes ----

// A pseudo-terminal whose master the test holds, as a user (or another user) holds the
// terminal of a session: what is typed into it, and its hang-up, reach whatever session
// has the slave as its controlling terminal.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = "";
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    }
    slave_ = name;
    // Lines as a terminal reads them, without echo, so that nothing piles up unread here.
    struct termios mode {};
    if (::tcgetattr(master_, &mode) == 0) {
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(master_, TCSANOW, &mode);
    }
  }
  ~Pty() { hang_up(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& slave() const { return slave_; }
  void type(std::string_view text) const {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the master hangs the terminal up: its session leader gets SIGHUP.
  void hang_up() {
    if (master_ >= 0) ::close(std::exchange(master_, -1));
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// Whether process `pid` has `path` open.
bool has_open(pid_t pid, const std::string& path) {
  std::error_code error;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error) == path) return true;
  }
  return false;
}

// The controlling terminal of process `pid` (field 7 of /proc/PID/stat), 0 for none.
long controlling_terminal(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(after_name + 1));
  std::string state;
  long parent = 0, group = 0, session = 0, terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  return terminal;
}

// A run without a controlling terminal (a service, cron, setsid) opens nothing a user
// names in a way that gives it one: an input that another process replaced after the
// plan with a link to a terminal whose master it holds is not opened at all (it fails as
// changed), and a key or a password read from a terminal leaves that terminal to itself.
// With the terminal the run's own, a ^C typed there ended the whole run by SIGINT, and
// the terminal's hang-up once the key was read ended it by SIGHUP, silently.
TEST_F(Faults, NothingNamedBecomesTheRunsTerminal) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  fs::create_directory(dir_.file("other"));
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  const std::string other = dir_.file("other/v.apk");
  {
    SCOPED_TRACE("an input replaced by a link to a terminal after the plan");
    for (const std::string& path : {a, b, other}) test::write_file(path, original);
    Pty pty;
    HeldCall hold(dir_, "pwrite:" + b);
    ChildOptions options = with_faults(hold.faults());
    options.session = ChildOptions::Session::WithoutTerminal;
    HeldAtItsKey held(dir_);
    std::optional<ChildResult> r = held.run(
        {"-j", "1", other, a, b}, options, dir_.file("err"),
        [&] {
          fs::remove(other);
          fs::create_symlink(pty.slave(), other);
        },
        [&] {
          ASSERT_TRUE(hold.reached(held.pid())) << "b's tail write was never reached";
          EXPECT_EQ(controlling_terminal(held.pid()), 0);
          pty.type("\x03");  // ^C
          hold.let_go();
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1) << r->err;
    EXPECT_EQ(r->err, "brelvantix: error: " + other +
                          ": input changed while it was being signed\n"
                          "brelvantix: error: 1 of 3 APK(s) failed\n");
    expect_verifies(a);
    expect_verifies(b);
  }
  struct Case {
    const char* name;
    bool keystore;  // the password from the terminal, else the key
  };
  for (const Case c : {Case{"--key read from a terminal", false},
                       Case{"--ks-pass file: read from a terminal", true}}) {
    SCOPED_TRACE(c.name);
    test::write_file(a, original);
    Pty pty;
    HeldCall hold(dir_, "pwrite:" + a);
    ChildOptions options = with_faults(hold.faults());
    options.session = ChildOptions::Session::WithoutTerminal;
    const std::vector<std::string> key =
        c.keystore ? std::vector<std::string>{"--ks", test::data_path("pkcs12/openssl-default.p12"),
                                              "--ks-pass", "file:" + pty.slave()}
                   : std::vector<std::string>{"--key", pty.slave(), "--cert",
                                              test::data_path("signing/rsa2048.cert.pem")};
    pid_t pid = start_tool(concat_args(key, {a}), options, dir_.file("err"));
    ASSERT_TRUE(watch_child(pid, [&] { return has_open(pid, pty.slave()); }))
        << "the run ended before it opened the terminal";
    if (c.keystore) {
      pty.type("android\n");
    } else {
      pty.type(test::read_text(test::data_path("signing/rsa2048.key.pem")));
      pty.type("\x04");  // ^D at the start of a line: the end of the key
    }
    EXPECT_TRUE(hold.reached(pid)) << "the run never came to its tail write";
    EXPECT_EQ(controlling_terminal(pid), 0);
    pty.hang_up();
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_verifies(a);
  }
}

// Nor does a run without a controlling terminal gain one from a terminal that takes the
// place of a file it opens, between its look at the name and the open (bind-mounted
// there, in the run's own mount namespace): the input it signs in place, which then fails
// as an input that changed, or the file its --out output replaces, which then fails as a
// destination that changed. The run is held afterwards, while the test looks at it.
TEST_F(Faults, TerminalMountedWhereTheRunOpensAFile) {
  if (::geteuid() != 0 || !test::have_command("unshare") || !test::have_command("nsenter")) {
    GTEST_SKIP() << "needs root, unshare and nsenter to mount a terminal over a file";
  }
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const Bytes original = test::read_file(source);
  const std::string input = dir_.file("app.apk"), b = dir_.file("b.apk");
  const std::string destination = dir_.file("o.apk");
  const std::string previous = "the destination as it was before the run";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string mounted_on;         // as the run is about to open it
    std::string then;               // a later call, held while the test looks
    std::string err;
    std::vector<std::string> signed_files;
  };
  const Case kCases[] = {
      {"the input, signed in place",
       {"-j", "1", input, b},
       input,
       "pwrite:" + b,
       "brelvantix: error: " + input +
           ": input changed while it was being signed\nbrelvantix: error: 1 of 2 APK(s) failed\n",
       {b}},
      {"the file --out replaces",
       {"--out", destination, input},
       destination,
       "before-unlink:" + dir_.file(".o.apk.brelvantix-tmp"),
       failure(input,
               destination + " changed while the APK was being signed; nothing was replaced"),
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {input, b}) test::write_file(path, original);
    test::write_file(destination, previous);
    Pty pty;
    HeldCall opening(dir_, "before-open:" + c.mounted_on);
    HeldCall then(dir_, c.then, HeldCall::Order::Second);
    ChildOptions options = with_faults(concat_args(opening.faults(), then.faults()));
    options.session = ChildOptions::Session::WithoutTerminal;
    options.wrapper = {"/usr/bin/unshare", "-m"};
    const pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), c.args), options, dir_.file("err"));
    ASSERT_TRUE(opening.reached(pid))
        << "the run never opened the file: " << wait_tool(pid, dir_.file("err")).err;
    test::ProcessResult mounted = test::run_command(
        "nsenter -t " + std::to_string(pid) + " -m mount --bind " + test::shell_quote(pty.slave()) +
        " " + test::shell_quote(c.mounted_on) + " 2>&1");
    EXPECT_EQ(mounted.status, 0) << mounted.out;
    opening.let_go();
    EXPECT_TRUE(then.reached(pid)) << "the run ended early";
    EXPECT_EQ(controlling_terminal(pid), 0);
    then.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(test::read_file(input) == original);
    EXPECT_EQ(test::read_text(destination), previous);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    for (const std::string& path : c.signed_files) expect_verifies(path);
  }
}

// The names in the directory `directory` (a descriptor the test holds), "." and ".." left out.
std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list: " << std::strerror(errno);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of `name` in the directory `directory`.
Bytes read_at(int directory, const std::string& name) {
  brelvantix::Fd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  return test::read_file("/proc/self/fd/" + std::to_string(file.get()));
}

// Runs the tool in a mount namespace of its own (unshare -m), once a tmpfs is mounted at
// `mnt` there, the directory `od` made in it, and `prepare` (a shell command) run without
// the fault shim, whose holds are the tool's.
std::vector<std::string> in_a_tmpfs_of_its_own(const std::string& mnt, const std::string& od,
                                               const std::string& prepare) {
  return {"/usr/bin/unshare",
          "-m",
          "/bin/sh",
          "-c",
          "mount -t tmpfs none " + test::shell_quote(mnt) + " && mkdir " + test::shell_quote(od) +
              " && (unset LD_PRELOAD; " + prepare + ") && exec \"$@\"",
          "sh"};
}

// Holds the directory `od` as process `pid` sees it, then detaches the file system mounted
// at `mnt` in its mount namespace (a lazy unmount: what the process holds there stays
// where nobody else can reach it) and runs `then` (a shell command) there. Gives the
// directory held, to look into afterwards.
brelvantix::Fd detach_in_its_namespace(pid_t pid, const std::string& mnt, const std::string& od,
                                       const std::string& then = "true") {
  const std::string there = "/proc/" + std::to_string(pid) + "/root" + od;
  brelvantix::Fd kept(::open(there.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(kept.valid()) << there;
  test::ProcessResult detached = test::run_command(
      "nsenter -t " + std::to_string(pid) + " -m /bin/sh -c " +
      test::shell_quote("umount -l " + test::shell_quote(mnt) + " && " + then) + " 2>&1");
  EXPECT_EQ(detached.status, 0) << detached.out;
  return kept;
}

// An APK is reported signed only where its output can be reached. The directory the plan
// holds for it was detached after the plan (a lazy unmount of its file system, also with
// another one mounted in its place, where its path then leads to another directory, or
// the end of the mount namespace it was reached through, by /proc/PID/root): the APK
// fails, no temporary file stays, the input and an old destination are as they were.
// Writing into the held directory regardless reported success for an APK that existed
// nowhere. A directory that was merely renamed still holds the output, under its new name.
TEST_F(Faults, OutputsWhereNobodyCanReachThem) {
  if (::geteuid() != 0 || !test::have_command("unshare") || !test::have_command("nsenter")) {
    GTEST_SKIP() << "needs root, unshare and nsenter to mount and unmount a file system";
  }
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const Bytes original = test::read_file(aligned);
  const std::string input = dir_.file("app.apk");
  const std::string mnt = dir_.file("mnt");
  fs::create_directory(mnt);
  const std::string od = mnt + "/od";
  struct Case {
    const char* name;
    std::string prepare;  // run in the tool's namespace once a tmpfs is mounted at mnt
    std::vector<std::string> args;
    std::string typed_input;
    // What the run is doing when the file system goes: held at this call (the fault
    // shim's BRELVANTIX_FAULT_HOLD); empty: waiting for its key, right after the plan.
    std::string held;
    std::vector<std::string> stay;   // in od afterwards
    const std::string& stayed_from;  // what the one that stays holds
    // Another tmpfs mounted at mnt once the first is detached, with another od in it.
    bool remounted = false;
  };
  const std::string previous = dir_.file("previous");
  test::write_file(previous, "the destination as it was before the run");
  const std::string inside = od + "/app.apk";
  const Case kCases[] = {
      {"--out-dir", "true", {"--out-dir", od}, input, "", {}, aligned},
      {"--out-dir, another file system mounted in its place",
       "true",
       {"--out-dir", od},
       input,
       "",
       {},
       aligned,
       true},
      {"--out to a new file", "true", {"--out", od + "/o.apk"}, input, "", {}, aligned},
      {"--out over an existing file",
       "cp " + test::shell_quote(previous) + " " + test::shell_quote(od + "/o.apk"),
       {"--out", od + "/o.apk"},
       input,
       "",
       {"o.apk"},
       previous},
      // Its input is opened once the key is there: the file system goes as it is written.
      {"in place, the tail flushed",
       "cp " + test::shell_quote(aligned) + " " + test::shell_quote(inside),
       {},
       inside,
       "fdatasync:" + inside,
       {"app.apk"},
       aligned},
      {"in place, a realignment exchanged",
       "cp " + test::shell_quote(misaligned) + " " + test::shell_quote(inside),
       {},
       inside,
       "exchange",
       {"app.apk"},
       misaligned},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(input, original);
    const std::vector<std::string> wrapper = in_a_tmpfs_of_its_own(mnt, od, c.prepare);
    brelvantix::Fd kept;  // the detached directory, looked into afterwards
    auto detach = [&](pid_t pid) {
      kept = detach_in_its_namespace(pid, mnt, od,
                                     c.remounted ? "mount -t tmpfs none " + test::shell_quote(mnt) +
                                                       " && mkdir " + test::shell_quote(od)
                                                 : "true");
    };
    std::optional<ChildResult> r;
    const std::vector<std::string> args = concat_args(c.args, {c.typed_input});
    if (c.held.empty()) {
      ChildOptions options;
      options.wrapper = wrapper;
      HeldAtItsKey held(dir_);
      r = held.run(args, options, dir_.file("err"), [&] { detach(held.pid()); });
    } else {
      HeldCall hold(dir_, c.held);
      ChildOptions options = with_faults(hold.faults());
      options.wrapper = wrapper;
      const pid_t pid =
          start_tool(concat_args(key_args(kRsa2048), args), options, dir_.file("err"));
      if (!hold.reached(pid)) {
        ADD_FAILURE() << "the run ended before it got there: "
                      << wait_tool(pid, dir_.file("err")).err;
        continue;
      }
      detach(pid);
      hold.let_go();
      r = wait_tool(pid, dir_.file("err"));
    }
    ASSERT_TRUE(r);
    ASSERT_TRUE(kept.valid());
    const std::string output = c.args.empty()        ? inside
                               : c.args.back() == od ? od + "/app.apk"
                                                     : c.args.back();
    EXPECT_EQ(r->status, 1) << r->err;
    EXPECT_EQ(r->err, failure(c.typed_input,
                              output + " is no longer reachable: its file system was unmounted"));
    EXPECT_EQ(names_in(kept.get()), c.stay) << "no temporary file, no output";
    for (const std::string& name : c.stay) {
      EXPECT_TRUE(read_at(kept.get(), name) == test::read_file(c.stayed_from));
    }
    EXPECT_TRUE(test::read_file(input) == original);
  }
  {
    SCOPED_TRACE("a mount namespace that ended, reached through /proc/PID/root");
    test::write_file(input, original);
    // A process alone in a mount namespace of its own, with a tmpfs there.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      const std::string script = "mount -t tmpfs none " + test::shell_quote(mnt) + " && mkdir " +
                                 test::shell_quote(od) + " && exec sleep 600";
      ::execl("/usr/bin/unshare", "unshare", "-m", "/bin/sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string through = "/proc/" + std::to_string(holder) + "/root" + od;
    ASSERT_TRUE(watch_child(holder, [&] {
      return fs::exists(through) &&
             test::read_text("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
    })) << "the namespace's process ended early";
    HeldAtItsKey held(dir_);
    brelvantix::Fd kept;
    std::optional<ChildResult> r =
        held.run({"--out-dir", through, input}, {}, dir_.file("err"), [&] {
          kept = brelvantix::Fd(::open(through.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          ::kill(holder, SIGKILL);
          int status = 0;
          ::waitpid(holder, &status, 0);
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1) << r->err;
    EXPECT_EQ(r->err, failure(input, through + "/app.apk is no longer reachable: its file system "
                                               "was unmounted"));
    ASSERT_TRUE(kept.valid());
    EXPECT_EQ(names_in(kept.get()), std::vector<std::string>());
    EXPECT_TRUE(test::read_file(input) == original);
  }
  {
    SCOPED_TRACE("--out-dir renamed after the plan");
    test::write_file(input, original);
    const std::string plain = dir_.file("od"), renamed = dir_.file("od-renamed");
    fs::create_directory(plain);
    std::optional<ChildResult> r =
        HeldAtItsKey(dir_).run({"--out-dir", plain, input}, {}, dir_.file("err"),
                               [&] { ASSERT_EQ(::rename(plain.c_str(), renamed.c_str()), 0); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    expect_verifies(renamed + "/app.apk");
    EXPECT_EQ(temp_files_in(renamed), 0u);
  }
}

// The last moments an APK's directory can go: detached right before the output takes its
// name (renamed there, exchanged with the file it replaces, or, where the file system
// cannot exchange names, renamed over the input it was made from), or before the tail of
// an input signed in place is written. The APK fails all the same, an output put in place
// existing for nobody; and an input signed in place is not written at all.
TEST_F(Faults, DetachedAtTheLastMoment) {
  if (::geteuid() != 0 || !test::have_command("unshare") || !test::have_command("nsenter")) {
    GTEST_SKIP() << "needs root, unshare and nsenter to mount and unmount a file system";
  }
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const Bytes original = test::read_file(aligned);
  const std::string input = dir_.file("app.apk");
  const std::string previous = dir_.file("previous");
  test::write_file(previous, "the destination as it was before the run");
  const std::string mnt = dir_.file("mnt");
  fs::create_directory(mnt);
  const std::string od = mnt + "/od", inside = od + "/app.apk";
  enum class Left { SignedApk, InputUntouched };
  struct Case {
    const char* name;
    std::string prepare;  // run in the tool's namespace once a tmpfs is mounted at mnt
    std::vector<std::string> args;
    std::string typed_input;
    std::string held;                 // detached while the run is held before this call
    std::vector<std::string> faults;  // more of the fault shim's settings
    std::string destination;          // as messages show it
    Left left;                        // what the destination holds afterwards
  };
  const Case kCases[] = {
      {"--out-dir, before the rename",
       "true",
       {"--out-dir", od},
       input,
       "before-rename:" + od + "/app.apk",
       {},
       od + "/app.apk",
       Left::SignedApk},
      {"--out over an existing file, before the exchange",
       "cp " + test::shell_quote(previous) + " " + test::shell_quote(od + "/o.apk"),
       {"--out", od + "/o.apk"},
       input,
       "before-exchange:" + od + "/o.apk",
       {},
       od + "/o.apk",
       Left::SignedApk},
      {"in place where names cannot be exchanged, a realignment before its rename",
       "cp " + test::shell_quote(misaligned) + " " + test::shell_quote(inside),
       {},
       inside,
       "before-rename:" + inside,
       {"BRELVANTIX_FAULT_EXCHANGE=" + std::to_string(EINVAL)},
       inside,
       Left::SignedApk},
      {"in place, before the tail is written",
       "cp " + test::shell_quote(aligned) + " " + test::shell_quote(inside),
       {},
       inside,
       "before-open:" + inside,
       {},
       inside,
       Left::InputUntouched},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(input, original);
    HeldCall hold(dir_, c.held);
    ChildOptions options = with_faults(concat_args(hold.faults(), c.faults));
    options.wrapper = in_a_tmpfs_of_its_own(mnt, od, c.prepare);
    const pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), concat_args(c.args, {c.typed_input})), options,
                   dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid))
        << "the run ended before it got there: " << wait_tool(pid, dir_.file("err")).err;
    const std::string name = fs::path(c.destination).filename();
    struct stat before {};
    if (c.left == Left::InputUntouched) {
      // A write from now on gives the input another change time.
      const std::string there = "/proc/" + std::to_string(pid) + "/root" + c.destination;
      ASSERT_EQ(::stat(there.c_str(), &before), 0) << there;
      test::wait_for_the_clock_to_pass(there);
    }
    brelvantix::Fd kept = detach_in_its_namespace(pid, mnt, od);
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    ASSERT_TRUE(kept.valid());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              failure(c.typed_input, c.destination + " is no longer reachable: its file system was "
                                                     "unmounted"));
    EXPECT_EQ(names_in(kept.get()), std::vector<std::string>{name}) << "no temporary file";
    const Bytes left = read_at(kept.get(), name);
    if (c.left == Left::SignedApk) {
      EXPECT_FALSE(read_signed_layout(left).pair_ids.empty());
    } else {
      EXPECT_TRUE(left == original);
      struct stat after {};
      ASSERT_EQ(::fstatat(kept.get(), name.c_str(), &after, 0), 0);
      EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                  after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
          << "written, and put back";
    }
    EXPECT_TRUE(test::read_file(input) == original);
  }
}

// One byte of `path` at `offset` changed by another writer; returns the file as it left it.
Bytes change_a_byte(const std::string& path, off_t offset) {
  Bytes bytes = test::read_file(path);
  bytes[static_cast<size_t>(offset)] ^= 0xff;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, &bytes[static_cast<size_t>(offset)], 1, offset), 1);
  ::close(fd);
  return bytes;
}

// An input signed in place that another writer changes while it is signed fails, and is
// left as that writer left it: also when the writer sets the modification time back (the
// change time cannot be), and when it writes right after our tail write, while that is
// flushed. Both went unseen: status 0 and an APK that does not verify.
TEST_F(Faults, InputChangedAroundItsTailWrite) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align --so 2 --so-size 300000");
  const std::string input = dir_.file("app.apk");
  {
    SCOPED_TRACE("a byte changed, the modification time set back");
    test::write_file(input, test::read_file(source));
    const std::string fifo = dir_.file("password.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildOptions options;
    options.stdin_path = fifo;
    // The key loads on a thread of its own, and waits for its password: the job has
    // opened and mapped its input by then.
    const pid_t pid = start_tool(
        {"--ks", test::data_path("pkcs12/openssl-default.p12"), "--ks-pass", "stdin", input},
        options, dir_.file("err"));
    const int password = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(password, 0);
    ASSERT_TRUE(watch_child(pid, [&] { return has_mapped(pid, input); }))
        << "the run ended before it mapped its input";
    struct stat before {};
    ASSERT_EQ(::stat(input.c_str(), &before), 0);
    test::wait_for_the_clock_to_pass(input);
    const Bytes changed = change_a_byte(input, 100);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    ASSERT_EQ(::write(password, "android\n", 8), 8);
    ::close(password);
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, "input changed while it was being signed"));
    EXPECT_TRUE(test::read_file(input) == changed) << "left as the other writer left it";
  }
  {
    SCOPED_TRACE("a byte changed while the tail is flushed");
    test::write_file(input, test::read_file(source));
    HeldCall hold(dir_, "fdatasync:" + input);
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {input}),
                                 with_faults(hold.faults()), dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid)) << "the run never flushed its tail";
    test::wait_for_the_clock_to_pass(input);
    const Bytes changed = change_a_byte(input, 100);
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, "input changed while it was being signed"));
    EXPECT_TRUE(test::read_file(input) == changed) << "left as the other writer left it";
  }
}

// What the job removes or replaces is decided by identity. An input reached through a
// link, whose file bears another APK's temporary name, is one of the run's inputs by
// what the plan found, also once the link leads elsewhere: never removed as a leftover;
// nor is an input typed as a link that bears such a name itself.
// After a realignment's exchange, the temporary name is unlinked only while it holds the
// old input: a file put there meanwhile is somebody else's.
TEST_F(Faults, IdentitiesDecideWhatIsRemoved) {
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  {
    SCOPED_TRACE("an input behind a link, at another APK's temporary name");
    const std::string out = dir_.file("out");
    fs::create_directory(out);
    const std::string b = dir_.file("b.apk"), l = dir_.file("l.apk");
    const std::string behind = out + "/.b.apk.brelvantix-tmp";
    test::write_file(b, test::read_file(aligned));
    test::write_file(behind, test::read_file(aligned));
    test::write_file(dir_.file("elsewhere.apk"), test::read_file(aligned));
    fs::create_symlink(behind, l);
    std::optional<ChildResult> r =
        HeldAtItsKey(dir_).run({"-j", "1", "--out-dir", out, b, l}, {}, dir_.file("err"), [&] {
          fs::remove(l);
          fs::create_symlink(dir_.file("elsewhere.apk"), l);
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "brelvantix: error: " + b + ": " + behind +
                          ": File exists (os error 17)\nbrelvantix: error: " + l +
                          ": input changed while it was being signed\n"
                          "brelvantix: error: 2 of 2 APK(s) failed\n");
    EXPECT_TRUE(test::read_file(behind) == test::read_file(aligned)) << "an input is never removed";
  }
  {
    SCOPED_TRACE("an input typed as a link at another APK's temporary name");
    const std::string out = dir_.file("links-out");
    fs::create_directory(out);
    const std::string other = dir_.file("c.apk"), target = dir_.file("target.apk");
    const std::string link = out + "/.c.apk.brelvantix-tmp";
    test::write_file(other, test::read_file(aligned));
    test::write_file(target, test::read_file(aligned));
    fs::create_symlink(target, link);
    // The link is its own --out-dir destination: it is signed in place, through the link.
    ChildResult r =
        run_tool_child(concat_args(key_args(kRsa2048), {"-j", "1", "--out-dir", out, other, link}),
                       {}, dir_.file("err"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brelvantix: error: " + other + ": " + link +
                         ": File exists (os error 17)\nbrelvantix: error: 1 of 2 APK(s) failed\n");
    EXPECT_TRUE(fs::is_symlink(link)) << "an input is never removed";
    expect_verifies(target);
  }
  {
    SCOPED_TRACE("a file put at the temporary name after the exchange");
    const std::string input = dir_.file("app.apk");
    test::write_file(input, test::read_file(misaligned));
    const std::string temp = dir_.file(".app.apk.brelvantix-tmp");
    // Held in the flush of the directory, between the exchange and the unlink.
    HeldCall hold(dir_, "fsync");
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {input}),
                                 with_faults(hold.faults()), dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid)) << "the run never flushed its directory";
    test::write_file(dir_.file("theirs"), "somebody's file");
    ASSERT_EQ(::rename(dir_.file("theirs").c_str(), temp.c_str()), 0);
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_verifies(input);
    EXPECT_EQ(test::read_text(temp), "somebody's file") << "not ours to remove";
  }
}

// The planned destination looked at again when its APK is put there, and the look fails
// (no descriptor or no memory left): that is the APK's error, and the destination stays
// as it was. Read as "nothing stands there", a 0600 destination was replaced by a 0644
// file and the run reported success.
TEST_F(Faults, PlannedDestinationThatCannotBeLookedAt) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  for (const auto& [error, text] : {std::pair{EMFILE, "Too many open files (os error 24)"},
                                    std::pair{ENOMEM, "Cannot allocate memory (os error 12)"}}) {
    SCOPED_TRACE(text);
    test::write_file(input, test::read_file(source));
    test::write_file(destination, "the destination as it was before the run");
    ASSERT_EQ(::chmod(destination.c_str(), 0600), 0);
    ChildResult r = run_tool_child(
        concat_args(key_args(kRsa2048), {"--out", destination, input}),
        with_faults({"BRELVANTIX_FAULT_LOOK_AFTER_TEMP=" + std::to_string(error) + ":o.apk"}),
        dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, destination + ": " + text));
    EXPECT_EQ(test::read_text(destination), "the destination as it was before the run");
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// The job's look at where its input lives fails (no descriptor or memory left): that is
// the APK's error, in place and with `--out`, and nothing is written. Read as "nothing
// there", it was "no path leads to the file it names" in place, and with `--out` the
// input was signed through /proc as if it had no name.
TEST_F(Faults, InputThatCannotBeLookedAt) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "--out");
    test::write_file(input, test::read_file(source));
    fs::remove(destination);
    std::vector<std::string> args = key_args(kRsa2048);
    if (!in_place) args = concat_args(args, {"--out", destination});
    ChildResult r =
        run_tool_child(concat_args(args, {input}),
                       with_faults({"BRELVANTIX_FAULT_LOOK_AT=24:app.apk"}), dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, "Too many open files (os error 24)"));
    EXPECT_EQ(test::read_file(input), test::read_file(source));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// Something stands at the temporary name (a leftover of a killed run), and the look at it
// fails (no search permission, no memory left): that APK fails with what failed, and
// nothing is removed, neither what stands there nor the destination.
TEST_F(Faults, TemporaryNameThatCannotBeLookedAt) {
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string input = dir_.file("app.apk");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  for (const auto& [error, text] : {std::pair{EACCES, "Permission denied (os error 13)"},
                                    std::pair{ENOMEM, "Cannot allocate memory (os error 12)"}}) {
    SCOPED_TRACE(text);
    test::write_file(input, test::read_file(source));
    test::write_file(destination, "the destination as it was before the run");
    test::write_file(temp, "half a signed APK");
    ChildResult r =
        run_tool_child(concat_args(key_args(kRsa2048), {"--out", destination, input}),
                       with_faults({"BRELVANTIX_FAULT_LOOK_AT=" + std::to_string(error) +
                                    ":.o.apk.brelvantix-tmp"}),
                       dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, temp + ": " + text));
    EXPECT_EQ(test::read_text(temp), "half a signed APK");
    EXPECT_EQ(test::read_text(destination), "the destination as it was before the run");
    EXPECT_TRUE(test::read_file(input) == test::read_file(source));
  }
}

// A user takes search or write permission from its own directory while its APK is
// written: the APK fails with what failed, not with a change that did not happen, and a
// temporary file that cannot be removed is named. (Once "… was replaced while it was
// written" or "input changed while it was being signed", the file left without a word.)
TEST_F(Faults, DirectoryClosedToItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // for the fault shim's hold files
  const std::string source = dir_.file("source.apk");
  make_apk(source, "--align");
  const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
  fs::copy_file(test::data_path("signing/rsa2048.key.pem"), key);
  fs::copy_file(test::data_path("signing/rsa2048.cert.pem"), cert);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(cert.c_str(), 0644), 0);
  const std::string own = dir_.file("own");
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  const std::string input = own + "/app.apk";
  const std::string temp = own + "/.o.apk.brelvantix-tmp";
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    const char* name;
    bool out;
    std::string held;
    mode_t mode;  // the directory's, from the hold on
    std::string message;
    bool temp_stays;
    bool input_written = false;  // bytes added to the input too, from the hold on
  };
  const Case kCases[] = {
      {"--out, write permission taken", true, "pwrite:" + temp, 0555,
       "replace " + own + "/o.apk with " + temp + ": " + denied + "; " + temp +
           " could not be removed: " + denied,
       true},
      {"--out, search permission taken", true, "pwrite:" + temp, 0666,
       own + "/o.apk: " + denied + "; " + temp + " could not be removed: " + denied, true},
      {"in place, search permission taken", false, "pwrite:" + input, 0666, denied, false},
      {"--out, write permission taken, the input written", true, "pwrite:" + temp, 0555,
       "input changed while it was being signed; " + temp + " could not be removed: " + denied,
       true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    fs::remove(temp);
    test::write_file(input, test::read_file(source));
    ASSERT_EQ(::chown(input.c_str(), kNobody, kNobody), 0);
    HeldCall hold(dir_, c.held);
    ChildOptions options = with_faults(hold.faults());
    options.user = kNobody;
    std::vector<std::string> args = {"--key", key, "--cert", cert};
    if (c.out) args = concat_args(args, {"--out", own + "/o.apk"});
    args.push_back(input);
    const pid_t pid = start_tool(args, options, dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid))
        << "the run never came to its write: " << wait_tool(pid, dir_.file("err")).err;
    ASSERT_EQ(::chmod(own.c_str(), c.mode), 0);
    Bytes expected_input = test::read_file(source);
    if (c.input_written) {
      const Bytes more = test::bytes_of("a build still writing");
      std::ofstream(input, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(more.data()),
                 static_cast<std::streamsize>(more.size()));
      expected_input.insert(expected_input.end(), more.begin(), more.end());
    }
    hold.let_go();
    ChildResult r = wait_tool(pid, dir_.file("err"));
    ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, c.message));
    EXPECT_EQ(fs::exists(temp), c.temp_stays);
    EXPECT_TRUE(test::read_file(input) == expected_input);
    EXPECT_FALSE(fs::exists(own + "/o.apk"));
  }
}

// ---- Looks the plan cannot make, and inputs reached through another process ----

// A look the plan makes to learn which names the run writes to fails (no descriptor or no
// memory left): the run ends there with that look's error, before any APK is written. The
// directory of an input signed in place, read as "no directory there", left the input's
// name and its temporary name out of the check that keeps outputs apart: realigned in
// place at another output's temporary name, the input was then removed by that job as a
// leftover. The entry of an input with several names, or of one typed as a link, read as
// "no entry", left the plan without the name the input was reached by, and the run went
// on to fail later, in its job.
TEST_F(Faults, PlanThatCannotLookEndsTheRun) {
  const std::string aligned = dir_.file("aligned.apk");
  make_apk(aligned, "--align");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const std::string x = dir_.file("x"), y = dir_.file("y");
  const std::string temp_named = x + "/.b.apk.brelvantix-tmp";
  const std::string too_many = ": Too many open files (os error 24)";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string fault;
    std::string refused;  // the path the refusal names
  };
  const Case kCases[] = {
      {"the directory of an input signed in place at another output's temporary name",
       {"-j", "1", "--out-dir", x, temp_named, y + "/b.apk"},
       "BRELVANTIX_FAULT_FOLLOWED_LOOK_AT=24:.",
       temp_named},
      {"the entry of an input that has another name",
       {x + "/a.apk"},
       "BRELVANTIX_FAULT_LOOK_AT=24:a.apk",
       x + "/a.apk"},
      {"the entry of an input typed as a link",
       {x + "/l.apk"},
       "BRELVANTIX_FAULT_LOOK_AT=24:l.apk",
       x + "/l.apk"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& d : {x, y}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    const std::map<std::string, const std::string*> files = {
        {temp_named, &misaligned},   {y + "/b.apk", &misaligned}, {x + "/a.apk", &misaligned},
        {x + "/h.apk", &misaligned}, {x + "/c.apk", &aligned},    {x + "/l.apk", &aligned}};
    fs::copy_file(misaligned, temp_named);
    fs::copy_file(misaligned, y + "/b.apk");
    fs::copy_file(misaligned, x + "/a.apk");
    fs::create_hard_link(x + "/a.apk", x + "/h.apk");
    fs::copy_file(aligned, x + "/c.apk");
    fs::create_symlink("c.apk", x + "/l.apk");
    ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), c.args), with_faults({c.fault}),
                                   dir_.file("err"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brelvantix: error: " + c.refused + too_many + "\n");
    for (const auto& [path, made_from] : files) {
      EXPECT_TRUE(fs::exists(path) && test::read_file(path) == test::read_file(*made_from))
          << path << ": nothing is written or removed";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(x), fs::directory_iterator()) +
                  std::distance(fs::directory_iterator(y), fs::directory_iterator()),
              static_cast<ptrdiff_t>(files.size()))
        << "nothing is made";
  }
}

// A process that holds a file without a name (`file`, removed once opened) at its
// descriptor 100. It runs as `user`, as the tool does, which may then reach the file
// through /proc/PID/fd/100 while the process lets it. Told to, it closes itself to the
// others of its user (it becomes undumpable, as a set-user-ID program does), or puts the
// FIFO `fifo` or the file `other` at that number.
class NamelessFileHolder {
 public:
  static constexpr int kNumber = 100;
  enum class Order : char { CloseToOthers = 'u', PutTheFifo = 'f', PutTheOther = 'a' };
  NamelessFileHolder(int file, int fifo, int other, uid_t user) {
    int orders[2], answers[2];
    if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only what is safe after a fork; a credential change makes it undumpable, which
      // it undoes until told.
      ::close(orders[1]);
      ::close(answers[0]);
      if (::dup2(file, kNumber) != kNumber || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
          ::setuid(user) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0) {
        ::_exit(1);
      }
      char order = 0;
      while (::write(answers[1], &order, 1) == 1 && ::read(orders[0], &order, 1) == 1) {
        if (order == static_cast<char>(Order::CloseToOthers)) {
          (void)::prctl(PR_SET_DUMPABLE, 0);
        } else {
          (void)::dup3(order == static_cast<char>(Order::PutTheFifo) ? fifo : other, kNumber, 0);
        }
      }
      ::_exit(0);
    }
    ::close(orders[0]);
    ::close(answers[1]);
    orders_ = brelvantix::Fd(orders[1]);
    answers_ = brelvantix::Fd(answers[0]);
    EXPECT_TRUE(answered()) << "the holder did not start";
  }
  ~NamelessFileHolder() {
    orders_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NamelessFileHolder(const NamelessFileHolder&) = delete;
  NamelessFileHolder& operator=(const NamelessFileHolder&) = delete;

  // The path that leads to the file.
  std::string path() const {
    return "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(kNumber);
  }
  // Done once it returns.
  void order(Order what) const {
    const char byte = static_cast<char>(what);
    ASSERT_EQ(::write(orders_.get(), &byte, 1), 1);
    EXPECT_TRUE(answered()) << "the holder ended";
  }

 private:
  bool answered() const {
    char answer = 0;
    return ::read(answers_.get(), &answer, 1) == 1;
  }
  pid_t pid_ = -1;
  brelvantix::Fd orders_, answers_;
};

// An input without a name, reached through another process's descriptor (/proc/PID/fd/N)
// and read with --out, while that process changes what the path leads to. Once the job
// has looked at the file there, it opens that very file, through its own look, whatever
// the number leads to by then: a FIFO put there is never opened, another APK never signed
// in its place (reopened by the path, the FIFO was opened and the APK failed as changed).
// Where the process closes itself to us before that look, or before the job finds that
// no name holds the file, the look fails, and says why: nothing changed the input.
TEST_F(Faults, InputWithoutAPathWhoseProcessChangesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // for the fault shim's hold files
  const std::string apk = dir_.file("app.apk");
  make_apk(apk, "--align");
  const Bytes original = test::read_file(apk);
  const std::string other = dir_.file("other.apk");
  make_apk(other, "--align --seed 2");
  const Bytes other_bytes = test::read_file(other);
  const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
  fs::copy_file(test::data_path("signing/rsa2048.key.pem"), key);
  fs::copy_file(test::data_path("signing/rsa2048.cert.pem"), cert);
  for (const std::string& f : {key, cert, other}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  // Open at both ends: a reader need not wait for a writer.
  brelvantix::Fd fifo_ends(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  brelvantix::Fd other_file(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fifo_ends.valid() && other_file.valid());
  const std::string removed = dir_.file("removed.apk");
  const std::string output = dir_.file("o.apk");
  const std::string look = "look:" + std::to_string(NamelessFileHolder::kNumber);
  // The plan's look at where the path leads, the job's, and the job's once it found that
  // no name holds the file.
  const std::vector<std::string> looks = {look, look, look};
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    const char* name;
    std::vector<std::string> holds;  // the run acts at the last, once past the others
    NamelessFileHolder::Order order;
    std::string error;  // empty: signed
  };
  const Case kCases[] = {
      {"closed to us once the job looked at where the path leads",
       {look, look},
       NamelessFileHolder::Order::CloseToOthers,
       denied},
      {"closed to us once the job found that no name holds the file",
       {"lstat:" + removed + " (deleted)"},
       NamelessFileHolder::Order::CloseToOthers,
       denied},
      {"a FIFO at its number once the job looked at the file", looks,
       NamelessFileHolder::Order::PutTheFifo, ""},
      {"another APK at its number once the job looked at the file", looks,
       NamelessFileHolder::Order::PutTheOther, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    brelvantix::Fd file(::open(removed.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::pwrite(file.get(), original.data(), original.size(), 0),
              static_cast<ssize_t>(original.size()));
    fs::remove(removed);
    fs::remove(output);
    NamelessFileHolder holder(file.get(), fifo_ends.get(), other_file.get(), kNobody);
    OpenWatch watch(fifo);
    std::vector<HeldCall> holds;
    std::vector<std::string> faults;
    for (size_t i = 0; i < c.holds.size(); ++i) {
      holds.emplace_back(dir_, c.holds[i], static_cast<HeldCall::Order>(i));
      faults = concat_args(faults, holds.back().faults());
    }
    ChildOptions options = with_faults(faults);
    options.user = kNobody;
    const pid_t pid = start_tool({"--key", key, "--cert", cert, "--out", output, holder.path()},
                                 options, dir_.file("err"));
    for (const HeldCall& hold : holds) {
      ASSERT_TRUE(hold.reached(pid))
          << "the run never came to its look: " << wait_tool(pid, dir_.file("err")).err;
      if (&hold == &holds.back()) holder.order(c.order);
      hold.let_go();
    }
    ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_FALSE(watch.opened()) << "the FIFO was opened";
    EXPECT_TRUE(test::read_file(other) == other_bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, failure(holder.path(), c.error));
      EXPECT_FALSE(fs::exists(output));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(output);
      expect_signed_from(test::read_file(output), original);
    }
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// ---- Putting a finished APK in place ----

// What a name holds after a run: nothing, or one of the files the test knows.
enum class Holds { Nothing, Input, Signed, Theirs, Previous };

void expect_holds(const std::string& path, Holds holds, const Bytes& input,
                  const Bytes& signed_apk) {
  SCOPED_TRACE(path);
  switch (holds) {
    case Holds::Nothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      return;
    case Holds::Input:
      EXPECT_TRUE(test::read_file(path) == input) << "the input as it was";
      return;
    case Holds::Signed:
      EXPECT_TRUE(test::read_file(path) == signed_apk) << "the signed APK";
      return;
    case Holds::Theirs:
      EXPECT_EQ(test::read_text(path), "theirs");
      return;
    case Holds::Previous:
      EXPECT_EQ(test::read_text(path), "previous");
      return;
  }
}

// Every look the commit makes at a name, failing in turn (no descriptor left), from the
// temporary file's creation to the last look at the destination: that is the APK's error,
// never a file taken for another, one taken away, one in place, or another run's; the
// input and the destination stay as they were, or hold the signed APK where it was put
// there before the look; and the run's own temporary file goes, and nothing else. A look
// read as "another run's" left the temporary file behind; read as "replaced", the APK
// failed for a change that did not happen; read as the file expected, the names were
// exchanged with a file never looked at; read as success, the run reported an APK it had
// not checked, and after the exchange left the file it replaced at the temporary name.
TEST_F(Faults, LookThatFailsAtEachStepOfTheCommit) {
  const std::string source = dir_.file("source.apk"), misaligned = dir_.file("misaligned.apk");
  make_apk(source, "--align");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const std::string input = dir_.file("app.apk"), destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::string input_temp = dir_.file(".app.apk.brelvantix-tmp");
  // What each run signs, and makes of it (RSA signatures are deterministic).
  const std::string expected = dir_.file("expected.apk");
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, source})).status, 0);
  const Bytes out_signed = test::read_file(expected);
  fs::remove(expected);
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, misaligned})).status,
            0);
  const Bytes in_place_signed = test::read_file(expected);
  fs::remove(expected);
  const std::string too_many = "Too many open files (os error 24)";
  const std::string exchange_off = "BRELVANTIX_FAULT_EXCHANGE=" + std::to_string(EINVAL);
  enum class Run { InPlace, NewDestination, OverAnExistingFile };
  struct Case {
    const char* name;
    Run run;
    std::string look;   // the name whose look fails
    std::string after;  // the call after which its first look fails
    std::vector<std::string> faults;
    std::string message;  // after the input's path
    Holds left;           // what the input's name (in place) or the destination holds
  };
  const Case kCases[] = {
      {"the new temporary file, once locked",
       Run::NewDestination,
       ".o.apk.brelvantix-tmp",
       "before-flock:" + temp,
       {},
       temp + ": " + too_many,
       Holds::Nothing},
      {"the temporary file, before it is put in place",
       Run::InPlace,
       ".app.apk.brelvantix-tmp",
       "fdatasync:" + input_temp,
       {},
       input_temp + ": " + too_many,
       Holds::Input},
      {"the input's name, before the exchange",
       Run::InPlace,
       "app.apk",
       "before-flock:" + input,
       {},
       "replace " + input + " with " + input_temp + ": " + too_many,
       Holds::Input},
      {"the destination, again once names could not be exchanged",
       Run::OverAnExistingFile,
       "o.apk",
       "before-exchange:" + destination,
       {exchange_off},
       "replace " + destination + " with " + temp + ": " + too_many,
       Holds::Previous},
      {"the input's name, after the exchange",
       Run::InPlace,
       "app.apk",
       "exchange",
       {},
       "replace " + input + " with " + input_temp + ": " + too_many,
       Holds::Input},
      {"the temporary name, after the exchange",
       Run::OverAnExistingFile,
       ".o.apk.brelvantix-tmp",
       "exchange",
       {},
       "replace " + destination + " with " + temp + ": " + too_many,
       Holds::Previous},
      {"the temporary name, before the file it holds is removed",
       Run::InPlace,
       ".app.apk.brelvantix-tmp",
       "fsync:" + dir_.path(),
       {},
       "replace " + input + " with " + input_temp + ": " + too_many,
       Holds::Input},
      {"the destination, once the signed APK took its name",
       Run::NewDestination,
       "o.apk",
       "before-rename:" + destination,
       {},
       destination + ": " + too_many,
       Holds::Signed},
      {"the input's name, once the file it held is removed",
       Run::InPlace,
       "app.apk",
       "before-unlink:" + input_temp,
       {},
       input + ": " + too_many,
       Holds::Signed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool in_place = c.run == Run::InPlace;
    for (const std::string& path : {destination, temp, input_temp}) fs::remove(path);
    const Bytes input_bytes = test::read_file(in_place ? misaligned : source);
    test::write_file(input, input_bytes);
    if (c.run == Run::OverAnExistingFile) test::write_file(destination, "previous");
    std::vector<std::string> args = key_args(kRsa2048);
    if (!in_place) args = concat_args(args, {"--out", destination});
    args.push_back(input);
    const ChildResult r = run_tool_child(
        args,
        with_faults(
            concat_args({"BRELVANTIX_FAULT_LOOK_AT=" + std::to_string(EMFILE) + ":" + c.look + ":1",
                         "BRELVANTIX_FAULT_LOOK_AT_AFTER=" + c.after},
                        c.faults)),
        dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, c.message));
    expect_holds(in_place ? input : destination, c.left, input_bytes,
                 in_place ? in_place_signed : out_signed);
    if (!in_place) expect_holds(input, Holds::Input, input_bytes, {});
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// The signed APK moved from the destination to the temporary name right after the rename
// that put it there, to a new destination or, where names cannot be exchanged, over an
// existing file: the APK fails saying so, and the run removes its own file from the
// temporary name (the input is untouched, and nothing else is removed). It was left there
// when the last look found the destination empty.
TEST_F(Faults, SignedOutputMovedAwayAsItIsPutInPlace) {
  const std::string input = dir_.file("app.apk"), destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  make_apk(input, "--align");
  const Bytes input_bytes = test::read_file(input);
  struct Case {
    const char* name;
    bool existing;
    std::vector<std::string> faults;
  };
  const Case kCases[] = {
      {"a new destination", false, {}},
      {"over an existing file, names that cannot be exchanged",
       true,
       {"BRELVANTIX_FAULT_EXCHANGE=" + std::to_string(EINVAL)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    if (c.existing) test::write_file(destination, "previous");
    HeldCall renamed(dir_, "rename:" + destination);
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {"--out", destination, input}),
                                 with_faults(concat_args(renamed.faults(), c.faults)),
                                 dir_.file("err"));
    ASSERT_TRUE(renamed.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    fs::rename(destination, temp);
    renamed.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, "the signed APK was moved away from " + destination +
                                        " as it was put there"));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_TRUE(test::read_file(input) == input_bytes);
  }
}

// An input realigned in place, while another process that may change the directory moves
// files about: before the exchange, after it, once the directory is flushed, or where
// names cannot be exchanged, before the plain rename. The run succeeds only where the
// input's name holds the signed APK, never removes a file that is not its own (its own it
// removes from the temporary name, unless the input is gone: the signed APK is then all
// that is left of it, and stays), and says what happened: the input changed (another
// file put at its name, or it was removed: nothing to replace), the temporary file taken
// away, the signed APK moved off the input's name. Unchecked, the run reported success
// with the old input back at its name, or with the signed APK moved away and left at the
// temporary name; exchanged with a file put at the input's name, it took that file for
// the input and left it at the temporary name; it blamed the input for a temporary file
// taken away, or the temporary file for an input removed; and with the input gone, it
// removed the signed APK too. Right after the exchange, names that someone else put back
// were exchanged again (the signed APK at the input's name, and a message that the
// temporary file was taken), and a signed APK moved away left the input at the temporary
// name, unmentioned.
TEST_F(Faults, FilesMovedAboutAsAnInputIsReplaced) {
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--so 2 --so-size 300000 --misalign 1");
  const Bytes input_bytes = test::read_file(misaligned);
  const std::string input = dir_.file("app.apk"), temp = dir_.file(".app.apk.brelvantix-tmp");
  const std::string moved = dir_.file("moved.apk"), theirs = dir_.file("theirs");
  const std::string expected = dir_.file("expected.apk");
  ASSERT_EQ(run_tool_child(concat_args(key_args(kRsa2048), {"--out", expected, misaligned})).status,
            0);
  const Bytes signed_apk = test::read_file(expected);
  fs::remove(expected);
  auto exchange = [](const std::string& a, const std::string& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };
  auto theirs_at_the_input = [&] {
    fs::rename(input, moved);
    test::write_file(theirs, "theirs");
    fs::rename(theirs, input);
  };
  const std::string exchange_off = "BRELVANTIX_FAULT_EXCHANGE=" + std::to_string(EINVAL);
  const std::string flushed = "fsync:" + dir_.path();
  const std::string taken = temp + " was replaced while it was written";
  const std::string changed = "input changed while it was being signed";
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::string held;  // the call the run is held at while `act` moves files
    std::function<void()> act;
    std::string message;  // after the input's path
    Holds at_input, at_temp, at_moved;
  };
  const Case kCases[] = {
      {"the names exchanged back once the directory is flushed",
       {},
       flushed,
       [&] { exchange(input, temp); },
       "another file took the place of the signed APK at " + input,
       Holds::Input,
       Holds::Nothing,
       Holds::Nothing},
      {"without exchanges, the signed APK moved to the temporary name once renamed",
       {exchange_off},
       flushed,
       [&] { fs::rename(input, temp); },
       "the signed APK was moved away from " + input + " as it was put there; " + temp +
           " holds the signed APK",
       Holds::Nothing,
       Holds::Signed,
       Holds::Nothing},
      {"another file put at the input's name right before the exchange",
       {},
       "before-exchange:" + input,
       theirs_at_the_input,
       changed,
       Holds::Theirs,
       Holds::Nothing,
       Holds::Input},
      {"the same, and the names cannot go back",
       {"BRELVANTIX_FAULT_READ_ONLY_AFTER_EXCHANGE=1"},
       "before-exchange:" + input,
       theirs_at_the_input,
       "replace " + input + " with " + temp + ": Read-only file system (os error 30); " + input +
           " holds the signed APK and " + temp + " the file it replaced",
       Holds::Signed,
       Holds::Theirs,
       Holds::Input},
      {"the input removed right before the exchange",
       {},
       "before-exchange:" + input,
       [&] { fs::remove(input); },
       changed,
       Holds::Nothing,
       Holds::Nothing,
       Holds::Nothing},
      {"the temporary file removed right before the exchange",
       {},
       "before-exchange:" + input,
       [&] { fs::remove(temp); },
       taken,
       Holds::Input,
       Holds::Nothing,
       Holds::Nothing},
      {"without exchanges, the temporary file removed right before the rename",
       {exchange_off},
       "before-rename:" + input,
       [&] { fs::remove(temp); },
       taken,
       Holds::Input,
       Holds::Nothing,
       Holds::Nothing},
      {"the signed APK moved away right after the exchange",
       {},
       "exchange",
       [&] { fs::rename(input, moved); },
       "the signed APK was moved away from " + input + " as it was put there; " + temp +
           " holds the file it replaced",
       Holds::Nothing,
       Holds::Input,
       Holds::Signed},
      {"the names put back right after the exchange",
       {},
       "exchange",
       [&] { exchange(input, temp); },
       changed,
       Holds::Input,
       Holds::Nothing,
       Holds::Nothing},
      {"the replaced file removed after the exchange, the directory's flush failing",
       {"BRELVANTIX_FAULT_FSYNC=" + std::to_string(EIO)},
       "exchange",
       [&] { fs::remove(temp); },
       "write: Input/output error (os error 5)",
       Holds::Signed,
       Holds::Nothing,
       Holds::Nothing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {temp, moved, theirs}) fs::remove(path);
    test::write_file(input, input_bytes);
    HeldCall hold(dir_, c.held);
    const pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), {input}),
                   with_faults(concat_args(hold.faults(), c.faults)), dir_.file("err"));
    ASSERT_TRUE(hold.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    c.act();
    hold.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure(input, c.message));
    expect_holds(input, c.at_input, input_bytes, signed_apk);
    expect_holds(temp, c.at_temp, input_bytes, signed_apk);
    expect_holds(moved, c.at_moved, input_bytes, signed_apk);
  }
}

// ---- The head copy and the discard of a temporary file ----

// The offset of the last local header of an archive without a comment, found through its
// central directory.
uint64_t last_local_header(const Bytes& apk) {
  const size_t eocd = apk.size() - 22;
  const uint64_t count = test::get_le(apk, eocd + 10, 2);
  uint64_t at = test::get_le(apk, eocd + 16, 4);
  uint64_t last = 0;
  for (uint64_t i = 0; i < count; ++i) {
    last = std::max(last, test::get_le(apk, at + 42, 4));
    at += 46 + test::get_le(apk, at + 28, 2) + test::get_le(apk, at + 30, 2) +
          test::get_le(apk, at + 32, 2);
  }
  return last;
}

// Makes an APK (make_apk's `args`) whose last local header, which only the full
// alignment check reads, is damaged: its job fails once its digest has run, while its
// head copy may still be under way. Returns the message it fails with.
std::string make_apk_failing_its_full_check(const std::string& path, const std::string& args) {
  make_apk(path, args);
  Bytes bytes = test::read_file(path);
  const uint64_t header = last_local_header(bytes);
  bytes[header] = 0;
  test::write_file(path, bytes);
  return fmt::format("no local file header at offset {}", header);
}

// The holds that put a head copy under way when its job no longer wants it: the copy
// held right before its first piece, the job held once it started the copy until the
// copy is there (else a job quick to fail may tell the copy to stop before its first
// piece), and the job's wait for its copy.
struct CopyUnderWay {
  CopyUnderWay(const test::TempDir& dir, const std::string& temp)
      : copy(dir, "before-copy:" + temp),
        started(dir, "spawned", HeldCall::Order::Second),
        waiting(dir, "future-wait", HeldCall::Order::Third) {}
  std::vector<std::string> faults() const {
    return concat_args(concat_args(copy.faults(), started.faults()), waiting.faults());
  }
  // Whether the copy came to its first piece, the job held meanwhile.
  bool reached(pid_t pid) const { return copy.reached(pid) && started.reached(pid); }
  HeldCall copy;
  HeldCall started;
  HeldCall waiting;
};

// A head copy nobody waits for any more stops at its next piece: its job failed once
// the digest had run, or a misalignment that only the full check finds handed the output
// to a rewrite. The copy is held before its first piece (64 KiB: the shim cuts it so)
// until the job waits for it; the file it wrote into then holds that piece and no more.
// Never told to stop, the copy went on to the end of the entries section (2 MB here)
// while the job waited: with a head of gigabytes, a failed APK took as long as a signed
// one.
TEST_F(Faults, HeadCopyNobodyWaitsForStopsEarly) {
  constexpr off_t kPiece = 64 << 10;
  const std::string damaged = dir_.file("damaged.apk");
  const std::string damage =
      make_apk_failing_its_full_check(damaged, "--align --so 2 --so-size 1000000");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--align --so 20 --so-size 100000 --misalign 18");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  struct Case {
    const char* name;
    const std::string& input;
    std::string message;  // the APK's failure; empty: signed
  };
  const Case kCases[] = {
      {"the job fails", damaged, damage},
      {"a rewrite takes the output over", misaligned, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    const CopyUnderWay copying(dir_, temp);
    const pid_t pid = start_tool(
        concat_args(key_args(kRsa2048), {"--out", destination, c.input}),
        with_faults(concat_args(copying.faults(),
                                {"BRELVANTIX_FAULT_COPY_PIECE=" + std::to_string(kPiece)})),
        dir_.file("err"));
    ASSERT_TRUE(copying.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    // The file the copy writes into, whatever becomes of its name.
    const brelvantix::Fd copied(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copied.valid()) << std::strerror(errno);
    const std::optional<brelvantix::FileId> copied_file = test::file_at(temp);
    copying.started.let_go();
    // The job waits for its copy, or has let its file go without.
    EXPECT_TRUE(watch_child(
        pid, [&] { return copying.waiting.held() || test::file_at(temp) != copied_file; }));
    copying.copy.let_go();
    EXPECT_TRUE(copying.copy.made(pid));
    copying.waiting.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    struct stat st {};
    ASSERT_EQ(::fstat(copied.get(), &st), 0);
    EXPECT_LT(kPiece, static_cast<off_t>(fs::file_size(c.input)));
    EXPECT_LE(st.st_size, kPiece) << "the copy went on once nobody wanted it";
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(destination);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, failure(c.input, c.message));
      EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// A head copy writes only into its own temporary file, which stays open until the copy
// is done. Held right before its first piece, the copy is let go only once the file its
// descriptor number could pass to is open and held: that of another job, which opens its
// input (signed in place) after the failed job let its file go; or the rewrite's own new
// file, made once the full check found a misalignment. The job that let its file go too
// early (the copy not waited for) closed it under the copy, the other file took the
// number, and the copy wrote the first APK's head into the other one's: it reported
// success for a file that no longer verified, or the realigned output was the old
// entries over the new.
TEST_F(Faults, HeadCopyWritesOnlyIntoItsOwnFile) {
  const std::string damaged = dir_.file("damaged.apk");
  const std::string damage =
      make_apk_failing_its_full_check(damaged, "--align --so 2 --so-size 1000000");
  const std::string misaligned = dir_.file("misaligned.apk");
  make_apk(misaligned, "--align --so 20 --so-size 100000 --misalign 18");
  const std::string od = dir_.file("od");
  fs::create_directory(od);
  const std::string in_place = od + "/b.apk";
  const std::string b_source = dir_.file("b-source.apk");
  make_apk(b_source, "--align --seed 2");
  const std::string destination = dir_.file("o.apk");
  // Each APK as a run without holds signs it.
  auto signed_alone = [&](const std::string& input, const std::string& name) {
    const std::string out = dir_.file(name);
    const ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), {"--out", out, input}));
    EXPECT_EQ(r.status, 0) << r.err;
    return test::read_file(out);
  };
  const Bytes b_signed = signed_alone(b_source, "b-signed.apk");
  const Bytes realigned = signed_alone(misaligned, "realigned.apk");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the key
    std::string temp;               // the temporary file the copy writes into
    // Held until the copying job let its file go ("": nothing), and held while the file
    // that may have taken its number is open.
    std::string opening;
    std::string holding;
    std::string err;
    std::string signed_file;  // as a run without holds signs it:
    const Bytes& expected;
  };
  const Case kCases[] = {
      {"another job opens its input meanwhile",
       {"-j", "2", "--threads", "1", "--out-dir", od, damaged, in_place},
       od + "/.damaged.apk.brelvantix-tmp",
       "before-open:" + in_place,
       "pwrite:" + in_place,
       "brelvantix: error: " + damaged + ": " + damage +
           "\nbrelvantix: error: 1 of 2 APK(s) failed\n",
       in_place,
       b_signed},
      {"a rewrite takes the output over",
       {"--out", destination, misaligned},
       dir_.file(".o.apk.brelvantix-tmp"),
       "",
       "before-rename:" + destination,
       "",
       destination,
       realigned},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    fs::copy_file(b_source, in_place, fs::copy_options::overwrite_existing);
    const CopyUnderWay copying(dir_, c.temp);
    const HeldCall holding(dir_, c.holding, HeldCall::Order::Fourth);
    const HeldCall opening(dir_, c.opening, HeldCall::Order::Fifth);
    std::vector<std::string> faults = concat_args(copying.faults(), holding.faults());
    if (!c.opening.empty()) faults = concat_args(faults, opening.faults());
    const pid_t pid =
        start_tool(concat_args(key_args(kRsa2048), c.args), with_faults(faults), dir_.file("err"));
    ASSERT_TRUE(copying.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
    const std::optional<brelvantix::FileId> copied_file = test::file_at(c.temp);
    copying.started.let_go();
    // Past its failure, the job waits for its copy; or it let its file go without, and
    // where no other job opens a file, holds its own new one.
    EXPECT_TRUE(watch_child(pid, [&] {
      if (copying.waiting.held()) return true;
      return c.opening.empty() ? holding.held() : test::file_at(c.temp) != copied_file;
    }));
    if (!c.opening.empty()) {
      EXPECT_TRUE(opening.reached(pid));
      opening.let_go();
      EXPECT_TRUE(holding.reached(pid));
    }
    copying.copy.let_go();
    EXPECT_TRUE(copying.copy.made(pid));
    for (const HeldCall* hold : {&copying.waiting, &holding, &opening}) hold->let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(test::read_file(c.signed_file) == c.expected) << "another file was written";
    expect_verifies(c.signed_file);
    EXPECT_FALSE(fs::exists(od + "/damaged.apk"));
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    EXPECT_EQ(temp_files_in(od), 0u);
  }
}

// An ext4 file system of its own, in an image mounted through a loop device: an inode
// number it frees goes to the next file made there, and no other process takes it first.
class Ext4Image {
 public:
  explicit Ext4Image(const test::TempDir& dir)
      : image_(dir.file("ext4.img")), root_(dir.file("ext4")) {
    fs::create_directory(root_);
    const test::ProcessResult made =
        test::run_command("truncate -s 32M " + test::shell_quote(image_) + " && mkfs.ext4 -q -F " +
                          test::shell_quote(image_) + " && mount -o loop " +
                          test::shell_quote(image_) + " " + test::shell_quote(root_));
    mounted_ = made.status == 0;
    error_ = made.err;
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;
  ~Ext4Image() {
    if (mounted_) (void)test::run_command("umount " + test::shell_quote(root_));
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string image_;
  std::string root_;
  bool mounted_ = false;
  std::string error_;
};

// A failed job removes its temporary file only while the name holds that very file, and
// looks before it closes it: a file held open lends its inode number to no other. Right
// before the job's look, someone removes the file, and a new one (another run's
// temporary file, say) is made at the name. Closed before the look, the file was gone
// with its last name, ext4 gave its number at once to the new file, and the job removed
// that file as its own.
TEST_F(Faults, DiscardRemovesOnlyItsOwnFile) {
  if (::geteuid() != 0 || !test::have_command("mkfs.ext4")) {
    GTEST_SKIP() << "needs root and mkfs.ext4 to mount an ext4 image";
  }
  test::TempDir disk_dir;
  Ext4Image disk(disk_dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext4 image here: " << disk.error();
  const std::string input = dir_.file("damaged.apk");
  const std::string damage = make_apk_failing_its_full_check(input, "--align");
  const std::string destination = disk.file("o.apk");
  const std::string temp = disk.file(".o.apk.brelvantix-tmp");
  // The run looks at its temporary name when it has made its file, then when it removes it.
  HeldCall made(dir_, "before-lstat:" + temp);
  HeldCall removing(dir_, "before-lstat:" + temp, HeldCall::Order::Second);
  const pid_t pid =
      start_tool(concat_args(key_args(kRsa2048), {"--out", destination, input}),
                 with_faults(concat_args(made.faults(), removing.faults())), dir_.file("err"));
  ASSERT_TRUE(made.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
  made.let_go();
  ASSERT_TRUE(removing.reached(pid)) << wait_tool(pid, dir_.file("err")).err;
  ASSERT_TRUE(fs::remove(temp));
  test::write_file(temp, "another run's temporary file");
  removing.let_go();
  const ChildResult r = wait_tool(pid, dir_.file("err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure(input, damage));
  ASSERT_TRUE(fs::exists(temp)) << "the new file was removed";
  EXPECT_EQ(test::read_text(temp), "another run's temporary file");
  EXPECT_FALSE(fs::exists(destination));
}

// ---- The birth of a temporary file: what stands at its name before it ----

// The signed APK a run makes of `input` on its own, to tell whose output a destination
// holds (RSA signatures are deterministic).
Bytes signed_alone(const test::TempDir& dir, const std::string& input) {
  const std::string out = dir.file("signed-alone.apk");
  const ChildResult r = run_tool_child(concat_args(key_args(kRsa2048), {"--out", out, input}));
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes bytes = test::read_file(out);
  fs::remove(out);
  return bytes;
}

// Exclusive locks that only a descriptor open for writing gets, as NFS has them.
const std::string kLocksOnlyForWriting = "BRELVANTIX_FAULT_FLOCK_NEEDS_WRITE=1";

// Tells whether anybody who had a file open for writing closed it, from now on (inotify),
// as a watcher that takes such a close for a file written sees it. (The file's removal
// comes as an event too, whatever was asked for.)
class WriterWatch {
 public:
  explicit WriterWatch(const std::string& path)
      : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(events_.get(), path.c_str(), IN_CLOSE_WRITE), 0) << path;
  }
  bool closed_by_a_writer() const {
    alignas(inotify_event) char events[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t got = ::read(events_.get(), events, sizeof events);
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        if ((event.mask & IN_CLOSE_WRITE) != 0) return true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  brelvantix::Fd events_;
};

// Two runs that find one leftover at their temporary name: the first takes it and holds
// it, locked and open, until it is gone (held here right before its unlink), so the
// second finds it locked, fails at once and removes nothing, and the first makes its own
// file there and signs. With the leftover let go before its removal, the second run took
// it too, looked at the name, and unlinked what stood there by then: the first run's new
// temporary file, which then failed "… was replaced while it was written" while the
// second signed. Where exclusive locks need a descriptor open for writing, the leftover
// is locked through a second open, for writing, which stays open as long; elsewhere
// neither run opens it for writing (a watcher of files closed after writing took it for
// written).
TEST_F(Faults, LeftoverFoundByTwoRuns) {
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  make_apk(a, "--align");
  make_apk(b, "--align --seed 2");
  const Bytes a_signed = signed_alone(dir_, a);
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  struct Case {
    const char* name;
    bool locks_only_for_writing;  // both runs' file system's, as NFS
  };
  const Case kCases[] = {{"locks for any descriptor", false},
                         {"locks only for writing, as NFS", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    test::write_file(temp, "half a signed APK");
    const WriterWatch written(temp);
    std::vector<std::string> faults;
    if (c.locks_only_for_writing) faults.push_back(kLocksOnlyForWriting);
    HeldCall first_unlink(dir_, "before-unlink:" + temp, HeldCall::Order::First, "-1");
    HeldCall first_rename(dir_, "before-rename:" + destination, HeldCall::Order::Second, "-1");
    HeldCall second_unlink(dir_, "before-unlink:" + temp, HeldCall::Order::First, "-2");
    const pid_t first = start_tool(
        concat_args(key_args(kRsa2048), {"--out", destination, a}),
        with_faults(concat_args(faults, concat_args(first_unlink.faults(), first_rename.faults()))),
        dir_.file("err1"));
    ASSERT_TRUE(first_unlink.reached(first)) << wait_tool(first, dir_.file("err1")).err;
    const pid_t second =
        start_tool(concat_args(key_args(kRsa2048), {"--out", destination, b}),
                   with_faults(concat_args(faults, second_unlink.faults())), dir_.file("err2"));
    // The second run ends, or waits to unlink what it took for its own to remove while
    // the first one makes its file there.
    const bool second_removes = second_unlink.reached(second);
    first_unlink.let_go();
    EXPECT_TRUE(first_rename.reached(first)) << "the first run ended before its rename";
    second_unlink.let_go();
    const ChildResult second_result = wait_tool(second, dir_.file("err2"));
    first_rename.let_go();
    const ChildResult first_result = wait_tool(first, dir_.file("err1"));
    EXPECT_FALSE(second_removes) << "the second run took the leftover for its own to remove";
    EXPECT_EQ(first_result.status, 0) << first_result.err;
    EXPECT_EQ(second_result.status, 1);
    EXPECT_EQ(second_result.err, failure(b, temp + " is being written by another run"));
    EXPECT_TRUE(test::read_file(destination) == a_signed) << "the first run's signed APK";
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    if (!c.locks_only_for_writing) {
      EXPECT_FALSE(written.closed_by_a_writer()) << "the leftover was opened for writing";
    }
  }
}

// Whether a thread of process `pid` waits in the open of a FIFO for its other end.
bool waits_at_a_fifo(pid_t pid) {
  std::error_code error;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::ifstream in(it->path() / "wchan");
    std::string where;
    in >> where;
    if (where == "wait_for_partner" || where == "fifo_open") return true;
  }
  return false;
}

// What takes a leftover's place at the temporary name once the run looked at it, right
// before the open that asks for its lock (or, where exclusive locks need a descriptor
// open for writing, the second open, for writing): a FIFO is opened without waiting for
// its other end (the run waited for a writer, or a reader, forever), a link is never
// followed (the file it leads to was opened), and a terminal mounted there in the run's
// mount namespace does not become the terminal of a run without one (what is typed there
// then signals the run). What was opened is not the file looked at, so the name is looked
// at again: the FIFO and the link are removed as leftovers and the run signs; the mount
// point cannot be removed, and that APK fails saying so. The run is held at that removal
// while the test looks at it.
TEST_F(Faults, LeftoverReplacedBeforeItIsOpened) {
  const bool can_mount =
      ::geteuid() == 0 && test::have_command("unshare") && test::have_command("nsenter");
  const std::string input = dir_.file("app.apk");
  make_apk(input, "--align");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::string theirs = dir_.file("theirs");
  enum class Put : uint8_t { Fifo, Link, Terminal };
  struct Case {
    const char* name;
    Put put;
    bool locks_only_for_writing;  // the file system's, as NFS: the open for writing meets it
  };
  const Case kCases[] = {
      {"a FIFO", Put::Fifo, false},
      {"a link to somebody's file", Put::Link, false},
      {"a terminal", Put::Terminal, false},
      {"a FIFO, where locks need a writer", Put::Fifo, true},
      {"a link to somebody's file, where locks need a writer", Put::Link, true},
      {"a terminal, where locks need a writer", Put::Terminal, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.put == Put::Terminal && !can_mount) {
      std::cout << "skipped " << c.name << ": needs root, unshare and nsenter\n";
      continue;
    }
    fs::remove(destination);
    fs::remove(temp);  // a FIFO a run left there would hold the write up
    test::write_file(temp, "half a signed APK");
    test::write_file(theirs, "somebody's file");
    OpenWatch watch(theirs);
    std::optional<Pty> pty;
    if (c.put == Put::Terminal) pty.emplace();
    // Right after the look; where locks need a writer, once the leftover is open for
    // reading, right before its lock is asked (and refused).
    HeldCall looked(dir_, (c.locks_only_for_writing ? "before-flock:" : "lstat:") + temp);
    HeldCall removing(dir_, "before-unlink:" + temp, HeldCall::Order::Second);
    std::vector<std::string> faults = concat_args(looked.faults(), removing.faults());
    if (c.locks_only_for_writing) faults.push_back(kLocksOnlyForWriting);
    ChildOptions options = with_faults(faults);
    options.session = ChildOptions::Session::WithoutTerminal;
    if (c.put == Put::Terminal) options.wrapper = {"/usr/bin/unshare", "-m"};
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {"--out", destination, input}),
                                 options, dir_.file("err"));
    ASSERT_TRUE(looked.reached(pid))
        << "the run never looked at the leftover: " << wait_tool(pid, dir_.file("err")).err;
    const std::string made = dir_.file("made");
    switch (c.put) {
      case Put::Fifo:
        ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
        ASSERT_EQ(::rename(made.c_str(), temp.c_str()), 0);
        break;
      case Put::Link:
        fs::create_symlink(theirs, made);
        ASSERT_EQ(::rename(made.c_str(), temp.c_str()), 0);
        break;
      case Put::Terminal: {
        const test::ProcessResult mounted = test::run_command(
            "nsenter -t " + std::to_string(pid) + " -m mount --bind " +
            test::shell_quote(pty->slave()) + " " + test::shell_quote(temp) + " 2>&1");
        EXPECT_EQ(mounted.status, 0) << mounted.out;
        break;
      }
    }
    looked.let_go();
    bool waited = false;
    watch_child(pid, [&] {
      waited = waited || waits_at_a_fifo(pid);
      return waited || removing.held();
    });
    EXPECT_FALSE(waited) << "the run waits at the FIFO for its other end";
    if (waited) {
      // Both ends at once, so that the run goes on.
      const brelvantix::Fd ends(::open(temp.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      EXPECT_TRUE(removing.reached(pid));
    }
    EXPECT_EQ(controlling_terminal(pid), 0);
    removing.let_go();
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_FALSE(watch.opened()) << "the link was followed";
    EXPECT_EQ(test::read_text(theirs), "somebody's file");
    if (c.put == Put::Terminal) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, failure(input, temp + ": Device or resource busy (os error 16)"));
      EXPECT_FALSE(fs::exists(destination));
      // The mount went with the run's namespace: the leftover is under it, untouched.
      EXPECT_EQ(test::read_text(temp), "half a signed APK");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(destination);
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    }
  }
}

// A temporary name that something takes again each time the run has cleared it (a link
// put there right before each creation), or that is emptied each time right after its
// creation, before its lock (as by another run that takes the new file for a leftover):
// the run tries three times, so a name met so once or twice is made on the next try, and
// one met so at every try fails that APK with what the last try met. Emptied before its
// lock, the name is held by no other run, and the run does not say so: it said "… is
// being written by another run" at the first try.
TEST_F(Faults, TemporaryNameTakenAtEachTry) {
  const std::string input = dir_.file("app.apk");
  make_apk(input, "--align");
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  const std::string theirs = dir_.file("theirs");
  test::write_file(theirs, "somebody's file");
  enum class Met : uint8_t { LinkPutThere, Emptied };
  struct Case {
    const char* name;
    Met met;
    size_t tries;       // how many of the run's tries meet it, from the first
    std::string error;  // empty: signed
  };
  const Case kCases[] = {
      {"a link put there before two tries", Met::LinkPutThere, 2, ""},
      {"a link put there before every try", Met::LinkPutThere, 3,
       temp + ": File exists (os error 17)"},
      {"emptied before the lock of one try", Met::Emptied, 1, ""},
      {"emptied before the lock of two tries", Met::Emptied, 2, ""},
      {"emptied before the lock of every try", Met::Emptied, 3,
       temp + " was replaced while it was written"},
  };
  const HeldCall::Order kOrders[] = {HeldCall::Order::First, HeldCall::Order::Second,
                                     HeldCall::Order::Third};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    fs::remove(temp);
    std::vector<HeldCall> tries;
    std::vector<std::string> faults;
    for (size_t i = 0; i < c.tries; ++i) {
      tries.emplace_back(
          dir_, (c.met == Met::LinkPutThere ? "before-open:" : "before-flock:") + temp, kOrders[i]);
      faults = concat_args(faults, tries.back().faults());
    }
    const pid_t pid = start_tool(concat_args(key_args(kRsa2048), {"--out", destination, input}),
                                 with_faults(faults), dir_.file("err"));
    for (const HeldCall& held : tries) {
      if (!held.reached(pid)) {
        ADD_FAILURE() << "the run ended before this try";
        break;
      }
      if (c.met == Met::LinkPutThere) {
        fs::create_symlink(theirs, temp);
      } else {
        ASSERT_TRUE(fs::remove(temp));
      }
      held.let_go();
    }
    const ChildResult r = wait_tool(pid, dir_.file("err"));
    EXPECT_EQ(test::read_text(theirs), "somebody's file");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      expect_verifies(destination);
      EXPECT_EQ(temp_files_in(dir_.path()), 0u);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, failure(input, c.error));
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_EQ(fs::is_symlink(temp), c.met == Met::LinkPutThere) << "what the last try met stays";
      fs::remove(temp);
    }
  }
}

// Where exclusive locks need a descriptor open for writing (as on NFS), a leftover at
// the temporary name is still told from a live file, and removed: locked exclusively
// through a second open, for writing, where the run may write it; else, where it may
// only read it (another user's), through a shared lock, which another run's exclusive
// lock would refuse. Either read as held failed the APK as "… is being written by
// another run", the leftover kept.
TEST_F(Faults, LeftoversWhereLocksNeedAWriter) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string input = dir_.file("app.apk");
  make_apk(input, "--align");
  const std::vector<std::string> key = own_key_copies(dir_);
  for (const std::string& path : {input, key[1], key[3]}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  struct Case {
    const char* name;
    std::optional<uid_t> user;  // the run's; the leftover is the test's, 0644
  };
  const Case kCases[] = {{"a leftover the run may write", std::nullopt},
                         {"another user's leftover, which the run may only read", kNobody}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.user && ::geteuid() != 0) {
      std::cout << "skipped " << c.name << ": needs root to run as another user\n";
      continue;
    }
    fs::remove(destination);
    test::write_file(temp, "half a signed APK");
    ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);
    ChildOptions options = with_faults({kLocksOnlyForWriting});
    options.user = c.user;
    const ChildResult r =
        run_tool_child(concat_args(key, {"--out", destination, input}), options, dir_.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_verifies(destination);
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// The file a run replaces, held locked at the temporary name from the exchange until it
// is gone, is no leftover to another user's run that may read it but not write, where
// exclusive locks need a descriptor open for writing (as on NFS): the shared lock it asks
// instead is refused by the first run's exclusive one, so it fails at once, and the first
// run signs. Without that shared lock, or its refusal not read as "held", it removed the
// file, made its own in its place and signed over the first run's output, which then
// failed "another file took the place of the signed APK at …".
TEST_F(Faults, ReplacedFileIsNoLeftoverToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // written by both, and by the shim's holds
  const std::string x_source = dir_.file("x-source.apk"), y = dir_.file("y.apk");
  make_apk(x_source, "--so 2 --so-size 300000 --misalign 1");
  make_apk(y, "--align --seed 2");
  const Bytes x_signed = signed_alone(dir_, x_source);
  const std::vector<std::string> key = own_key_copies(dir_);
  for (const std::string& path : {y, key[1], key[3]}) ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string x = dir_.file("x.apk"), destination = dir_.file("o.apk");
  struct Case {
    const char* name;
    std::vector<std::string> first;  // the first run's arguments after the key
    const std::string& target;       // where both runs write
  };
  const Case kCases[] = {
      {"x realigned in place, then --out onto it", {x}, x},
      {"--out over an existing file twice", {"--out", destination, x}, destination},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::write_file(x, test::read_file(x_source));
    test::write_file(destination, "previous");
    for (const std::string& path : {x, destination}) ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string temp =
        dir_.file("." + fs::path(c.target).filename().string() + ".brelvantix-tmp");
    HeldCall exchanged(dir_, "exchange");
    const pid_t first = start_tool(
        concat_args(key, c.first),
        with_faults(concat_args(exchanged.faults(), {kLocksOnlyForWriting})), dir_.file("err1"));
    ASSERT_TRUE(exchanged.reached(first)) << wait_tool(first, dir_.file("err1")).err;
    ChildOptions other_user = with_faults({kLocksOnlyForWriting});
    other_user.user = kNobody;
    const ChildResult second =
        run_tool_child(concat_args(key, {"--out", c.target, y}), other_user, dir_.file("err2"));
    exchanged.let_go();
    const ChildResult first_result = wait_tool(first, dir_.file("err1"));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, failure(y, temp + " is being written by another run"));
    EXPECT_EQ(first_result.status, 0) << first_result.err;
    EXPECT_TRUE(test::read_file(c.target) == x_signed) << "the first run's signed APK";
    EXPECT_EQ(temp_files_in(dir_.path()), 0u);
  }
}

// A run that found a leftover opens it again for writing to lock it (where exclusive
// locks need a descriptor open for writing, as on NFS), and by then the name holds
// another file: the leftover was removed, and another run made its new temporary file
// there, not yet locked. That file is not the one found: its lock is left to its run,
// which signs, and the first run then finds it live and fails. Locked through that open
// whatever it reached, the file was taken from its run, which failed "… is being written
// by another run", and the first run then removed it and signed in its place.
TEST_F(Faults, AnotherRunsFileAtTheLeftoversName) {
  const std::string a = dir_.file("a.apk"), b = dir_.file("b.apk");
  make_apk(a, "--align");
  make_apk(b, "--align --seed 2");
  const Bytes b_signed = signed_alone(dir_, b);
  const std::string destination = dir_.file("o.apk");
  const std::string temp = dir_.file(".o.apk.brelvantix-tmp");
  test::write_file(temp, "half a signed APK");
  // The run that finds the leftover: held at its lock, and at its looks before and after.
  HeldCall finder_lock(dir_, "before-flock:" + temp, HeldCall::Order::First, "-a");
  HeldCall finder_look(dir_, "lstat:" + temp, HeldCall::Order::Second, "-a");
  HeldCall finder_locked(dir_, "lstat:" + temp, HeldCall::Order::Third, "-a");
  // The run that makes its file at the name meanwhile: held before its lock, and its rename.
  HeldCall maker_lock(dir_, "before-flock:" + temp, HeldCall::Order::First, "-b");
  HeldCall maker_rename(dir_, "before-rename:" + destination, HeldCall::Order::Second, "-b");
  const pid_t finder =
      start_tool(concat_args(key_args(kRsa2048), {"--out", destination, a}),
                 with_faults(concat_args(
                     {kLocksOnlyForWriting},
                     concat_args(finder_lock.faults(),
                                 concat_args(finder_look.faults(), finder_locked.faults())))),
                 dir_.file("err-a"));
  ASSERT_TRUE(finder_look.reached(finder)) << wait_tool(finder, dir_.file("err-a")).err;
  finder_look.let_go();
  ASSERT_TRUE(finder_lock.reached(finder)) << wait_tool(finder, dir_.file("err-a")).err;
  ASSERT_TRUE(fs::remove(temp));
  const pid_t maker =
      start_tool(concat_args(key_args(kRsa2048), {"--out", destination, b}),
                 with_faults(concat_args({kLocksOnlyForWriting},
                                         concat_args(maker_lock.faults(), maker_rename.faults()))),
                 dir_.file("err-b"));
  ASSERT_TRUE(maker_lock.reached(maker)) << wait_tool(maker, dir_.file("err-b")).err;
  finder_lock.let_go();
  EXPECT_TRUE(finder_locked.reached(finder)) << "the finder ended before it looked again";
  maker_lock.let_go();
  EXPECT_TRUE(maker_rename.reached(maker)) << "the maker ended before its rename";
  finder_locked.let_go();
  const ChildResult finder_result = wait_tool(finder, dir_.file("err-a"));
  maker_rename.let_go();
  const ChildResult maker_result = wait_tool(maker, dir_.file("err-b"));
  EXPECT_EQ(maker_result.status, 0) << maker_result.err;
  EXPECT_EQ(finder_result.status, 1);
  EXPECT_EQ(finder_result.err, failure(a, temp + " is being written by another run"));
  EXPECT_TRUE(test::read_file(destination) == b_signed) << "the maker's signed APK";
  EXPECT_EQ(temp_files_in(dir_.path()), 0u);
}

}  // namespace
