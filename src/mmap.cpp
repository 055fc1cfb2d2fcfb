#include "mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace brelvantix {
namespace {

constexpr uintptr_t kReleasePageSize = 4096;

Result<uint64_t> file_length(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &status) == 0) return uint64_t{status.stx_size};
  // Old kernels and some sandboxes refuse statx; fstat answers the same question.
  if (errno != ENOSYS && errno != EPERM) return errno_error();
  struct stat fallback {};
  if (::fstat(fd, &fallback) != 0) return errno_error();
  return static_cast<uint64_t>(fallback.st_size);
}

}  // namespace

MappedInput::MappedInput(MappedInput&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_len_(std::exchange(other.mapping_len_, 0)),
      heap_(std::move(other.heap_)),
      bytes_(std::exchange(other.bytes_, ByteView{})) {}

MappedInput& MappedInput::operator=(MappedInput&& other) noexcept {
  std::swap(mapping_, other.mapping_);
  std::swap(mapping_len_, other.mapping_len_);
  std::swap(heap_, other.heap_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

MappedInput::~MappedInput() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_len_);
}

Result<MappedInput> read_input_to_heap(int fd, uint64_t length) {
  MappedInput input;
  input.heap_.resize(length);
  uint64_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, input.heap_.data() + done, length - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) return Error{"failed to fill whole buffer"};
    done += static_cast<uint64_t>(got);
  }
  input.bytes_ = ByteView(input.heap_.data(), input.heap_.size());
  return input;
}

Result<MappedInput> open_mapped_input(int fd) {
  auto length = file_length(fd);
  if (!length.ok()) return length.error();
  // mmap rejects a length of 0, and an empty file has nothing to map anyway.
  if (length.value() == 0) return MappedInput{};
  void* mapping = ::mmap(nullptr, length.value(), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return read_input_to_heap(fd, length.value());
  MappedInput input;
  input.mapping_ = mapping;
  input.mapping_len_ = length.value();
  input.bytes_ = ByteView(static_cast<const uint8_t*>(mapping), length.value());
  return input;
}

void release_chunk_pages(const MappedInput& input, ByteView range) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(input.bytes().data());
  const uintptr_t end = begin + input.bytes().size();
  const uintptr_t first = reinterpret_cast<uintptr_t>(range.data());
  if (first < begin || first > end || range.size() > end - first) {
    std::fputs("brelvantix: internal error: release: slice is not part of the mapping\n", stderr);
    std::abort();
  }
  if (!input.is_mapped()) return;
  // Only pages wholly inside the range: the partial pages at its ends belong as much to
  // the neighbouring chunks, which another thread may still be reading.
  const uintptr_t page_start = (first + kReleasePageSize - 1) & ~(kReleasePageSize - 1);
  const uintptr_t page_end = (first + range.size()) & ~(kReleasePageSize - 1);
  if (page_end > page_start) {
    ::madvise(reinterpret_cast<void*>(page_start), page_end - page_start, MADV_DONTNEED);
  }
}

}  // namespace brelvantix
