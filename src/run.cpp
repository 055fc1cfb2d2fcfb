#include "run.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <variant>

#include "cores.h"
#include "descriptors.h"
#include "password.h"
#include "report.h"
#include "threads.h"

namespace brelvantix {

bool load_key_in_background(const std::optional<Result<Bytes>>& keystore_file) {
  if (!keystore_file || !keystore_file->ok()) return false;
  const Bytes& file = keystore_file->value();
  // PKCS#12 starts with a DER SEQUENCE; its decryption is slow enough to overlap with jobs.
  return file.size() >= 4 && file[0] == 0x30;
}

void run_jobs(size_t jobs, size_t input_count, const std::function<void(size_t)>& job) {
  if (jobs <= 1) {
    for (size_t i = 0; i < input_count; ++i) job(i);
    return;
  }
  WorkCounter inputs(input_count);
  ThreadScope scope;
  for (size_t t = 0; t < jobs; ++t) {
    scope.spawn([&inputs, &job] {
      while (const std::optional<uint64_t> i = inputs.claim()) job(*i);
    });
  }
}

namespace {

// Room for the jobs beside what is open now (the standard streams, the signal watcher's
// two, the directories the plan holds): `jobs` of them at their peak at once, the
// directories the plan could not hold, and the files read beside them while they run,
// one at a time each: the password file of a key loading in the background, and the
// core count's, when a job takes it while another job runs. (libcrypto's configuration,
// read once by its first user, is left out: it is open for a moment, and where it cannot
// be opened libcrypto goes on without it.) The soft limit is raised where it is short;
// where even the hard limit is, the run is refused before it loads a key or starts a
// job, rather than have nearly every APK fail with "Too many open files".
Status make_room_for_jobs(const RunPlan& plan, size_t jobs, bool key_in_background) {
  const size_t inputs = plan.inputs.size();
  std::vector<size_t> peaks(inputs);
  for (size_t i = 0; i < inputs; ++i) {
    peaks[i] = job_descriptors(plan.output_plan, i, plan.options.zipalign);
  }
  const size_t running = std::min(jobs, inputs);
  std::partial_sort(peaks.begin(), peaks.begin() + static_cast<ptrdiff_t>(running), peaks.end(),
                    std::greater<>());
  size_t more = plan.output_plan.unheld_directories;
  for (size_t i = 0; i < running; ++i) more += peaks[i];
  if (const auto* keystore = std::get_if<KeySourceKeystore>(&plan.key_source);
      keystore != nullptr && key_in_background) {
    const bool reads_file =
        (keystore->store_pass && password_source_opens_file(*keystore->store_pass)) ||
        (keystore->key_pass && password_source_opens_file(*keystore->key_pass));
    if (reads_file) ++more;
  }
  // Counted before the jobs start unless --jobs chose their number; never with --threads.
  // (One job alone that cannot read them goes on with less to go by, and fails nothing.)
  if (running > 1 && plan.jobs && !plan.threads) ++more;
  const DescriptorLimit limit = descriptor_limit();
  size_t needed = FreeDescriptors().limit_for(more);
  // Directories the plan could not hold mean a run beyond the hard limit; only one whose
  // destinations changed between the plan's looks could count short of it.
  if (plan.output_plan.unheld_directories > 0 && needed <= limit.hard) needed = limit.hard + 1;
  if (make_room_for_descriptors(needed)) return Unit{};
  const DescriptorLimit now = descriptor_limit();
  return Error{too_few_descriptors(needed, needed > now.hard ? now.hard : now.soft)};
}

}  // namespace

Status sign_all(const RunPlan& plan, const RunHooks& hooks) {
  const std::vector<std::string>& inputs = plan.inputs;
  PhysicalCores cores(hooks.count_cores);
  const size_t jobs = job_count(inputs.size(), plan.jobs, cores);
  const ThreadsPerApk threads = make_threads_per_apk(plan.threads, cores, jobs);
  KeyCell key_cell;
  JobResults results;
  const JobContext context{.inputs = inputs,
                           .options = plan.options,
                           .plan = plan.output_plan,
                           .key_cell = key_cell,
                           .threads = threads,
                           .results = results};
  {
    // Read the keystore here, once: one given through a pipe cannot be read again by the
    // loader. Declared before the scope, the inputs outlive a loader thread that borrows them.
    KeyLoadInputs key_inputs{.keystore_file = read_keystore_ahead(plan.key_source),
                             .decrypt_workers = 1};
    if (std::holds_alternative<KeySourceKeystore>(plan.key_source)) {
      key_inputs.decrypt_workers = count_available_cpus();
    }
    const bool key_in_background = load_key_in_background(key_inputs.keystore_file);
    if (Status room = make_room_for_jobs(plan, jobs, key_in_background); !room.ok()) return room;
    ThreadScope scope;
    bool key_failed = false;
    if (key_in_background) {
      scope.spawn([&hooks, &key_cell, &plan, &key_inputs] {
        hooks.load_key(key_cell, plan.key_source, key_inputs);
      });
    } else {
      hooks.load_key(key_cell, plan.key_source, key_inputs);
      const Result<KeyMaterial>* key = key_cell.key.get();
      CHECK(key != nullptr);
      key_failed = !key->ok();
    }
    if (!key_failed) {
      run_jobs(jobs, inputs.size(), [&hooks, &context](size_t i) { hooks.run_job(context, i); });
    }
  }

  const Result<KeyMaterial>* key = key_cell.key.get();
  CHECK(key != nullptr);
  if (!key->ok()) return key->error();

  Report report = format_report(results.list, inputs);
  CHECK(results.list.size() == inputs.size());
  std::FILE* out = hooks.report_out;
  ::flockfile(out);  // one report, not interleaved with anything else
  for (const std::string& line : report.lines) (void)write_text(out, line);
  if (plan.options.timing) {
    const std::chrono::nanoseconds* load_time = key_cell.load_time.get();
    const size_t thread_count = threads_per_apk(plan.threads, cores, jobs);
    (void)write_text(
        out, format_summary(inputs.size(), report.failed,
                            load_time ? *load_time : std::chrono::nanoseconds(0), jobs,
                            thread_count, std::chrono::steady_clock::now() - plan.wall_start));
  }
  (void)std::fflush(out);
  ::funlockfile(out);
  if (report.failed != 0) {
    return Error{fmt::format("{} of {} APK(s) failed", report.failed, inputs.size())};
  }
  return Unit{};
}

}  // namespace brelvantix
