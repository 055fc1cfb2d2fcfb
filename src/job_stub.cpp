// TEMPORARY: stands in for the signing of one APK until that module is merged.
#include "main.h"

namespace brelvantix {

void run_job(const JobContext& context, size_t index) {
  context.results.push(JobResult{index, true, "signing is not available in this build"});
}

}  // namespace brelvantix
