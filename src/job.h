// One input of the run: what every job reads and gives back, the location of the
// archive's records, and run_job, which signs one input and records the outcome.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apk.h"
#include "bytes.h"
#include "digest.h"
#include "keystore.h"
#include "output_plan.h"
#include "report.h"
#include "result.h"
#include "zip.h"

namespace brelvantix {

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
  const std::vector<std::string>& inputs;  // paths as typed
  const JobOptions& options;
  const OutputPlan& plan;
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  JobResults& results;
};

// Fails with the job's own messages (no path in front).
Result<LocatedArchive> locate_archive(ByteView input);

// Signs input `index` and pushes exactly one JobResult for it.
void run_job(const JobContext& context, size_t index);

}  // namespace brelvantix
