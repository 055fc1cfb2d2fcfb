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

// The most descriptors the job of input `index` holds open at once: the input, and, in
// place, the directory it was found in (the look at its path and the directories a link
// is followed through come and go before), with those of its output. Signed in place,
// an output is made only by a realignment, which `zipalign` Check decides only once it
// has read the input: it counts as made. An input the plan found nothing at needs the
// one look that fails.
size_t job_descriptors(const OutputPlan& plan, size_t index, ZipalignMode zipalign);

// Fails with the job's own messages (no path in front).
Result<LocatedArchive> locate_archive(ByteView input);

// Signs input `index` and pushes exactly one JobResult for it.
void run_job(const JobContext& context, size_t index);

}  // namespace brelvantix
