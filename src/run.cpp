#include "main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "interrupts.h"

namespace brelvantix {

namespace {

double milliseconds(std::chrono::nanoseconds duration) {
  return static_cast<double>(duration.count()) / 1e6;
}

void write_text(std::FILE* out, std::string_view text) {
  // A report line that cannot be written is dropped; the next one is still tried.
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

size_t job_count(size_t input_count, std::optional<size_t> jobs_option, PhysicalCores& cores) {
  if (input_count <= 1) return 1;
  const size_t limit = jobs_option ? *jobs_option : cores.get();
  return std::max<size_t>(1, std::min(input_count, limit));
}

size_t default_threads_per_apk(PhysicalCores& cores, size_t jobs) {
  return std::max<size_t>(1, cores.get() / std::max<size_t>(1, jobs));
}

size_t threads_per_apk(const std::optional<size_t>& threads_option, PhysicalCores& cores,
                       size_t jobs) {
  return threads_option ? *threads_option : default_threads_per_apk(cores, jobs);
}

ThreadsPerApk make_threads_per_apk(const std::optional<size_t>& threads_option,
                                   PhysicalCores& cores, const size_t& jobs) {
  return [&threads_option, &cores, &jobs] { return threads_per_apk(threads_option, cores, jobs); };
}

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
  std::atomic<size_t> next{0};
  ThreadScope scope;
  for (size_t t = 0; t < jobs; ++t) {
    scope.spawn([&next, input_count, &job] {
      for (size_t i = next.fetch_add(1); i < input_count; i = next.fetch_add(1)) job(i);
    });
  }
}

Report format_report(std::vector<JobResult>& results, const std::vector<std::string>& inputs) {
  std::sort(results.begin(), results.end(),
            [](const JobResult& a, const JobResult& b) { return a.index < b.index; });
  Report report;
  for (const JobResult& result : results) {
    CHECK(result.index < inputs.size());
    if (result.failed) {
      ++report.failed;
      report.lines.push_back(
          fmt::format("brelvantix: error: {}: {}\n", inputs[result.index], result.text));
    } else if (!result.text.empty()) {
      report.lines.push_back(result.text);
    }
  }
  return report;
}

std::string format_summary(size_t inputs, size_t failed, std::chrono::nanoseconds key_time,
                           size_t jobs, size_t threads, std::chrono::nanoseconds wall) {
  // clang-format off
  return fmt::format("brelvantix: {} APK(s), {} failed | keys {:.3f} ms | {} job(s) × {} thread(s) | wall {:.3f} ms\n",
                     inputs, failed, milliseconds(key_time), jobs, threads, milliseconds(wall));
  // clang-format on
}

Status run(const std::vector<std::string>& args) {
  return run(args, RunHooks{load_key_into_cell, run_job, count_physical_cores, stdout, stderr});
}

Status run(const std::vector<std::string>& args, const RunHooks& hooks) {
  const std::vector<std::string> list(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto parsed = parse_command_line(list);
  if (!parsed.ok()) return parsed.error();
  const CommandLine& command_line = parsed.value();
  if (command_line.help) {
    write_text(hooks.usage_out, USAGE);
    (void)std::fflush(hooks.usage_out);
    return Unit{};
  }
  auto checked = check_command_line(command_line);
  if (!checked.ok()) return checked.error();
  const KeySource& key_source = checked.value().key_source;
  const JobOptions& options = checked.value().options;
  auto planned = plan_outputs(command_line);
  if (!planned.ok()) return planned.error();
  const std::vector<std::optional<std::string>>& outputs = planned.value();

  const std::vector<std::string>& inputs = command_line.inputs;
  PhysicalCores cores(hooks.count_cores);
  const size_t jobs = job_count(inputs.size(), command_line.jobs, cores);
  const ThreadsPerApk threads = make_threads_per_apk(command_line.threads, cores, jobs);
  KeyCell key_cell;
  JobResults results;
  const JobContext context{inputs, options, outputs, key_cell, threads, results};
  {
    // Read the keystore here, once: one given through a pipe cannot be read again by the
    // loader. Declared before the scope, the inputs outlive a loader thread that borrows them.
    KeyLoadInputs key_inputs{read_keystore_ahead(key_source), 1};
    if (std::holds_alternative<KeySourceKeystore>(key_source)) {
      key_inputs.decrypt_workers = count_available_cpus();
    }
    ThreadScope scope;
    bool key_failed = false;
    if (load_key_in_background(key_inputs.keystore_file)) {
      scope.spawn([&hooks, &key_cell, &key_source, &key_inputs] {
        hooks.load_key(key_cell, key_source, key_inputs);
      });
    } else {
      hooks.load_key(key_cell, key_source, key_inputs);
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
  for (const std::string& line : report.lines) write_text(out, line);
  if (options.timing) {
    const std::chrono::nanoseconds* load_time = key_cell.load_time.get();
    const size_t thread_count = threads_per_apk(command_line.threads, cores, jobs);
    write_text(out, format_summary(inputs.size(), report.failed,
                                   load_time ? *load_time : std::chrono::nanoseconds(0), jobs,
                                   thread_count,
                                   std::chrono::steady_clock::now() - checked.value().wall_start));
  }
  (void)std::fflush(out);
  ::funlockfile(out);
  if (report.failed != 0) {
    return Error{fmt::format("{} of {} APK(s) failed", report.failed, inputs.size())};
  }
  return Unit{};
}

int run_main(int argc, char** argv) {
  (void)creation_mask();  // read while this is the only thread
  start_interrupt_watcher();
  auto args = arguments_as_text(argc, argv);
  Status status = args.ok() ? run(args.value()) : Status(args.error());
  if (!status.ok()) {
    ::flockfile(stderr);
    write_text(stderr, fmt::format("brelvantix: error: {}\n", status.error().message));
    (void)std::fflush(stderr);
    ::funlockfile(stderr);
    return 1;
  }
  return 0;
}

}  // namespace brelvantix
