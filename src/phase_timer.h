// Phase timing of one APK: marks on the monotonic clock, shown by the --timing report.
#pragma once

#include <chrono>
#include <vector>

namespace brelvantix {

using MonotonicClock = std::chrono::steady_clock;

struct PhaseMark {
  const char* label;
  MonotonicClock::time_point at;
};

struct PhaseTimer {
  std::vector<PhaseMark> marks;
  MonotonicClock::time_point start;
};

inline void mark_phase(PhaseTimer& timer, const char* label) {
  timer.marks.push_back({label, MonotonicClock::now()});
}

}  // namespace brelvantix
