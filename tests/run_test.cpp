// The run's pieces: the job driver that hands out the inputs, the choice of loading the
// key beside the jobs, and the refusal of a plan that could not hold its directories.
#include "run.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "keystore.h"
#include "test_util.h"

namespace brelvantix {
namespace {

TEST(Run, RunJobsClaimsEveryIndexOnce) {
  for (size_t jobs : {1, 2, 3, 8}) {
    for (size_t n : {0, 1, 5, 200}) {
      SCOPED_TRACE(fmt::format("jobs {} inputs {}", jobs, n));
      std::mutex mutex;
      std::vector<size_t> order;
      std::set<std::thread::id> threads;
      run_jobs(jobs, n, [&](size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<size_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(sorted, expected);
      if (jobs == 1) {
        EXPECT_EQ(order, expected);  // in input order, on the calling thread
        if (n > 0) {
          EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
        }
      } else {
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
      }
    }
  }
}

TEST(Run, LoadKeyInBackground) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // absent: no file
    bool background;
  };
  const Case kCases[] = {
      {"pkcs12", std::string("\x30\x82\x0a\x10", 4), true},
      {"pkcs12 with more", std::string("\x30\x82\x0a\x10\x02\x01\x03", 7), true},
      {"three bytes", std::string("\x30\x82\x0a", 3), false},
      {"empty", std::string(), false},
      {"jks", std::string("\xfe\xed\xfe\xed", 4), false},
      {"jceks", std::string("\xce\xce\xce\xce", 4), false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (c.bytes) test::write_file(path, *c.bytes);
    const auto file = read_keystore_ahead(KeySourceKeystore{path, "pass:x", {}, {}});
    ASSERT_TRUE(file.has_value());
    if (c.bytes) {
      ASSERT_TRUE(file->ok()) << file->error().message;
      EXPECT_EQ(file->value(), test::bytes_of(*c.bytes));
    } else {
      ASSERT_FALSE(file->ok());
      EXPECT_EQ(file->error().message, "No such file or directory (os error 2)");
    }
    EXPECT_EQ(load_key_in_background(file), c.background);
  }
  // A keystore path that opens but cannot be read.
  const auto directory = read_keystore_ahead(KeySourceKeystore{dir.path(), "pass:x", {}, {}});
  ASSERT_TRUE(directory.has_value());
  ASSERT_FALSE(directory->ok());
  EXPECT_EQ(directory->error().message, "Is a directory (os error 21)");
  EXPECT_FALSE(load_key_in_background(directory));
  // Key files are always loaded before the jobs, whatever they hold, and without
  // --ks-pass nothing is read.
  const std::string p12 = dir.file("pkcs12");
  EXPECT_FALSE(read_keystore_ahead(KeySourceFiles{p12, p12}).has_value());
  EXPECT_FALSE(read_keystore_ahead(KeySourceKeystore{p12, {}, {}, {}}).has_value());
  EXPECT_FALSE(load_key_in_background(std::nullopt));
}

// A plan that could not hold every directory its destinations lead to is refused at the
// hard limit of descriptors, before the key is loaded or a job runs, however few
// descriptors its count comes to (one whose destinations changed between its looks may
// count short of the limit); a plan that held them all goes on to load the key.
TEST(Run, PlanThatCouldNotHoldItsDirectoriesIsRefused) {
  const std::vector<std::string> inputs = {"app.apk"};
  const JobOptions options;
  const KeySource key_source = KeySourceFiles{"key.pem", "cert.pem"};
  const size_t hard = descriptor_limit().hard;
  for (const size_t unheld : {0, 1}) {
    SCOPED_TRACE(fmt::format("{} directories not held", unheld));
    OutputPlan output_plan;
    output_plan.inputs.resize(inputs.size());
    output_plan.outputs.resize(inputs.size());
    output_plan.unheld_directories = unheld;
    bool key_loaded = false;
    const RunHooks hooks{
        .load_key =
            [&key_loaded](KeyCell& cell, const KeySource&, const KeyLoadInputs&) {
              key_loaded = true;
              cell.key.set(Error{"no key here"});
              cell.load_time.set(std::chrono::nanoseconds(0));
            },
        .run_job = [](const JobContext&, size_t) { ADD_FAILURE() << "a job ran"; },
        .count_cores = [] { return size_t{1}; },
        .usage_out = stdout,
        .report_out = stdout,
    };
    const RunPlan plan{.inputs = inputs,
                       .options = options,
                       .key_source = key_source,
                       .output_plan = output_plan,
                       .jobs = std::nullopt,
                       .threads = std::nullopt,
                       .wall_start = std::chrono::steady_clock::now()};
    const Status run = sign_all(plan, hooks);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message,
              unheld == 0 ? "no key here"
                          : fmt::format("the run needs {} file descriptors, more than the limit "
                                        "of {} (ulimit -n)",
                                        hard + 1, hard));
    EXPECT_EQ(key_loaded, unheld == 0);
  }
}

}  // namespace
}  // namespace brelvantix
