#include "run.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <variant>

#include "cores.h"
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

Status sign_all(const RunPlan& plan, const RunHooks& hooks) {
  const std::vector<std::string>& inputs = plan.inputs;
  PhysicalCores cores(hooks.count_cores);
  const size_t jobs = job_count(inputs.size(), plan.jobs, cores);
  const ThreadsPerApk threads = make_threads_per_apk(plan.threads, cores, jobs);
  KeyCell key_cell;
  JobResults results;
  const JobContext context{.inputs = inputs,
                           .options = plan.options,
                           .plan = plan.outputs,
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
    ThreadScope scope;
    bool key_failed = false;
    if (load_key_in_background(key_inputs.keystore_file)) {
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
