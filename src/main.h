// The command line, the job driver and the signing of one APK.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "keys.h"
#include "result.h"

namespace brelvantix {

enum class ZipalignMode : uint8_t { Off, Check, Always };

// What every job reads about how to sign.
struct JobOptions {
  uint32_t lib_page_size = 16384;  // bytes; 0 = no .so page alignment
  ZipalignMode zipalign = ZipalignMode::Check;
  bool v2 = true;
  bool v3 = true;
  bool timing = false;
};

// One finished input: its report text, or its error message.
struct JobResult {
  size_t index = 0;
  bool failed = false;
  std::string text;
};

struct JobResults {
  std::mutex mutex;
  std::vector<JobResult> list;

  void push(JobResult result) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(result));
  }
};

// Shared read-only by all jobs for the duration of the run's thread scope.
struct JobContext {
  const std::vector<std::string>& inputs;                  // paths as typed
  const JobOptions& options;
  const std::vector<std::optional<std::string>>& outputs;  // absent: sign in place
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  JobResults& results;
};

// Signs input `index` and pushes exactly one JobResult for it.
void run_job(const JobContext& context, size_t index);

// The whole run: options, key loading, jobs, report. Writes only the usage text
// (stdout) and the per-APK lines and summary (stderr); every error comes back here.
Status run(const std::vector<std::string>& args);

// Turns the process arguments into text and calls run(); returns the exit status.
int run_main(int argc, char** argv);

}  // namespace brelvantix
