// The physical core count: the topology list, the processor count and the cgroup quota,
// all through their text so that no test depends on this machine; and the job and
// thread counts made from it.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "cores.h"

namespace brelvantix {
namespace {

TEST(Cores, ThreadsPerCore) {
  struct Case {
    std::string text;
    size_t threads;
  };
  const Case kCases[] = {
      {"0", 1},
      {"0\n", 1},
      {"0,4", 2},
      {"0,4\n", 2},
      {" \t0,4\r\n ", 2},
      {"0-1", 2},
      {"0-1,4-5", 4},
      {"0-3", 4},
      {"+0-+1", 2},
      {"0,,4", 2},
      {"0,4,", 2},
      {",", 1},  // only empty pieces: a sum of 0 counts as 1
      {"", 1},
      {"   \n", 1},
      {"3-1", 1},
      {"0-x", 1},
      {"-3", 1},
      {"0-1-2", 1},
      {"0-", 1},
      {"x", 1},      // no '-': counts 1 whatever it holds
      {"0 - 1", 1},  // blanks inside a range make it unusable
      {"0-1,x,5", 4},
      {"2-2", 1},
      {"0-18446744073709551616", 1},  // past 64 bits: not a number
      {"\xc2\xa0"
       "0,4\xe2\x80\x83",
       2},             // Unicode white space at both ends
      {"0,4\xff", 1},  // not UTF-8: one thread per core
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(threads_per_core(c.text), c.threads);
  }
}

TEST(Cores, PhysicalCores) {
  struct Case {
    const char* name;
    CoreCountInputs inputs;
    size_t available, cores;
  };
  const Case kCases[] = {
      {"no smt", {8, 8, std::nullopt, "0\n"}, 8, 8},
      {"pairs", {8, 8, std::nullopt, "0,4\n"}, 8, 4},
      {"range", {8, 8, std::nullopt, "0-1"}, 8, 4},
      {"four per core", {16, 16, std::nullopt, "0-1,4-5"}, 16, 4},
      {"one cpu two threads", {1, 8, std::nullopt, "0,4"}, 1, 1},
      {"quota 2 of 16", {16, 16, 2, "0,8"}, 2, 1},
      {"quota above mask", {4, 16, 12, "0"}, 4, 4},
      {"affinity narrows", {3, 64, std::nullopt, "0,32"}, 3, 1},
      {"mask unusable", {0, 12, std::nullopt, "0,6"}, 12, 6},
      {"mask unusable, quota", {0, 12, 4, "0"}, 4, 4},
      {"nothing known", {0, 0, 3, "0"}, 1, 1},
      {"topology unreadable", {8, 8, std::nullopt, std::nullopt}, 8, 8},
      {"topology empty", {8, 8, std::nullopt, ""}, 8, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(available_cpus(c.inputs), c.available);
    EXPECT_EQ(physical_cores_from(c.inputs), c.cores);
  }
}

TEST(Cores, CgroupQuota) {
  struct Case {
    const char* text;
    std::optional<size_t> cpus;
  };
  const Case kV2[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 1},
      {"50000 100000", 1},  // a fraction of one processor still gets one
      {"400000 100000", 4},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"100000 0", std::nullopt},
      {"x 100000", std::nullopt},
  };
  for (const Case& c : kV2) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cgroup2_quota_cpus(c.text), c.cpus);
  }
  EXPECT_EQ(cgroup1_quota_cpus("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cgroup1_quota_cpus("300000\n", "100000\n"), std::optional<size_t>(3));
  EXPECT_EQ(cgroup1_quota_cpus("20000\n", "100000\n"), std::optional<size_t>(1));
  EXPECT_EQ(cgroup1_quota_cpus("300000\n", "0\n"), std::nullopt);
}

TEST(Cores, ThisMachineGivesAtLeastOne) {
  // The real inputs vary by machine; only the floor is a property of the code.
  EXPECT_GE(count_physical_cores(), 1u);
  // Physical cores divide the available processors among their hardware threads.
  EXPECT_GE(count_available_cpus(), count_physical_cores());
}

TEST(Cores, AvailableCpusFollowTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  const size_t allowed = static_cast<size_t>(CPU_COUNT(&mask));
  EXPECT_LE(count_available_cpus(), allowed);  // a cgroup quota can only lower it
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  // The mask is per thread: narrow a thread of the test's own to one processor.
  size_t on_one = 0;
  std::thread narrowed([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    on_one = count_available_cpus();
  });
  narrowed.join();
  EXPECT_EQ(on_one, 1u);
}

TEST(Cores, JobsAndThreads) {
  struct Case {
    size_t inputs;
    std::optional<size_t> jobs_option, threads_option;
    size_t cores;
    size_t jobs, threads;
    bool cores_needed;
  };
  const Case kCases[] = {
      {1, 8, std::nullopt, 4, 1, 4, true},  // one job; threads default still needs cores
      {1, 8, 2, 4, 1, 2, false},            // one input never asks for the core count
      {3, std::nullopt, std::nullopt, 8, 3, 2, true},
      {10, std::nullopt, std::nullopt, 4, 4, 1, true},
      {5, 20, std::nullopt, 4, 5, 1, true},
      {4, 2, 16, 4, 2, 16, false},
      {2, std::nullopt, 16, 1, 1, 16, true},
      {6, 3, std::nullopt, 32, 3, 10, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("inputs {} cores {}", c.inputs, c.cores));
    int computed = 0;
    PhysicalCores cores([&] {
      ++computed;
      return c.cores;
    });
    const size_t jobs = job_count(c.inputs, c.jobs_option, cores);
    EXPECT_EQ(jobs, c.jobs);
    const ThreadsPerApk threads = make_threads_per_apk(c.threads_option, cores, jobs);
    EXPECT_EQ(threads(), c.threads);
    EXPECT_EQ(threads(), c.threads);
    EXPECT_EQ(computed, c.cores_needed ? 1 : 0);
  }
}

TEST(Cores, PhysicalCoresComputedOnceUnderContention) {
  std::atomic<int> computed{0};
  PhysicalCores cores([&] {
    computed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    return size_t{6};
  });
  const size_t jobs = 4;
  const std::optional<size_t> no_threads;
  const ThreadsPerApk threads = make_threads_per_apk(no_threads, cores, jobs);
  std::vector<size_t> seen(8);
  {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < seen.size(); ++i) workers.emplace_back([&, i] { seen[i] = threads(); });
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(computed.load(), 1);
  for (size_t s : seen) EXPECT_EQ(s, 1u);
}

}  // namespace
}  // namespace brelvantix
