// The command line, the job driver and the signing of one APK.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "keys.h"
#include "result.h"

namespace brelvantix {

enum class ZipalignMode : uint8_t { Off, Check, Always };

// ---- The command line ----

// The usage text: 32 lines, each ending in a line break.
extern const std::string_view USAGE;

// What every job reads about how to sign.
struct JobOptions {
  uint32_t lib_page_size = 16384;  // bytes; 0 = no .so page alignment
  ZipalignMode zipalign = ZipalignMode::Check;
  bool v2 = true;
  bool v3 = true;
  bool timing = false;
};

// The parsed command line. Paths and option values stay exactly as typed.
struct CommandLine {
  std::vector<std::string> inputs;
  std::optional<std::string> key;
  std::optional<std::string> cert;
  std::optional<std::string> ks;
  std::optional<std::string> ks_pass;
  std::optional<std::string> ks_key_alias;
  std::optional<std::string> key_pass;
  std::optional<std::string> out;
  std::optional<std::string> out_dir;
  std::optional<size_t> jobs;     // at least 1 when present
  std::optional<size_t> threads;  // at least 1 when present
  bool v1 = false;
  JobOptions options;
  // -h or --help was reached: the caller prints USAGE and exits with status 0. The
  // arguments after it were not looked at, and the other fields are incomplete.
  bool help = false;
};

// is_valid_utf8 (keys.h) over the bytes of `text`.
inline bool is_valid_utf8_text(std::string_view text) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The process arguments as text, or "argument {} is not valid UTF-8" naming the first
// argument that is not (the program name being argument 0).
Result<std::vector<std::string>> arguments_as_text(int argc, char** argv);

// Parses the argument list (program name already dropped), left to right; the first
// bad argument ends the parse with its message.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// ---- Option checks and the output plan ----

// What the checks fix for the rest of the run.
struct CheckedOptions {
  KeySource key_source;
  JobOptions options;
  std::chrono::steady_clock::time_point wall_start;  // the summary line's wall clock
};

// Validates the option combination in its fixed order and starts the wall clock.
Result<CheckedOptions> check_command_line(const CommandLine& command_line);

// True when both paths exist and resolve to the same canonical path; false otherwise,
// errors included.
bool same_file(const std::string& a, const std::string& b);

// The last component of `path` ignoring trailing separators and "." components; absent
// for an empty path, a root, "." alone, or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

// Creates `path` and its missing parents with mode 0777 (less the umask); an existing
// directory, or an empty path, is fine.
Status create_dir_all(const std::string& path);

// One output per input (a single entry with --out): absent means "sign in place".
// Creates the --out-dir directory. Refuses two inputs that would both be signed in
// place while being the same file, since two jobs would then rewrite one file at once.
Result<std::vector<std::optional<std::string>>> plan_outputs(const CommandLine& command_line);

// ---- Physical cores, jobs and digest threads ----

// What the core count is computed from; count_physical_cores reads them from the system.
struct CoreCountInputs {
  size_t affinity_cpus = 0;                    // processors in the affinity mask; 0: unusable
  size_t online_cpus = 0;                      // online processors; 0: unknown
  std::optional<size_t> quota_cpus;            // the cgroup CPU quota in whole processors
  std::optional<std::string> thread_siblings;  // cpu0's thread_siblings_list; absent: unreadable
};

// Processors this process may use: the affinity count (else the online count) capped by
// the quota; at least 1.
size_t available_cpus(const CoreCountInputs& inputs);

// Hardware threads per core from a thread_siblings_list text ("0,4", "0-1", ...); at least 1.
size_t threads_per_core(std::string_view siblings_list);

// available_cpus / threads_per_core, at least 1.
size_t physical_cores_from(const CoreCountInputs& inputs);

// The cgroup quota in whole processors from a cgroup v2 cpu.max text ("max 100000",
// "200000 100000"), or from cgroup v1 cfs_quota_us and cfs_period_us texts; absent
// when there is no limit or the text is unusable. A fraction rounds down, to at least 1.
std::optional<size_t> cgroup2_quota_cpus(std::string_view cpu_max);
std::optional<size_t> cgroup1_quota_cpus(std::string_view quota_us, std::string_view period_us);

// Reads this machine's inputs and computes the physical core count (at least 1). Never fails.
size_t count_physical_cores();

// The run's physical core count, computed on first use only; concurrent first users wait
// for the one computation.
class PhysicalCores {
 public:
  explicit PhysicalCores(std::function<size_t()> count = count_physical_cores)
      : count_(std::move(count)) {}
  PhysicalCores(const PhysicalCores&) = delete;
  PhysicalCores& operator=(const PhysicalCores&) = delete;

  size_t get() {
    std::call_once(once_, [this] { value_ = count_(); });
    return value_;
  }

 private:
  std::function<size_t()> count_;
  std::once_flag once_;
  size_t value_ = 0;
};

// Jobs for `input_count` inputs: one for a single input; otherwise the smaller of the
// inputs and --jobs (else the physical core count), at least 1.
size_t job_count(size_t input_count, std::optional<size_t> jobs_option, PhysicalCores& cores);

// Physical cores / jobs, at least 1.
size_t default_threads_per_apk(PhysicalCores& cores, size_t jobs);

// --threads when given, else default_threads_per_apk.
size_t threads_per_apk(const std::optional<size_t>& threads_option, PhysicalCores& cores,
                       size_t jobs);

// A ThreadsPerApk over references: all three must outlive it.
ThreadsPerApk make_threads_per_apk(const std::optional<size_t>& threads_option,
                                   PhysicalCores& cores, const size_t& jobs);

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
  const std::vector<std::string>& inputs;  // paths as typed
  const JobOptions& options;
  const std::vector<std::optional<std::string>>& outputs;  // absent: sign in place
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  JobResults& results;
};

// ---- The job driver ----

// Threads started here are joined, in start order, when the scope ends. Each runs on a
// 2 MiB stack; a thread the system refuses to start aborts the process.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() { join_all(); }

  void spawn(std::function<void()> body);
  void join_all();

 private:
  std::vector<pthread_t> threads_;
};

inline constexpr size_t kThreadStackSize = size_t{2} << 20;

// True when the key should load on a thread of its own: a keystore whose file opens,
// holds at least 4 bytes and starts with 0x30 (PKCS#12).
bool load_key_in_background(const KeySource& source);

// Runs `job(i)` for every i below `input_count` exactly once: on the calling thread in
// order when `jobs` is 1, else on `jobs` threads pulling indexes from a shared counter
// (the calling thread runs none and returns when all have ended).
void run_jobs(size_t jobs, size_t input_count, const std::function<void(size_t)>& job);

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

// Signs input `index` and pushes exactly one JobResult for it.
void run_job(const JobContext& context, size_t index);

// What a run calls out to. run() uses the real ones; tests substitute their own.
struct RunHooks {
  std::function<void(KeyCell&, const KeySource&)> load_key;  // must set both cells
  std::function<void(const JobContext&, size_t)> run_job;    // must push one result
  std::function<size_t()> count_cores;                       // physical cores, at least 1
  std::FILE* usage_out;                                      // -h / --help
  std::FILE* report_out;                                     // per-APK lines and the summary line
};

// The whole run: options, key loading, jobs, report. `args` are the process arguments
// as text, the program name first. Writes only the usage text (stdout) and the per-APK
// lines and summary (stderr); every error comes back here.
Status run(const std::vector<std::string>& args);
Status run(const std::vector<std::string>& args, const RunHooks& hooks);

// Turns the process arguments into text and calls run(); returns the exit status.
int run_main(int argc, char** argv);

}  // namespace brelvantix
