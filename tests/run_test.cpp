// The run's pieces: the job driver that hands out the inputs, and the choice of loading
// the key beside the jobs.
#include "run.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace brelvantix
