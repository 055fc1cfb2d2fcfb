#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.h"

namespace brelvantix {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

PhaseTimer timer_with(std::initializer_list<std::pair<const char*, MonotonicClock::duration>> at) {
  PhaseTimer timer;
  timer.start = MonotonicClock::time_point(seconds(1000));
  for (const auto& [label, offset] : at) timer.marks.push_back({label, timer.start + offset});
  return timer;
}

TEST(Report, PhaseRows) {
  struct Case {
    const char* name;
    PhaseTimer timer;
    const char* rows;
  };
  const Case kCases[] = {
      {"no marks", timer_with({}), "  total         0.000 ms\n"},
      {"one and a half ms", timer_with({{"digest", microseconds(1500)}}),
       "  digest        1.500 ms\n"
       "  total         1.500 ms\n"},
      {"clock going back gives zero",
       timer_with({{"parse", milliseconds(5)}, {"digest", milliseconds(3)}}),
       "  parse         5.000 ms\n"
       "  digest        0.000 ms\n"
       "  total         3.000 ms\n"},
      {"wide numbers are not cut", timer_with({{"sign", seconds(123)}}),
       "  sign       123000.000 ms\n"
       "  total      123000.000 ms\n"},
      {"long label", timer_with({{"abcdefghijkl", microseconds(1)}}),
       "  abcdefghijkl    0.001 ms\n"
       "  total         0.001 ms\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_phase_times(c.timer), c.rows);
  }
}

TEST(Report, MarkPhaseAppendsInOrder) {
  PhaseTimer timer;
  timer.start = MonotonicClock::now();
  mark_phase(timer, "parse");
  mark_phase(timer, "digest");
  ASSERT_EQ(timer.marks.size(), 2u);
  EXPECT_STREQ(timer.marks[0].label, "parse");
  EXPECT_STREQ(timer.marks[1].label, "digest");
  EXPECT_LE(timer.start, timer.marks[0].at);
  EXPECT_LE(timer.marks[0].at, timer.marks[1].at);
}

TEST(Report, ApkReportTemplate) {
  PhaseTimer timer = timer_with({{"parse", milliseconds(1)},
                                 {"digest", milliseconds(3)},
                                 {"align", milliseconds(3)},
                                 {"sign", milliseconds(10)},
                                 {"write", microseconds(10250)}});
  const std::string rows =
      "  parse         1.000 ms\n"
      "  digest        2.000 ms\n"
      "  align         0.000 ms\n"
      "  sign          7.000 ms\n"
      "  write         0.250 ms\n"
      "  total        10.250 ms\n";
  ApkReport base;
  base.input_path = "in/app.apk";
  base.file_len = 12345;
  base.key_description = "RSA-2048 / PKCS#1 v1.5 / SHA-256";
  base.entries_end = 10000;
  base.pad = 2288;
  base.block_len = 4096;
  base.cd_len = 300;
  base.entry_count = 5;
  base.removed = 2;
  base.zipalign_label = "aligned";
  base.threads = 4;
  base.written = 6706;

  ApkReport in_place = base;
  ApkReport with_old = base;
  with_old.old_block = {true, 8192, 4096};
  with_old.output_path = "out/app.apk";
  struct Case {
    const char* name;
    ApkReport report;
    std::string text;
  };
  const Case kCases[] = {
      {"in place, no old block", in_place,
       "brelvantix: in/app.apk (12345 B) | RSA-2048 / PKCS#1 v1.5 / SHA-256 | entries_end=10000 "
       "pad=2288 block=4096 B cd=300 B (5 entries, 2 stale entries removed) | zipalign: aligned | "
       "4 threads | wrote 6706 B in place\n" +
           rows},
      {"old block, to a planned output", with_old,
       "brelvantix: in/app.apk (12345 B, old signing block 4096 B @ 8192) | RSA-2048 / PKCS#1 "
       "v1.5 / SHA-256 | entries_end=10000 pad=2288 block=4096 B cd=300 B (5 entries, 2 stale "
       "entries removed) | zipalign: aligned | 4 threads | wrote 6706 B to out/app.apk\n" +
           rows},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_apk_report(c.report, timer), c.text);
  }
}

TEST(Report, JobResultsInInputOrder) {
  const std::vector<std::string> inputs = {"a.apk", "dir/b.apk", "c.apk", "d.apk", "e.apk"};
  std::vector<JobResult> results = {
      {3, false, "report d\n"}, {1, true, "broken: bad thing"},
      {0, false, ""},           {4, true, "No such file (os error 2)"},
      {2, false, "report c\n"},
  };
  Report report = format_report(results, inputs);
  EXPECT_EQ(report.failed, 2u);
  EXPECT_EQ(report.lines, (std::vector<std::string>{
                              "brelvantix: error: dir/b.apk: broken: bad thing\n",
                              "report c\n",
                              "report d\n",
                              "brelvantix: error: e.apk: No such file (os error 2)\n",
                          }));
}

TEST(Report, SummaryLine) {
  struct Case {
    size_t inputs, failed;
    nanoseconds key_time;
    size_t jobs, threads;
    nanoseconds wall;
    const char* line;
  };
  const Case kCases[] = {
      {5, 2, nanoseconds(1'234'567), 3, 2, nanoseconds(25'000'000'000),
       "brelvantix: 5 APK(s), 2 failed | keys 1.235 ms | 3 job(s) \xc3\x97 2 thread(s) | "
       "wall 25000.000 ms\n"},
      {1, 0, nanoseconds(0), 1, 16, nanoseconds(999),
       "brelvantix: 1 APK(s), 0 failed | keys 0.000 ms | 1 job(s) \xc3\x97 16 thread(s) | "
       "wall 0.001 ms\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_summary(c.inputs, c.failed, c.key_time, c.jobs, c.threads, c.wall), c.line);
  }
}

}  // namespace
}  // namespace brelvantix
