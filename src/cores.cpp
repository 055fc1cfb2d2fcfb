#include "cores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "io.h"
#include "text.h"
#include "utf8.h"

namespace brelvantix {

namespace {

constexpr const char* kSiblingsPath = "/sys/devices/system/cpu/cpu0/topology/thread_siblings_list";
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// Whole small file, or absent when it cannot be opened or read (or is not small: the
// files read here hold a line or a few).
std::optional<std::string> read_small_file(const std::string& path) {
  Result<Bytes> bytes = read_whole_file(path, size_t{1} << 20);
  if (!bytes.ok()) return std::nullopt;
  return std::string(as_text(bytes.value()));
}

size_t affinity_cpu_count() {
  // Grow the set until the kernel's mask fits (machines with more than 1024 CPUs).
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<size_t>(count) : 0;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return 0;
  }
  return 0;
}

// The tightest quota on the way from this process's cgroup up to the root.
std::optional<size_t> cgroup_quota_cpus() {
  auto self = read_small_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<size_t> best;
  auto tighten = [&](std::optional<size_t> quota) {
    if (quota && (!best || *quota < *best)) best = quota;
  };
  auto walk_up = [&](std::string group, auto read_level) {
    while (true) {
      tighten(read_level(group));
      if (group.empty() || group == "/") break;
      size_t slash = group.rfind('/');
      group = slash == std::string::npos || slash == 0 ? std::string() : group.substr(0, slash);
    }
  };
  std::string_view lines(*self);
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    // "hierarchy-id:controllers:path"
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string group(line.substr(second + 1));
    if (group == "/") group.clear();
    if (line.substr(0, first) == "0" && controllers.empty()) {
      walk_up(group, [](const std::string& g) -> std::optional<size_t> {
        auto text = read_small_file(std::string(kCgroupRoot) + g + "/cpu.max");
        return text ? cgroup2_quota_cpus(*text) : std::nullopt;
      });
      continue;
    }
    bool has_cpu = false;
    for (size_t start = 0; start <= controllers.size();) {
      size_t comma = controllers.find(',', start);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(start, comma - start) == "cpu") has_cpu = true;
      start = comma + 1;
    }
    if (!has_cpu) continue;
    for (const char* mount : {"/cpu,cpuacct", "/cpu"}) {
      const std::string base = std::string(kCgroupRoot) + mount;
      walk_up(group, [&base](const std::string& g) -> std::optional<size_t> {
        auto quota = read_small_file(base + g + "/cpu.cfs_quota_us");
        auto period = read_small_file(base + g + "/cpu.cfs_period_us");
        return quota && period ? cgroup1_quota_cpus(*quota, *period) : std::nullopt;
      });
    }
  }
  return best;
}

}  // namespace

std::optional<size_t> cgroup2_quota_cpus(std::string_view cpu_max) {
  cpu_max = trim_white_space(is_valid_utf8_text(cpu_max) ? cpu_max : std::string_view());
  size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;         // "max" alone, or unusable
  auto quota = parse_unsigned<uint64_t>(cpu_max.substr(0, blank));  // "max" is no limit
  auto period = parse_unsigned<uint64_t>(trim_white_space(cpu_max.substr(blank + 1)));
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<uint64_t>(1, *quota / *period);
}

std::optional<size_t> cgroup1_quota_cpus(std::string_view quota_us, std::string_view period_us) {
  if (!is_valid_utf8_text(quota_us) || !is_valid_utf8_text(period_us)) return std::nullopt;
  auto quota = parse_unsigned<uint64_t>(trim_white_space(quota_us));  // "-1" is no limit
  auto period = parse_unsigned<uint64_t>(trim_white_space(period_us));
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<uint64_t>(1, *quota / *period);
}

size_t available_cpus(const CoreCountInputs& inputs) {
  size_t cpus = inputs.affinity_cpus != 0 ? inputs.affinity_cpus : inputs.online_cpus;
  if (cpus == 0) return 1;
  if (inputs.quota_cpus) cpus = std::min(cpus, std::max<size_t>(1, *inputs.quota_cpus));
  return cpus;
}

size_t threads_per_core(std::string_view siblings_list) {
  if (!is_valid_utf8_text(siblings_list)) return 1;
  std::string_view text = trim_white_space(siblings_list);
  uint64_t sum = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      sum += 1;
      continue;
    }
    auto first = parse_unsigned<uint64_t>(piece.substr(0, dash));
    auto second = parse_unsigned<uint64_t>(piece.substr(dash + 1));
    const uint64_t add = first && second && *second >= *first ? *second - *first : 0;
    // Saturating: absurd ranges must not wrap around to a small count.
    sum = sum > UINT64_MAX - add ? UINT64_MAX : sum + add;
    sum = sum == UINT64_MAX ? sum : sum + 1;
  }
  return sum == 0 ? 1 : static_cast<size_t>(sum);
}

size_t physical_cores_from(const CoreCountInputs& inputs) {
  const size_t per_core = inputs.thread_siblings ? threads_per_core(*inputs.thread_siblings) : 1;
  return std::max<size_t>(1, available_cpus(inputs) / per_core);
}

namespace {

// Everything but the topology file, which only the physical core count needs.
CoreCountInputs read_cpu_inputs() {
  CoreCountInputs inputs;
  inputs.affinity_cpus = affinity_cpu_count();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  inputs.online_cpus = online > 0 ? static_cast<size_t>(online) : 0;
  inputs.quota_cpus = cgroup_quota_cpus();
  return inputs;
}

}  // namespace

size_t count_physical_cores() {
  CoreCountInputs inputs = read_cpu_inputs();
  inputs.thread_siblings = read_small_file(kSiblingsPath);
  return physical_cores_from(inputs);
}

size_t count_available_cpus() { return available_cpus(read_cpu_inputs()); }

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

}  // namespace brelvantix
