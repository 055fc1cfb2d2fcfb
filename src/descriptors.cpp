#include "descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/core.h>

namespace brelvantix {

namespace {

size_t as_count(rlim_t value) {
  return value == RLIM_INFINITY || value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value);
}

}  // namespace

DescriptorLimit descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {SIZE_MAX, SIZE_MAX};
  return {as_count(limit.rlim_cur), as_count(limit.rlim_max)};
}

bool make_room_for_descriptors(size_t needed) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // nothing known to be short
  if (as_count(limit.rlim_cur) >= needed) return true;
  if (as_count(limit.rlim_max) < needed) return false;
  // All the way up, not to `needed` alone: a descriptor a library takes that no count
  // foresaw then costs nothing. Nothing here uses select(), whose sets end at 1024.
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string too_few_descriptors(size_t needed, size_t limit) {
  return fmt::format("the run needs {} file descriptors, more than the limit of {} (ulimit -n)",
                     needed, limit);
}

size_t FreeDescriptors::limit_for(size_t more) {
  if (more == 0) return 0;
  while (free_.size() < more && next_ < INT_MAX) {
    if (::fcntl(next_, F_GETFD) == -1 && errno == EBADF) free_.push_back(next_);
    ++next_;
  }
  if (free_.size() < more) return SIZE_MAX;
  return static_cast<size_t>(free_[more - 1]) + 1;
}

void FreeDescriptors::keep(int fd) {
  const auto found = std::lower_bound(free_.begin(), free_.end(), fd);
  if (found != free_.end() && *found == fd) free_.erase(found);
}

}  // namespace brelvantix
