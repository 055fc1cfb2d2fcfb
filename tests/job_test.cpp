// run_job called directly, with a key that arrives while the first digest pass runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "job.h"
#include "signing_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

namespace fs = std::filesystem;

Result<KeyMaterial> load(const std::string& name) {
  KeyCell cell;
  load_key_into_cell(cell, KeySourceFiles{test::data_path("signing/" + name + ".key.pem"),
                                          test::data_path("signing/" + name + ".cert.pem")});
  return cell.key.wait();
}

TEST(Job, KeyArrivingDuringTheFirstPass) {
  if (!test::have_command("python3")) GTEST_SKIP() << "python3 is needed to make test APKs";
  Result<KeyMaterial> rsa4096 = load("rsa4096");
  Result<KeyMaterial> rsa2048 = load("rsa2048");
  ASSERT_TRUE(rsa4096.ok() && rsa2048.ok());
  struct Case {
    const char* name;
    ZipalignMode mode;
    std::optional<KeyMaterial> key;  // absent: loading fails
    bool to_out;
    const char* error;  // nullptr: signed
  };
  const Case kCases[] = {
      // The first pass runs with SHA-256, the key needs SHA-512: the pass is repeated.
      {"SHA-512 key, in place", ZipalignMode::Check, rsa4096.value(), false, nullptr},
      {"SHA-512 key, --out", ZipalignMode::Off, rsa4096.value(), true, nullptr},
      {"SHA-256 key", ZipalignMode::Check, rsa2048.value(), true, nullptr},
      {"loading fails", ZipalignMode::Check, std::nullopt, false, "no key"},
      {"loading fails, --out", ZipalignMode::Off, std::nullopt, true, "no key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string input = dir.file("app.apk");
    signing_test::make_apk(input, "--align --so 3 --so-size 400000");
    test::Bytes original = test::read_file(input);
    std::vector<std::string> inputs = {input};
    const OutputPlan plan = signing_test::plan_for(
        input, c.to_out ? std::optional<std::string>(dir.file("out.apk")) : std::nullopt);
    JobOptions options;
    options.zipalign = c.mode;
    options.timing = true;
    KeyCell cell;
    std::atomic<int> calls{0};
    // The digest pass asks for its thread count after choosing its algorithm: the key
    // appears in between, as a keystore loading on its own thread would.
    ThreadsPerApk threads = [&]() -> size_t {
      if (calls.fetch_add(1) == 0) {
        if (c.key) {
          cell.key.set(*c.key);
        } else {
          cell.key.set(Error{"cannot load"});
        }
      }
      return 2;
    };
    JobResults results;
    JobContext context{inputs, options, plan, cell, threads, results};
    run_job(context, 0);
    ASSERT_GE(calls.load(), 1) << "the first pass asked for threads";
    ASSERT_EQ(results.list.size(), 1u);
    const JobResult& r = results.list[0];
    EXPECT_EQ(r.index, 0u);
    if (c.error != nullptr) {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.text, c.error);
      EXPECT_EQ(test::read_file(input), original);
      EXPECT_FALSE(fs::exists(dir.file("out.apk")));
      EXPECT_FALSE(fs::exists(dir.file(".out.apk.brelvantix-tmp")));
      continue;
    }
    ASSERT_FALSE(r.failed) << r.text;
    std::string output = c.to_out ? dir.file("out.apk") : input;
    std::optional<signing_test::ReportLine> line =
        signing_test::parse_report_line(r.text.substr(0, r.text.find('\n')));
    ASSERT_TRUE(line) << r.text;
    EXPECT_EQ(line->key, c.key->description);
    if (test::have_command("apksigner")) {
      signing_test::Verdict v = signing_test::apksigner_verify(output, 24);
      EXPECT_TRUE(v.verifies && v.v2 && v.v3) << v.text;
    }
  }
}

}  // namespace
}  // namespace brelvantix
