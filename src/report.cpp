#include "report.h"

#include <fmt/core.h>

#include <algorithm>

#include "result.h"

namespace brelvantix {

namespace {

double milliseconds_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
  if (to < from) return 0.0;
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double milliseconds(std::chrono::nanoseconds duration) {
  return static_cast<double>(duration.count()) / 1e6;
}

void append_row(std::string& out, const char* label, double ms) {
  out += fmt::format("  {:<10} {:8.3f} ms\n", label, ms);
}

}  // namespace

std::string format_phase_times(const PhaseTimer& timer) {
  std::string out;
  MonotonicClock::time_point previous = timer.start;
  for (const PhaseMark& mark : timer.marks) {
    append_row(out, mark.label, milliseconds_between(previous, mark.at));
    previous = mark.at;
  }
  append_row(out, "total", milliseconds_between(timer.start, previous));
  return out;
}

std::string format_apk_report(const ApkReport& r, const PhaseTimer& timer) {
  std::string old_block;
  if (r.old_block.present) {
    old_block = fmt::format(", old signing block {} B @ {}", r.old_block.size, r.old_block.offset);
  }
  std::string destination = r.output_path ? fmt::format(" to {}", *r.output_path) : " in place";
  return fmt::format(
      "brelvantix: {} ({} B{}) | {} | entries_end={} pad={} block={} B cd={} B ({} entries, {} "
      "stale entries removed) | zipalign: {} | {} threads | wrote {} B{}\n{}",
      r.input_path, r.file_len, old_block, r.key_description, r.entries_end, r.pad, r.block_len,
      r.cd_len, r.entry_count, r.removed, r.zipalign_label, r.threads, r.written, destination,
      format_phase_times(timer));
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

bool write_text(std::FILE* out, std::string_view text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace brelvantix
