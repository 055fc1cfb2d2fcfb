// The command line: parsing, option checks, the output plan, the whole run with stand-ins
// for key loading and signing, and the built binary's answers to -h, bad options and bad
// arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_util.h"
#include "cli.h"
#include "cores.h"
#include "job.h"
#include "signing_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

// The usage text line by line, as the tool must print it.
// clang-format off
const char* const kUsageLines[] = {
    "brelvantix — fast APK signer (APK Signature Scheme v2 + v3)",
    "",
    "USAGE:",
    "    brelvantix [sign] (--key <key> --cert <cert> | --ks <keystore> --ks-pass <src>) [OPTIONS] <apk>...",
    "",
    "KEY MATERIAL:",
    "    --key <file>                  Private key: PKCS#8 DER/PEM (RSA or EC P-256), PKCS#1 RSA, SEC1 EC",
    "    --cert <file>                 X.509 certificate (chain), PEM or DER",
    "    --ks <file>                   Keystore: JKS, or PKCS#12 with PBES2/AES (JDK 12+ keytool, OpenSSL 3)",
    "    --ks-pass <src>               Keystore password: pass:<pw> | env:<VAR> | file:<path> | stdin",
    "    --ks-key-alias <alias>        Key alias (optional when the store has exactly one key)",
    "    --key-pass <src>              Key password (default: same as --ks-pass)",
    "    --ks-type <type>              JKS or PKCS12 (the format is detected from the file either way)",
    "",
    "OUTPUT:",
    "    (none)                        Sign every input in place (only the tail of the file is rewritten)",
    "    --out <file>                  Write the signed APK here (single input only)",
    "    --out-dir <dir>               Write <dir>/<input file name> for every input",
    "",
    "OPTIONS:",
    "    --zipalign [true|false|always] Default true: check 4-byte alignment of stored entries and page",
    "                                  alignment of .so files; rewrite the entries only if misaligned.",
    "                                  `always` rewrites unconditionally (apksigner-style normalisation)",
    "    --lib-page-size <KiB>         Page size for .so alignment, default 16 (zipalign -P 16); 0 = off",
    "    --v2-signing-enabled [bool]   Default true",
    "    --v3-signing-enabled [bool]   Default true",
    "    --v1-signing-enabled [bool]   Default false. `true` is NOT IMPLEMENTED and exits with an error",
    "    --min-sdk-version <n>         Accepted for apksigner compatibility; unused by v2/v3 signing",
    "    --jobs <n>, -j <n>            APKs signed concurrently (default: min(inputs, physical cores))",
    "    --threads <n>                 Digest threads per APK (default: physical cores / jobs)",
    "    --timing                      Print per-phase timings to stderr",
    "    -h, --help                    This text",
};
// clang-format on

std::string expected_usage() {
  std::string text;
  for (const char* line : kUsageLines) text += std::string(line) + "\n";
  return text;
}

const std::string kV1Refusal =
    "v1 (JAR) signing is not implemented. Run with --v1-signing-enabled false (the default). "
    "v1 is only consulted by devices below API 24; see KNOWLEDGE.md \xc2\xa7"
    "6.1";

// A compact picture of everything a parse sets, for one-line table rows.
std::string describe(const CommandLine& cl) {
  std::string out = "in=[";
  for (size_t i = 0; i < cl.inputs.size(); ++i) out += (i ? "," : "") + cl.inputs[i];
  out += "]";
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out += fmt::format(" {}={}", name, *v);
  };
  text("key", cl.key);
  text("cert", cl.cert);
  text("ks", cl.ks);
  text("ks-pass", cl.ks_pass);
  text("alias", cl.ks_key_alias);
  text("key-pass", cl.key_pass);
  text("out", cl.out);
  text("out-dir", cl.out_dir);
  if (cl.jobs) out += fmt::format(" jobs={}", *cl.jobs);
  if (cl.threads) out += fmt::format(" threads={}", *cl.threads);
  if (cl.v1) out += " v1";
  if (!cl.options.v2) out += " no-v2";
  if (!cl.options.v3) out += " no-v3";
  if (cl.options.timing) out += " timing";
  if (cl.options.lib_page_size != 16384) out += fmt::format(" page={}", cl.options.lib_page_size);
  if (cl.options.zipalign == ZipalignMode::Off) out += " zipalign=off";
  if (cl.options.zipalign == ZipalignMode::Always) out += " zipalign=always";
  if (cl.help) out += " help";
  return out;
}

TEST(Cli, UsageText) {
  EXPECT_EQ(USAGE, expected_usage());
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 32);
}

TEST(Cli, Parse) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;  // describe() of the result, or the error message
    bool error = false;
  };
  const std::string unknown = "unknown option {}\n\n" + expected_usage();
  const Case kCases[] = {
      {{}, "in=[]"},
      {{"sign", "a.apk"}, "in=[a.apk]"},
      {{"sign", "sign", "a.apk"}, "in=[sign,a.apk]"},
      {{"a.apk", "sign"}, "in=[a.apk,sign]"},
      {{""}, "in=[]"},  // one empty input: see below
      {{"--out", "--timing", "a.apk"}, "in=[a.apk] out=--timing"},
      {{"--key", "-h", "--cert", "--key", "x"}, "in=[x] key=-h cert=--key"},
      {{"--zipalign", "a.apk"}, "in=[a.apk]"},
      {{"--zipalign", "TRUE", "a.apk"}, "in=[TRUE,a.apk]"},
      {{"--zipalign", "false", "a"}, "in=[a] zipalign=off"},
      {{"--zipalign", "always", "a"}, "in=[a] zipalign=always"},
      {{"--zipalign", "always", "--zipalign", "true", "a"}, "in=[a]"},
      {{"a", "--zipalign"}, "in=[a]"},
      {{"--v2-signing-enabled", "0", "a.apk"}, "in=[0,a.apk]"},
      {{"--v2-signing-enabled", "false", "a.apk"}, "in=[a.apk] no-v2"},
      {{"--v3-signing-enabled", "false", "--v3-signing-enabled", "a"}, "in=[a]"},
      {{"--v3-signing-enabled", "false", "a"}, "in=[a] no-v3"},
      {{"--v1-signing-enabled"}, "in=[] v1"},
      {{"--v1-signing-enabled", "a.apk"}, "in=[a.apk] v1"},
      {{"--v1-signing-enabled", "true", "--v1-signing-enabled", "false"}, "in=[]"},
      {{"--jobs", "+4", "-j", "007"}, "in=[] jobs=7"},
      {{"--threads", "18446744073709551615"}, "in=[] threads=18446744073709551615"},
      {{"--lib-page-size", "0"}, "in=[] page=0"},
      {{"--lib-page-size", "1"}, "in=[] page=1024"},
      {{"--lib-page-size", "+64"}, "in=[] page=65536"},
      {{"--lib-page-size", "16"}, "in=[]"},
      {{"--ks-type", "Pkcs12", "--ks-type", "jKs"}, "in=[]"},
      {{"--min-sdk-version", "21"}, "in=[]"},
      {{"--out", "a.apk", "--out", "b.apk", "x.apk"}, "in=[x.apk] out=b.apk"},
      {{"--ks", "s", "--ks-pass", "pass:x", "--ks-key-alias", "k", "--key-pass", "env:P"},
       "in=[] ks=s ks-pass=pass:x alias=k key-pass=env:P"},
      {{"--out-dir", "", "--timing"}, "in=[] out-dir= timing"},
      {{"-h", "--bogus"}, "in=[] help"},
      {{"a", "--help", "--jobs", "0"}, "in=[a] help"},
      {{"-"}, "unknown option -\n\n", true},
      {{"--"}, "unknown option --\n\n", true},
      {{"a", "-x"}, "unknown option -x\n\n", true},
      {{"--jobs=4"}, "unknown option --jobs=4\n\n", true},
      {{"--bogus", "-h"}, "unknown option --bogus\n\n", true},
      {{"--Key", "k"}, "unknown option --Key\n\n", true},
      {{"a", "--key"}, "--key requires a value", true},
      {{"-j"}, "-j requires a value", true},
      {{"--ks-type"}, "--ks-type requires a value", true},
      {{"--lib-page-size"}, "--lib-page-size requires a value", true},
      {{"--jobs", "0", "--bogus"}, "--jobs must be a positive number", true},
      {{"--jobs", "-1"}, "--jobs must be a positive number", true},
      {{"--jobs", "4x"}, "--jobs must be a positive number", true},
      {{"--jobs", "+"}, "--jobs must be a positive number", true},
      {{"--jobs", "++4"}, "--jobs must be a positive number", true},
      {{"--jobs", " 4"}, "--jobs must be a positive number", true},
      {{"--jobs", ""}, "--jobs must be a positive number", true},
      {{"--jobs", "18446744073709551616"}, "--jobs must be a positive number", true},
      {{"-j", "0"}, "-j must be a positive number", true},
      {{"--threads", "0"}, "--threads must be a positive number", true},
      {{"--lib-page-size", "3"},
       "--lib-page-size must be 0 or a power of two up to 64 (KiB)",
       true},
      {{"--lib-page-size", "48"},
       "--lib-page-size must be 0 or a power of two up to 64 (KiB)",
       true},
      {{"--lib-page-size", "128"},
       "--lib-page-size must be 0 or a power of two up to 64 (KiB)",
       true},
      {{"--lib-page-size", "4294967296"},
       "--lib-page-size must be a number of KiB (0, 4, 16, 64)",
       true},
      {{"--lib-page-size", "16k"}, "--lib-page-size must be a number of KiB (0, 4, 16, 64)", true},
      {{"--lib-page-size", "-16"}, "--lib-page-size must be a number of KiB (0, 4, 16, 64)", true},
      {{"--ks-type", "pkcs#12"},
       "--ks-type pkcs#12: only JKS and PKCS12 keystores are supported",
       true},
      {{"--ks-type", "jceks"},
       "--ks-type jceks: only JKS and PKCS12 keystores are supported",
       true},
      {{"--min-sdk-version", "x"}, "--min-sdk-version must be a number", true},
      {{"--min-sdk-version", "4294967296"}, "--min-sdk-version must be a number", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    auto parsed = parse_command_line(c.args);
    if (!c.error) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      if (c.args.size() == 1 && c.args[0].empty()) {
        EXPECT_EQ(parsed.value().inputs, std::vector<std::string>{""});
      } else {
        EXPECT_EQ(describe(parsed.value()), c.expected);
      }
    } else {
      ASSERT_FALSE(parsed.ok()) << describe(parsed.value());
      std::string expected = c.expected;
      if (expected.starts_with("unknown option")) expected += expected_usage();
      EXPECT_EQ(parsed.error().message, expected);
    }
  }
}

TEST(Cli, Utf8) {
  char prog[] = "brelvantix", good[] = "a.apk", bad[] = "b\xff.apk";
  char* argv[] = {prog, good, bad, nullptr};
  auto args = arguments_as_text(3, argv);
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message, "argument 2 is not valid UTF-8");
  auto ok = arguments_as_text(2, argv);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (std::vector<std::string>{"brelvantix", "a.apk"}));
}

TEST(Cli, Checks) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: passes
  };
  const std::string missing = "missing input APK\n\n" + expected_usage();
  const Case kCases[] = {
      {{}, missing.c_str()},
      {{"--key", "k", "--ks", "s", "--timing"}, missing.c_str()},
      {{"a"}, "key material required: --key <file> --cert <file>, or --ks <keystore>"},
      {{"a", "--ks-pass", "pass:x"},
       "key material required: --key <file> --cert <file>, or --ks <keystore>"},
      {{"a", "--key", "k"}, "--key and --cert must be given together"},
      {{"a", "--cert", "c"}, "--key and --cert must be given together"},
      {{"a", "--key", "k", "--ks", "s"}, "use either --key/--cert or --ks, not both"},
      {{"a", "--cert", "c", "--ks", "s"}, "use either --key/--cert or --ks, not both"},
      {{"a", "--key", "k", "--cert", "c", "--ks", "s"},
       "use either --key/--cert or --ks, not both"},
      {{"a", "b", "--key", "k", "--cert", "c", "--out", "o"},
       "--out works with a single input; use --out-dir for several APKs"},
      {{"a", "b", "--key", "k", "--cert", "c", "--out", "o", "--out-dir", "d"},
       "--out works with a single input; use --out-dir for several APKs"},
      {{"a", "--key", "k", "--cert", "c", "--out", "o", "--out-dir", "d"},
       "--out and --out-dir are mutually exclusive"},
      {{"a", "--key", "k", "--cert", "c", "--v1-signing-enabled"}, kV1Refusal.c_str()},
      {{"a", "--key", "k", "--cert", "c", "--v1-signing-enabled", "--v2-signing-enabled", "false",
        "--v3-signing-enabled", "false"},
       kV1Refusal.c_str()},
      {{"a", "--key", "k", "--cert", "c", "--v2-signing-enabled", "false", "--v3-signing-enabled",
        "false"},
       "nothing to do: both --v2-signing-enabled and --v3-signing-enabled are false"},
      {{"a", "--key", "k", "--cert", "c", "--v2-signing-enabled", "false"}, nullptr},
      {{"a", "--key", "k", "--cert", "c", "--out", "o"}, nullptr},
  };
  EXPECT_EQ(kV1Refusal.size(), 156u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    auto parsed = parse_command_line(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    auto checked = check_command_line(parsed.value());
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(Cli, KeySourceAndOptions) {
  auto parsed = parse_command_line({"a", "--key", "k.pem", "--cert", "c.pem", "--ks-pass", "pass:x",
                                    "--key-pass", "stdin", "--zipalign", "always",
                                    "--lib-page-size", "4", "--v3-signing-enabled", "false"});
  ASSERT_TRUE(parsed.ok());
  auto checked = check_command_line(parsed.value());
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  const auto* files = std::get_if<KeySourceFiles>(&checked.value().key_source);
  ASSERT_NE(files, nullptr);  // the keystore options are ignored next to --key/--cert
  EXPECT_EQ(files->key_path, "k.pem");
  EXPECT_EQ(files->cert_path, "c.pem");
  const JobOptions& options = checked.value().options;
  EXPECT_EQ(options.lib_page_size, 4096u);
  EXPECT_EQ(options.zipalign, ZipalignMode::Always);
  EXPECT_TRUE(options.v2);
  EXPECT_FALSE(options.v3);
  EXPECT_FALSE(options.timing);

  parsed = parse_command_line({"--ks", "s.p12", "--key-pass", "env:K", "a"});
  ASSERT_TRUE(parsed.ok());
  checked = check_command_line(parsed.value());
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  const auto* keystore = std::get_if<KeySourceKeystore>(&checked.value().key_source);
  ASSERT_NE(keystore, nullptr);
  EXPECT_EQ(keystore->path, "s.p12");
  EXPECT_FALSE(keystore->store_pass.has_value());
  EXPECT_FALSE(keystore->alias.has_value());
  EXPECT_EQ(keystore->key_pass, std::optional<std::string>("env:K"));
}

TEST(Cli, PathFileName) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: none
  };
  const Case kCases[] = {
      {"a.apk", "a.apk"},     {"dir/a.apk", "a.apk"}, {"/x/y/a.apk", "a.apk"}, {"dir/", "dir"},
      {"dir//", "dir"},       {"dir/.", "dir"},       {"dir/./", "dir"},       {"./a.apk", "a.apk"},
      {"../a.apk", "a.apk"},  {"a//b", "b"},          {"", nullptr},           {"/", nullptr},
      {"//", nullptr},        {".", nullptr},         {"./", nullptr},         {"./.", nullptr},
      {"..", nullptr},        {"a/..", nullptr},      {"a/../", nullptr},      {"...", "..."},
      {".hidden", ".hidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto name = path_file_name(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value()) << *name;
    } else {
      EXPECT_EQ(name, std::optional<std::string>(c.name));
    }
  }
}

// Parses `args` and plans their outputs; the destinations as typed.
Result<std::vector<std::optional<std::string>>> plan(std::vector<std::string> args) {
  auto parsed = parse_command_line(args);
  CHECK(parsed.ok());
  auto planned = plan_outputs(parsed.value().inputs, output_request(parsed.value()));
  if (!planned.ok()) return planned.error();
  std::vector<std::optional<std::string>> typed;
  for (const std::optional<PlannedOutput>& output : planned.value().outputs) {
    typed.push_back(output ? std::optional<std::string>(output->path) : std::nullopt);
  }
  return typed;
}

using Outputs = std::vector<std::optional<std::string>>;

// One planned run: the outputs it gives, or its exact error (when `error` is not empty).
struct PlanCase {
  std::vector<std::string> args;
  Outputs outputs;
  std::string error;
};

void check_plans(std::span<const PlanCase> cases) {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    auto outputs = plan(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(outputs.ok()) << outputs.error().message;
      EXPECT_EQ(outputs.value(), c.outputs);
    } else {
      ASSERT_FALSE(outputs.ok());
      EXPECT_EQ(outputs.error().message, c.error);
    }
  }
}

TEST(Cli, PlanInPlaceAndOut) {
  test::TempDir dir;
  const std::string d = dir.path();
  test::write_file(d + "/x.apk", "x");
  test::write_file(d + "/y.apk", "y");
  ::mkdir((d + "/sub").c_str(), 0777);
  ASSERT_EQ(::symlink((d + "/x.apk").c_str(), (d + "/link.apk").c_str()), 0);
  // Another name of x: replacing it leaves x as it is, so it is a destination of its own.
  ASSERT_EQ(::link((d + "/x.apk").c_str(), (d + "/hard.apk").c_str()), 0);
  const std::string x = d + "/x.apk";
  const PlanCase kCases[] = {
      {{x, "--out", d + "/hard.apk"}, {d + "/hard.apk"}, ""},
      {{x, d + "/y.apk"}, {std::nullopt, std::nullopt}, ""},
      {{x, "--out", x}, {std::nullopt}, ""},
      {{x, "--out", d + "/./x.apk"}, {std::nullopt}, ""},
      {{x, "--out", d + "/sub/../x.apk"}, {std::nullopt}, ""},
      {{x, "--out", d + "/link.apk"}, {std::nullopt}, ""},
      {{d + "/link.apk", "--out", x}, {std::nullopt}, ""},
      {{x, "--out", d + "/new.apk"}, {d + "/new.apk"}, ""},
      {{x, "--out", d + "/y.apk"}, {d + "/y.apk"}, ""},
      {{d + "/missing.apk", "--out", d + "/missing.apk"}, {d + "/missing.apk"}, ""},
      {{x, d + "/./x.apk"}, {}, fmt::format("{} and {}/./x.apk are the same file", x, d)},
      {{d + "/y.apk", x, d + "/link.apk"},
       {},
       fmt::format("{} and {}/link.apk are the same file", x, d)},
      {{d + "/missing.apk", d + "/missing.apk"}, {std::nullopt, std::nullopt}, ""},
  };
  check_plans(kCases);
}

TEST(Cli, PlanOutDir) {
  test::TempDir dir;
  const std::string d = dir.path();
  for (const char* sub : {"/a", "/b"}) ::mkdir((d + sub).c_str(), 0777);
  for (const char* file : {"/a/x.apk", "/b/x.apk", "/b/X.apk", "/plain"}) {
    test::write_file(d + file, "z");
  }
  ASSERT_EQ(::symlink("x.apk", (d + "/a/link.apk").c_str()), 0);
  const PlanCase kCases[] = {
      {{d + "/a/x.apk", d + "/b/X.apk", "--out-dir", d + "/out"},
       {d + "/out/x.apk", d + "/out/X.apk"},
       ""},
      {{d + "/a/x.apk", "--out-dir", d + "/out/"}, {d + "/out/x.apk"}, ""},
      {{d + "/a/x.apk", "--out-dir", d + "/deep/er/dir"}, {d + "/deep/er/dir/x.apk"}, ""},
      {{d + "/a/x.apk", d + "/b/X.apk", "--out-dir", d + "/a"}, {std::nullopt, d + "/a/X.apk"}, ""},
      {{d + "/a/x.apk", "--out-dir", d + "/a/."}, {std::nullopt}, ""},
      {{d + "/a/.", "--out-dir", d + "/out"}, {d + "/out/a"}, ""},
      {{d + "/a/x.apk", d + "/b/x.apk", "--out-dir", d + "/out"},
       {},
       fmt::format("two inputs would both be written to {}/out/x.apk", d)},
      {{d + "/a/x.apk", d + "/b/x.apk", "--out-dir", d + "/out/"},
       {},
       fmt::format("two inputs would both be written to {}/out/x.apk", d)},
      // Both stay where they are, and are one file.
      {{d + "/a/x.apk", d + "/a/link.apk", "--out-dir", d + "/a"},
       {},
       fmt::format("{0}/a/x.apk and {0}/a/link.apk are the same file", d)},
      {{d + "/a/x.apk", "..", "--out-dir", d + "/out"}, {}, "..: not a file name"},
      {{"/", "--out-dir", d + "/out"}, {}, "/: not a file name"},
      {{"", "--out-dir", d + "/out"}, {}, ": not a file name"},
      {{d + "/a/x.apk", "--out-dir", d + "/plain"},
       {},
       fmt::format("{}/plain: File exists (os error 17)", d)},
      {{d + "/a/x.apk", "--out-dir", d + "/plain/sub"},
       {},
       fmt::format("{}/plain/sub: Not a directory (os error 20)", d)},
  };
  check_plans(kCases);
  // Created before the inputs were looked at, with 0777 less the umask.
  struct stat st;
  ASSERT_EQ(::stat((d + "/deep/er").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST(Cli, PlanEmptyOutDirGivesBareNames) {
  test::TempDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  test::write_file("x.apk", "x");
  auto outputs = plan({"sub/x.apk", "y.apk", "--out-dir", ""});
  auto in_place = plan({"./x.apk", "--out-dir", ""});
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  EXPECT_EQ(outputs.value(), (Outputs{"x.apk", "y.apk"}));
  ASSERT_TRUE(in_place.ok()) << in_place.error().message;
  EXPECT_EQ(in_place.value(), (Outputs{std::nullopt}));
}

// ---- The whole run, with stand-ins for key loading and signing ----

struct Captured {
  Status status = Unit{};
  std::string usage;
  std::string report;
};

std::string drain(std::FILE* stream, char*& buffer, size_t& size) {
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

using LoadKey = std::function<void(KeyCell&, const KeySource&, const KeyLoadInputs&)>;

Captured run_captured(const std::vector<std::string>& args, LoadKey load_key,
                      std::function<void(const JobContext&, size_t)> job, size_t cores = 8) {
  char *usage_buffer = nullptr, *report_buffer = nullptr;
  size_t usage_size = 0, report_size = 0;
  std::FILE* usage = ::open_memstream(&usage_buffer, &usage_size);
  std::FILE* report = ::open_memstream(&report_buffer, &report_size);
  CHECK(usage != nullptr && report != nullptr);
  std::vector<std::string> full = {"brelvantix"};
  full.insert(full.end(), args.begin(), args.end());
  Captured captured;
  captured.status =
      run(full, Unit{},
          RunHooks{std::move(load_key), std::move(job), [cores] { return cores; }, usage, report});
  captured.usage = drain(usage, usage_buffer, usage_size);
  captured.report = drain(report, report_buffer, report_size);
  return captured;
}

// The summary's wall time as "W", after checking that it has three decimals.
std::string mask_wall(std::string report) {
  const size_t at = report.rfind("| wall ");
  if (at == std::string::npos) return report;
  const size_t start = at + 7, end = report.find(" ms\n", start);
  if (end == std::string::npos) return report;
  const std::string number = report.substr(start, end - start);
  const size_t dot = number.find('.');
  if (dot == std::string::npos || number.size() - dot != 4 || dot == 0 ||
      number.find_first_not_of("0123456789.") != std::string::npos) {
    return report;
  }
  return report.replace(start, end - start, "W");
}

void good_key(KeyCell& cell, const KeySource&, const KeyLoadInputs&) {
  cell.key.set(KeyMaterial{});
  cell.load_time.set(std::chrono::microseconds(1500));
}

void bad_key(KeyCell& cell, const KeySource&, const KeyLoadInputs&) {
  cell.key.set(Error{"k.pem: no private key found"});
  cell.load_time.set(std::chrono::microseconds(1));
}

// Inputs whose name starts with "bad" fail; the rest report their own name.
void fake_job(const JobContext& context, size_t index) {
  const std::string& input = context.inputs[index];
  if (input.starts_with("bad")) {
    context.results.push(JobResult{index, true, "broken " + input});
  } else {
    context.results.push(JobResult{index, false, context.options.timing ? input + " ok\n" : ""});
  }
}

TEST(Cli, RunReport) {
  test::TempDir dir;
  const std::string out_dir = dir.path() + "/out";
  struct Case {
    std::vector<std::string> args;
    size_t cores;
    std::string report;  // "wall" numbers replaced by W
    std::string error;   // empty: success
  };
  const Case kCases[] = {
      {{"a", "b", "--key", "k", "--cert", "c"}, 8, "", ""},
      {{"a", "--key", "k", "--cert", "c", "--timing", "--jobs", "8"},
       8,
       "a ok\nbrelvantix: 1 APK(s), 0 failed | keys 1.500 ms | 1 job(s) \xc3\x97 8 thread(s) | "
       "wall W ms\n",
       ""},
      {{"a", "bad1", "c", "bad2", "e", "--key", "k", "--cert", "c", "--timing"},
       4,
       "a ok\nbrelvantix: error: bad1: broken bad1\nc ok\nbrelvantix: error: bad2: broken bad2\n"
       "e ok\nbrelvantix: 5 APK(s), 2 failed | keys 1.500 ms | 4 job(s) \xc3\x97 1 thread(s) | "
       "wall W ms\n",
       "2 of 5 APK(s) failed"},
      {{"a", "b", "c", "--key", "k", "--cert", "c", "--timing", "--out-dir", out_dir},
       8,
       "a ok\nb ok\nc ok\nbrelvantix: 3 APK(s), 0 failed | keys 1.500 ms | 3 job(s) \xc3\x97 2 "
       "thread(s) | wall W ms\n",
       ""},
      {{"a", "b", "--key", "k", "--cert", "c", "--timing", "--threads", "16", "-j", "1"},
       4,
       "a ok\nb ok\nbrelvantix: 2 APK(s), 0 failed | keys 1.500 ms | 1 job(s) \xc3\x97 16 "
       "thread(s) | wall W ms\n",
       ""},
      {{"bad", "--key", "k", "--cert", "c"},
       8,
       "brelvantix: error: bad: broken bad\n",
       "1 of 1 APK(s) failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Captured r = run_captured(c.args, good_key, fake_job, c.cores);
    EXPECT_EQ(mask_wall(r.report), c.report);
    EXPECT_EQ(r.usage, "");
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message;
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message, c.error);
    }
  }
}

TEST(Cli, RunHelpAndEarlyErrors) {
  int loads = 0, jobs = 0;
  auto count_load = [&](KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs) {
    ++loads;
    good_key(cell, source, inputs);
  };
  auto count_job = [&](const JobContext& context, size_t i) {
    ++jobs;
    fake_job(context, i);
  };
  Captured help = run_captured({"a", "--key", "k", "--help"}, count_load, count_job);
  EXPECT_TRUE(help.status.ok());
  EXPECT_EQ(help.usage, expected_usage());
  EXPECT_EQ(help.report, "");
  Captured bad = run_captured({"a", "--key", "k"}, count_load, count_job);
  ASSERT_FALSE(bad.status.ok());
  EXPECT_EQ(bad.status.error().message, "--key and --cert must be given together");
  EXPECT_EQ(loads + jobs, 0);
}

// What the loader was handed instead of reading the keystore itself: "none", the
// file's bytes as hex, or "error: " and the message.
std::string describe_handed(const KeyLoadInputs& inputs) {
  if (!inputs.keystore_file) return "none";
  if (!inputs.keystore_file->ok()) return "error: " + inputs.keystore_file->error().message;
  return test::to_hex(inputs.keystore_file->value());
}

TEST(Cli, RunKeyFailureOnMainThread) {
  test::TempDir dir;
  const std::string jks = dir.file("store.jks");
  test::write_file(jks, std::string("\xfe\xed\xfe\xed\x00\x00\x00\x02", 8));
  struct Case {
    std::vector<std::string> args;
    std::string handed;  // describe_handed of what the loader got
  };
  const Case kCases[] = {
      {{"a", "b", "--key", "k.pem", "--cert", "c.pem", "--timing"}, "none"},
      // Without --ks-pass nothing is read: the loader reports that first.
      {{"a", "b", "--ks", jks, "--timing"}, "none"},
      {{"a", "b", "--ks", dir.file("missing.p12"), "--timing"}, "none"},
      {{"a", "b", "--ks", dir.path(), "--timing"}, "none"},
      {{"a", "b", "--ks", jks, "--ks-pass", "pass:x", "--timing"}, "feedfeed00000002"},
      {{"a", "b", "--ks", dir.file("missing.p12"), "--ks-pass", "pass:x", "--timing"},
       "error: No such file or directory (os error 2)"},
      {{"a", "b", "--ks", dir.path(), "--ks-pass", "pass:x", "--timing"},  // opens, unreadable
       "error: Is a directory (os error 21)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    std::atomic<int> jobs{0};
    std::thread::id loader;
    std::string handed;
    size_t decrypt_workers = 0;
    Captured r = run_captured(
        c.args,
        [&](KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs) {
          loader = std::this_thread::get_id();
          handed = describe_handed(inputs);
          decrypt_workers = inputs.decrypt_workers;
          bad_key(cell, source, inputs);
        },
        [&](const JobContext& context, size_t i) {
          ++jobs;
          fake_job(context, i);
        });
    EXPECT_EQ(loader, std::this_thread::get_id());
    EXPECT_EQ(handed, c.handed);
    // A keystore's decryptions may use every processor this process may use.
    if (std::find(c.args.begin(), c.args.end(), "--ks") != c.args.end()) {
      EXPECT_EQ(decrypt_workers, count_available_cpus());
    }
    EXPECT_EQ(jobs.load(), 0);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message, "k.pem: no private key found");
    EXPECT_EQ(r.report, "");
  }
}

// A latch that gives up after a long while, so a broken driver fails instead of hanging.
class Flag {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

TEST(Cli, RunPkcs12LoadsBesideTheJobs) {
  test::TempDir dir;
  const std::string p12 = dir.file("store.p12");
  test::write_file(p12, std::string("\x30\x82\x01\x00\x02\x01\x03", 7));
  for (bool key_ok : {true, false}) {
    SCOPED_TRACE(key_ok ? "key loads" : "key fails");
    Flag job_started;
    bool saw_job = false;
    std::thread::id loader;
    std::string handed;
    Captured r = run_captured(
        {"a", "b", "c", "--ks", p12, "--ks-pass", "pass:x", "--timing"},
        [&](KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs) {
          loader = std::this_thread::get_id();
          handed = describe_handed(inputs);  // the bytes the run read to decide
          saw_job = job_started.wait();      // the jobs must not wait for the key to start
          key_ok ? good_key(cell, source, inputs) : bad_key(cell, source, inputs);
        },
        [&](const JobContext& context, size_t i) {
          job_started.raise();
          context.key_cell.key.wait();  // as a real job does before signing
          fake_job(context, i);
        });
    EXPECT_TRUE(saw_job);
    EXPECT_NE(loader, std::this_thread::get_id());
    EXPECT_EQ(handed, "30820100020103");
    if (key_ok) {
      EXPECT_TRUE(r.status.ok());
      EXPECT_TRUE(r.report.starts_with("a ok\nb ok\nc ok\nbrelvantix: 3 APK(s), 0 failed"))
          << r.report;
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message, "k.pem: no private key found");
      EXPECT_EQ(r.report, "");  // the jobs' results are not shown
    }
  }
}

TEST(Cli, RunHandsTheJobsThePlan) {
  test::TempDir dir;
  const std::string out = dir.file("signed.apk");
  std::optional<std::string> seen_output;
  JobOptions seen_options;
  size_t seen_threads = 0;
  Captured r =
      run_captured({"in.apk", "--key", "k", "--cert", "c", "--out", out, "--zipalign", "always",
                    "--lib-page-size", "4", "--v2-signing-enabled", "false", "--threads", "3"},
                   good_key, [&](const JobContext& context, size_t i) {
                     if (context.plan.outputs.at(i)) seen_output = context.plan.outputs.at(i)->path;
                     seen_options = context.options;
                     seen_threads = context.threads();
                     fake_job(context, i);
                   });
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(seen_output, std::optional<std::string>(out));
  EXPECT_EQ(seen_options.zipalign, ZipalignMode::Always);
  EXPECT_EQ(seen_options.lib_page_size, 4096u);
  EXPECT_FALSE(seen_options.v2);
  EXPECT_TRUE(seen_options.v3);
  EXPECT_EQ(seen_threads, 3u);
}

// ---- The built binary ----

// The arguments of a run, for a trace.
std::string joined(const std::vector<std::string>& args) {
  return fmt::format("args: {}", fmt::join(args, " "));
}

TEST(Cli, BinaryHelp) {
  const std::vector<std::string> kRuns[] = {
      {"-h"}, {"--help"}, {"-h", "--bogus"}, {"sign", "a.apk", "--help", "--jobs", "0"}};
  for (const std::vector<std::string>& args : kRuns) {
    SCOPED_TRACE(joined(args));
    auto r = child_test::run_tool_child(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_usage());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, BinaryErrors) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"--bogus", "-h"},
       "brelvantix: error: unknown option --bogus\n\n" + expected_usage() + "\n"},
      {{}, "brelvantix: error: missing input APK\n\n" + expected_usage() + "\n"},
      {{"a.apk", "\xff", "--bogus"}, "brelvantix: error: argument 2 is not valid UTF-8\n"},
      {{"--jobs", "0", "a.apk"}, "brelvantix: error: --jobs must be a positive number\n"},
      {{"a.apk", "--key", "k.pem", "--cert", "c.pem", "--v1-signing-enabled", "true"},
       "brelvantix: error: " + kV1Refusal + "\n"},
      {{"..", "--key", "k", "--cert", "c", "--out-dir", dir.path() + "/out"},
       "brelvantix: error: ..: not a file name\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    auto r = child_test::run_tool_child(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, BinaryKeyFailureIsTheOnlyOutput) {
  test::TempDir dir;
  const std::string store = dir.file("missing.p12");
  test::write_file(dir.file("a.apk"), "not signed");
  auto r = child_test::run_tool_child(
      {dir.file("a.apk"), "--ks", store, "--ks-pass", "pass:x", "--timing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "brelvantix: error: " + store + ": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // no APK lines, no summary
  EXPECT_EQ(test::read_text(dir.file("a.apk")), "not signed");
}

// A pipe holding `bytes`, its writing end already closed, as `<(cat file)` hands one to
// a command: the tool inherits the reading end and opens it by path().
class FilledPipe {
 public:
  explicit FilledPipe(const test::Bytes& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // Within the pipe's buffer, so the write completes before anybody reads.
    if (bytes.size() > 65536 ||
        ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  ~FilledPipe() { ::close(read_fd_); }
  std::string path() const { return "/dev/fd/" + std::to_string(read_fd_); }

 private:
  int read_fd_ = -1;
};

// A keystore given through a pipe is read once, so the loader sees all of it.
TEST(Cli, BinaryKeystoreThroughAPipe) {
  for (const char* tool : {"python3", "openssl", "keytool"}) {
    if (!test::have_command(tool)) GTEST_SKIP() << tool << " is needed";
  }
  test::TempDir dir;
  const std::string p12 = dir.file("store.p12"), jks = dir.file("store.jks");
  auto made =
      test::run_command("openssl pkcs12 -export -inkey " +
                        test::shell_quote(test::data_path("signing/ec256.key.pem")) + " -in " +
                        test::shell_quote(test::data_path("signing/ec256.cert.pem")) +
                        " -name signer -passout pass:android -out " + test::shell_quote(p12));
  ASSERT_EQ(made.status, 0) << made.err;
  made =
      test::run_command("keytool -importkeystore -noprompt -srckeystore " + test::shell_quote(p12) +
                        " -srcstoretype PKCS12 -srcstorepass android -destkeystore " +
                        test::shell_quote(jks) + " -deststoretype JKS -deststorepass android");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const test::Bytes p12_bytes = test::read_file(p12), jks_bytes = test::read_file(jks);
  ASSERT_EQ(p12_bytes.at(0), 0x30);
  ASSERT_EQ(test::to_hex(std::span(jks_bytes).first(4)), "feedfeed");
  const std::string input = dir.file("in.apk");
  signing_test::make_apk(input, "--align");
  const test::Bytes input_bytes = test::read_file(input);

  struct Case {
    const char* name;
    const std::string& store;
    bool on_stdin;  // --ks /dev/stdin with the store as standard input, else a pipe
  };
  const Case kCases[] = {
      {"pkcs12, a pipe", p12, false},
      {"pkcs12, standard input", p12, true},
      {"jks, a pipe", jks, false},
      {"jks, standard input", jks, true},
  };
  const bool verifier = test::have_command("apksigner");
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.file("out" + std::to_string(n++) + ".apk");
    child_test::ChildOptions options;
    std::optional<FilledPipe> pipe;
    std::string keystore = "/dev/stdin";
    if (c.on_stdin) {
      options.stdin_path = c.store;
    } else {
      pipe.emplace(test::read_file(c.store));
      keystore = pipe->path();
    }
    auto r = child_test::run_tool_child(
        {"sign", "--ks-pass", "pass:android", "--out", output, input, "--ks", keystore}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(std::filesystem::exists(output));
    const signing_test::SignedLayout layout =
        signing_test::read_signed_layout(test::read_file(output));
    EXPECT_EQ(layout.pair_ids.size(), 3u);  // v2, v3 and the padding
    if (verifier) {
      const signing_test::Verdict v = signing_test::apksigner_verify(output, 24);
      EXPECT_TRUE(v.verifies) << v.text;
      EXPECT_TRUE(v.v2 && v.v3) << v.text;
    }
    // The input and the stores are untouched, and no temporary output is left.
    EXPECT_EQ(test::read_file(input), input_bytes);
    EXPECT_EQ(test::read_file(p12), p12_bytes);
    EXPECT_EQ(test::read_file(jks), jks_bytes);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 3u + static_cast<size_t>(n));
  }
}

// A key, certificate or keystore file that never ends (or is just too large) is refused
// instead of being read until memory runs out.
TEST(Cli, BinaryRefusesOversizedKeyFiles) {
  test::TempDir dir;
  const std::string input = dir.file("a.apk");
  test::write_file(input, "not signed");
  const std::string big = dir.file("big.p12");
  test::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{67'108'865}), 0);  // sparse: 64 MiB and one byte
  const std::string key = test::data_path("signing/ec256.key.pem");
  const std::string cert = test::data_path("signing/ec256.cert.pem");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    const char* stdin_path = "/dev/null";
  };
  const Case kCases[] = {
      {{"--key", "/dev/zero", "--cert", cert},
       "brelvantix: error: /dev/zero: larger than 64 MiB\n"},
      {{"--key", key, "--cert", "/dev/zero"}, "brelvantix: error: /dev/zero: larger than 64 MiB\n"},
      {{"--ks", "/dev/zero", "--ks-pass", "pass:x"},
       "brelvantix: error: /dev/zero: larger than 64 MiB\n"},
      {{"--ks", big, "--ks-pass", "pass:x"},
       "brelvantix: error: " + big + ": larger than 64 MiB\n"},
      {{"--key", big, "--cert", cert}, "brelvantix: error: " + big + ": larger than 64 MiB\n"},
      // A password line is bounded the same way, from a file or from standard input.
      {{"--ks", big, "--ks-pass", "file:/dev/zero"},
       "brelvantix: error: --ks-pass: /dev/zero: larger than 64 MiB\n"},
      {{"--ks", big, "--ks-pass", "pass:x", "--key-pass", "stdin"},
       "brelvantix: error: --key-pass: stdin: larger than 64 MiB\n",
       "/dev/zero"},
      // Without --ks-pass nothing is read, so that is what is reported.
      {{"--ks", "/dev/zero"},
       "brelvantix: error: --ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> "
       "or stdin)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    child_test::ChildOptions options;
    options.stdin_path = c.stdin_path;
    auto r = child_test::run_tool_child(child_test::concat_args(c.args, {input}), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test::read_text(input), "not signed");
    EXPECT_EQ(std::filesystem::file_size(big), 67'108'865u);
  }
}

}  // namespace
}  // namespace brelvantix
