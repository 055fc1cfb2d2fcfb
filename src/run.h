// The run once its options are checked and its outputs planned: key loading, the
// jobs, and the per-APK lines and summary line at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apk.h"
#include "job.h"
#include "keystore.h"
#include "output_plan.h"
#include "result.h"

namespace brelvantix {

// True when the key should load on a thread of its own: a keystore file that was read,
// holds at least 4 bytes and starts with 0x30 (PKCS#12). `keystore_file` is what
// read_keystore_ahead gave.
bool load_key_in_background(const std::optional<Result<Bytes>>& keystore_file);

// Runs `job(i)` for every i below `input_count` exactly once: on the calling thread in
// order when `jobs` is 1, else on `jobs` threads pulling indexes from a shared counter
// (the calling thread runs none and returns when all have ended).
void run_jobs(size_t jobs, size_t input_count, const std::function<void(size_t)>& job);

// What a run calls out to. run() uses the real ones; tests substitute their own.
struct RunHooks {
  std::function<void(KeyCell&, const KeySource&, const KeyLoadInputs&)>
      load_key;                                            // must set both cells
  std::function<void(const JobContext&, size_t)> run_job;  // must push one result
  std::function<size_t()> count_cores;                     // physical cores, at least 1
  std::FILE* usage_out;                                    // -h / --help
  std::FILE* report_out;                                   // per-APK lines and the summary line
};

// What the command line fixed for the rest of the run; every field is borrowed.
struct RunPlan {
  const std::vector<std::string>& inputs;  // as typed
  const JobOptions& options;
  const KeySource& key_source;
  const OutputPlan& output_plan;
  std::optional<size_t> jobs;                        // --jobs
  std::optional<size_t> threads;                     // --threads
  std::chrono::steady_clock::time_point wall_start;  // the summary line's wall clock
};

// Loads the key, signs every input, writes the per-APK lines and, with --timing, the
// summary line to hooks.report_out. Fails with the key loader's message alone, or with
// "{} of {} APK(s) failed".
Status sign_all(const RunPlan& plan, const RunHooks& hooks);

}  // namespace brelvantix
