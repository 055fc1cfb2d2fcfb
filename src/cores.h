// How many APKs are signed at once and with how many digest threads: the physical
// core count of this process, computed once, and the job and thread counts from it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest.h"

namespace brelvantix {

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

// Processors this process may use on this machine: available_cpus of the affinity mask
// (else the online count) and the cgroup quota. At least 1; never fails.
size_t count_available_cpus();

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

}  // namespace brelvantix
