// The descriptor limit (RLIMIT_NOFILE) and the room under it: how far the limit must reach
// for some more descriptors besides those open now, and raising the soft limit, which
// needs no privilege up to the hard one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brelvantix {

struct DescriptorLimit {
  size_t soft = 0;  // what the kernel holds the process to now
  size_t hard = 0;  // how far the soft limit may be raised
};

DescriptorLimit descriptor_limit();

// Makes `needed` the least the soft limit is: where it is lower, it is raised to the hard
// limit. False, and nothing changed, when the hard limit is lower than `needed`.
bool make_room_for_descriptors(size_t needed);

// "the run needs {needed} file descriptors, more than the limit of {limit} (ulimit -n)".
std::string too_few_descriptors(size_t needed, size_t limit);

// The descriptor numbers nothing holds, looked for from 0 up as the kernel hands them out
// (always the lowest free one, and none at or above the soft limit). Whatever is open
// counts, wherever it came from: the standard streams, the signal watcher's, the
// directories held, one a parent left open. Nothing here needs /proc.
class FreeDescriptors {
 public:
  // The smallest soft limit under which `more` descriptors can be open at once besides
  // those that were open when the numbers were looked at and those kept since.
  size_t limit_for(size_t more);
  // `fd`, opened since the numbers were looked at, stays open: its number is no longer
  // free. (One closed since is not looked at again: the count errs on the safe side.)
  void keep(int fd);

 private:
  std::vector<int> free_;  // free numbers found, ascending
  int next_ = 0;           // the first number not looked at yet
};

}  // namespace brelvantix
