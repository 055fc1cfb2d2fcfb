// What the run writes: the per-APK report with its phase rows, the error lines of
// failed APKs in input order, and the --timing summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phase_timer.h"
#include "zip.h"

namespace brelvantix {

// One "  {label:<10} {ms:8.3f} ms" row per mark, then the "total" row.
std::string format_phase_times(const PhaseTimer& timer);

// The values the per-APK report shows, in template order.
struct ApkReport {
  std::string input_path;
  uint64_t file_len = 0;
  OldSigningBlock old_block;
  std::string key_description;
  uint64_t entries_end = 0;
  uint64_t pad = 0;
  uint64_t block_len = 0;
  uint64_t cd_len = 0;
  uint64_t entry_count = 0;
  uint64_t removed = 0;
  std::string zipalign_label;
  size_t threads = 0;
  uint64_t written = 0;
  std::optional<std::string> output_path;  // absent: signed in place
};

std::string format_apk_report(const ApkReport& report, const PhaseTimer& timer);

// One finished input: its report text, or its error message.
struct JobResult {
  size_t index = 0;
  bool failed = false;
  std::string text;
};

// The per-APK lines of sorted `results` (error lines with the input as typed, reports
// unchanged), and the number of failed ones.
struct Report {
  std::vector<std::string> lines;  // each ends in a line break, or is a report as made
  size_t failed = 0;
};
Report format_report(std::vector<JobResult>& results, const std::vector<std::string>& inputs);

// The --timing summary line, line break included.
std::string format_summary(size_t inputs, size_t failed, std::chrono::nanoseconds key_time,
                           size_t jobs, size_t threads, std::chrono::nanoseconds wall);

// Writes `text` as it stands; false when the stream refused it (errno tells why). On
// standard error a failure is dropped: there is nowhere left to report it.
bool write_text(std::FILE* out, std::string_view text);

}  // namespace brelvantix
